/* The smallest EE program that prints: one line through the print library, then Exit from the
   start file. */
#include "ee_print.h"

int main(void) {
    printf("hello from the EE %d\n", 42);
    return 0;
}
