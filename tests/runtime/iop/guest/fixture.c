/* The IRX fixture in C: it keeps what it was started with and reports it to the test's built-in
   library "kfixture", whose answer it returns as its start result. Its data holds pointers, so
   that loading it applies 32-bit relocations besides the HI16/LO16 pairs and jumps of its code. */
#include "cmake/guest/irx.h"

IRX_MODULE("kestrel fixture");

int fixture_report(int argc, char **argv);  /* kfixture #4, fixture_imports.S */

int seen_argc;
char seen_args[64];
static const char *const kWords[] = {"one", "two"};
const char *const *words = kWords;

int _start(int argc, char **argv) {
    seen_argc = argc;
    char *out = seen_args;
    for (int i = 0; i < argc; ++i)
        for (const char *a = argv[i]; out < seen_args + sizeof seen_args - 1 && (*out++ = *a++) != 0;) {
        }
    return fixture_report(argc, argv);
}
