// A library with thread-local data of its own, opened while the test runs: each thread's block of it
// lies on the heap, where the C library puts it at the thread's first use.
__thread void *tls_slots[4];

void **tls_block(void) { return tls_slots; }
