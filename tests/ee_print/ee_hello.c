/* The smallest EE program that prints: two lines through the print library (the second with
   number widths), then Exit from the start file. */
#include "ee_print.h"

int main(void) {
    printf("hello from the EE %d\n", 42);
    printf("widths %08X %4d %05d %x\n", 0xC0DEu, -7, -42, 0xABCu);
    return 0;
}
