/* A module that imports "kguest" #1 (exporter.S) and returns what it makes of 14. */
#include "cmake/guest/irx.h"

    IRX_MODULE kimporter
    .set noreorder
    .text
    .globl _start
_start:
    addiu $sp, $sp, -8
    sw $ra, 4($sp)
    jal guest_triple
    li $a0, 14
    lw $ra, 4($sp)
    jr $ra
    addiu $sp, $sp, 8

    IRX_IMPORTS kguest
    IRX_IMPORT guest_triple, 1
    IRX_IMPORTS_END
