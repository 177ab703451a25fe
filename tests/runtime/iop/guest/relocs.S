/* A module whose code gives the relocation orders that the assembler makes of two lui sharing one
   %lo: HI16, HI16, LO16. The target lies past 0x8000 in the module, so its low half is negative as
   an immediate and the high halves carry. */
#include "cmake/guest/irx.h"

    IRX_MODULE krelocs
    .set noreorder
    .text
    .globl _start
_start:
    .globl hi_first
hi_first:
    lui $t0, %hi(target)
    .globl hi_second
hi_second:
    lui $t1, %hi(target)
    .globl lo_shared
lo_shared:
    addiu $t0, $t0, %lo(target)
    jr $ra
    move $v0, $zero

    .bss
    .space 0x8000
    .globl target
target:
    .word 0
