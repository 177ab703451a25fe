# A relocatable SNR2 module, assembled as if loaded at 0 (module offsets are addresses here). Its
# code reaches its own data through LUI/ADDIU and LUI/LW pairs (hi16 and lo16 relocations), calls a
# helper with JAL (jump26), calls through a pointer in its data (word32) and calls the main
# program's host_scale through an import (an external jump26 that the loader patches).
#
#   module_main(n) = host_scale(twice(sum over i < n of table[i & 3] + i * i + 7))
        .set    noreorder
        .set    noat
        .section .module, "ax"

        .macro  long_item type, site
        .byte   \type, (\site) & 0xFF, ((\site) >> 8) & 0xFF, ((\site) >> 16) & 0xFF, ((\site) >> 24) & 0xFF
        .endm

start:
        .ascii  "SNR2"
        .word   relocs - start
        .word   (relocs_end - relocs) / 12
        .word   symbols - start
        .word   (symbols_end - symbols) / 12
        .word   name - start
        .word   module_main - start
        .word   0
        .word   0, 0, 0
        .word   image_end - start
        .word   0
        .word   stream - start
        .word   0, 0

# The module's data comes first, so that the code refers back to it.
table:
        .word   11, 22, 33, 44
pointer:
        .word   twice - start

module_main:
        addiu   $sp, $sp, -32
        sw      $ra, 28($sp)
        sw      $s0, 24($sp)
        sw      $s1, 20($sp)
        sw      $s2, 16($sp)
        move    $s0, $a0
        move    $s1, $zero
        move    $s2, $zero
loop:
        beq     $s1, $s0, done
        nop
hi_table:
        lui     $t1, %hi(table)
lo_table:
        addiu   $t1, $t1, %lo(table)
        andi    $t0, $s1, 3
        sll     $t0, $t0, 2
        addu    $t1, $t1, $t0
        lw      $t2, 0($t1)
        addu    $s2, $s2, $t2
call_helper:
        jal     helper
        move    $a0, $s1
        addu    $s2, $s2, $v0
        b       loop
        addiu   $s1, $s1, 1
done:
hi_pointer:
        lui     $t0, %hi(pointer)
lo_pointer:
        lw      $t9, %lo(pointer)($t0)
        jalr    $t9
        move    $a0, $s2
import_call:
        .word   0x0C000000              # jal host_scale, patched by the loader
        move    $a0, $v0
        lw      $ra, 28($sp)
        lw      $s0, 24($sp)
        lw      $s1, 20($sp)
        lw      $s2, 16($sp)
        jr      $ra
        addiu   $sp, $sp, 32

# helper(i) = i * i + 7
helper:
        multu   $a0, $a0
        mflo    $v0
        jr      $ra
        addiu   $v0, $v0, 7

# Reached only through the pointer; entries.txt names it.
        .org    0x200
twice:
        jr      $ra
        addu    $v0, $a0, $a0

name:
        .asciz  "tests\\e2e/maths.module.snr"
        .balign 4
relocs:
        # the import: site, symbol 0 << 8 | jump26 (R_MIPS_26), addend
        .word   import_call - start, 0 << 8 | 4, 0
relocs_end:
symbols:
        # host_scale: kind byte 1, an import, so no code pointer
        .word   0, 0
        .byte   0, 0, 1, 0
symbols_end:
stream:
        long_item 1, hi_table - start
        long_item 0, lo_table - start
        long_item 1, hi_pointer - start
        long_item 0, lo_pointer - start
        long_item 2, call_helper - start
        long_item 3, pointer - start
        long_item 0, 0
        .balign 4
image_end:
