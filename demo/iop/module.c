/* The demo's own IOP module, put on the demo's disc as DEMO.IRX: its start prints a greeting on the
   IOP console, starts the pad and card driver (pad_card_iop.c) and answers DEMO_MODULE_RESULT,
   which says it stays resident. */
#include "cmake/guest/irx.h"
#include "demo.h"
#include "pad_card.h"

IRX_MODULE("kestrel demo");

int printf(const char *format, ...); /* stdio #4, imports.S */

int _start(int argc, char **argv) {
    (void)argc;
    (void)argv;
    printf("demo-irx: hello from the IOP\n");
    pad_card_driver_start();
    return (int)DEMO_MODULE_RESULT;
}
