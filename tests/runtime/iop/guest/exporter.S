/* A module that offers the library "kguest" to other modules: export 1 triples its argument. */
#include "cmake/guest/irx.h"

    IRX_MODULE kexporter
    .set noreorder
    .text
    .globl _start
_start:
    jr $ra
    move $v0, $zero

    .globl triple
triple:
    sll $v0, $a0, 1
    jr $ra
    addu $v0, $v0, $a0

    IRX_EXPORTS kguest
    IRX_EXPORT _start
    IRX_EXPORT triple
    IRX_EXPORTS_END
