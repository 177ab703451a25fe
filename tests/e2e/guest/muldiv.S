# The multiply/divide unit, HI/LO and SA moves, traps and BREAK run through translated code. Each
# function works on a0 and a1 and returns; the test reads v0, HI, LO and SA.
#include "func.inc"

# The multiplies in both forms: with rd (v0 gets LO of the pipe) and without.
        .irp    op, mult, multu, madd, maddu, mult1, multu1, madd1, maddu1
        func    \op\()_rd
        \op     $v0, $a0, $a1
        jr      $ra
        nop
        func    \op
        \op     $a0, $a1
        jr      $ra
        nop
        .endr

        .irp    op, div, divu, div1, divu1
        func    \op
        \op     $zero, $a0, $a1
        jr      $ra
        nop
        .endr

        .irp    op, mfhi, mflo, mfhi1, mflo1, mfsa
        func    \op
        \op     $v0
        jr      $ra
        nop
        .endr

        .irp    op, mthi, mtlo, mthi1, mtlo1, mtsa
        func    \op
        \op     $a0
        jr      $ra
        nop
        .endr

func mtsab_13
        mtsab   $a0, 0x13
        jr      $ra
        nop

func mtsah_7
        mtsah   $a0, 7
        jr      $ra
        nop

# Traps log and go on: v0 = 1 shows that the instruction after the trap ran.
        .irp    op, tge, tgeu, tlt, tltu, teq, tne
        func    \op
        move    $v0, $zero
        \op     $a0, $a1
        jr      $ra
        li      $v0, 1
        .endr

        .macro  trapi op, value, tag
        func    \op\()_\tag
        move    $v0, $zero
        \op     $a0, \value
        jr      $ra
        li      $v0, 1
        .endm

        .irp    op, tgei, tgeiu, tlti, tltiu, teqi, tnei
        trapi   \op, 5, 5
        trapi   \op, -1, m1
        .endr

func break_on
        move    $v0, $zero
        break
        jr      $ra
        li      $v0, 1
