#include "big_stack_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ps2::host {

BigStackThread::BigStackThread(std::function<void()> body) : body(std::move(body)) {
    int error = 0;
    for (const std::size_t bytes : {kStackBytes, kSmallerStackBytes, std::size_t{0}}) {
        if (os::start_thread(&BigStackThread::enter_os, this, bytes, handle, error)) {
            started = true;
            return;
        }
    }
    std::fprintf(stderr, "[thread] cannot start the emulation thread (error %lu)\n", static_cast<unsigned long>(error));
    std::abort();
}

BigStackThread::~BigStackThread() { join(); }

void BigStackThread::join() {
    if (!started) return;
    os::join_thread(handle);
    started = false;
}

void BigStackThread::enter_os(void *self) { static_cast<BigStackThread *>(self)->enter(); }

void BigStackThread::enter() {
    const os::StackGuarantee guarantee(kGuaranteeBytes);
    // Test aids, read with the plain lookup at each start.
    const char *eat = std::getenv("PS2_STACK_EAT_KB");
    if (eat != nullptr) {
        run_with_used_stack(static_cast<std::size_t>(std::strtoull(eat, nullptr, 10)) * 1024);
    } else {
        body();
    }
    if (std::getenv("PS2_STACK_REPORT") != nullptr) {
        std::fprintf(stderr, "[stack] the emulation thread used at most %zu KB of its stack (committed)\n",
                     os::stack_use().committed / 1024);
    }
}

void BigStackThread::run_with_used_stack(std::size_t bytes) {
    std::fprintf(stderr,
                 "[thread] PS2_STACK_EAT_KB: %zu KB of the emulation thread's stack are used up front (a test aid)\n",
                 bytes / 1024);
    const std::size_t size = (bytes + 15) & ~std::size_t{15};
    // The block lives in this frame, so the body runs below it; every page of it is touched from
    // the top down (the order in which a growing stack reaches its pages) and its lowest byte last.
    auto *block = static_cast<volatile unsigned char *>(__builtin_alloca(size == 0 ? 16 : size));
    for (std::size_t offset = size; offset >= 4096; offset -= 4096) block[offset - 1] = 0;
    if (size != 0) block[0] = 0;
    body();
    // Keeps the block alive until the body has returned.
    if (size != 0) block[0] = block[size - 1];
}

}  // namespace ps2::host
