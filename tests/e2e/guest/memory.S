# Loads and stores run through translated code: each function does one access with base a0 and
# returns. Loads go to v0 (which the test may fill first: the partial loads merge into it), stores
# take their value from a1. Built into one program with muldiv.S and mmi.S; main is here.
#include "func.inc"

func main
        jr      $ra
        nop

# v0 = op(offset(a0)); the symbol is op_tag, "m" standing for a minus sign.
        .macro  load op, offset, tag
        func \op\()_\tag
        \op     $v0, \offset($a0)
        jr      $ra
        nop
        .endm

# op a1, offset(a0)
        .macro  store op, offset, tag
        func \op\()_\tag
        \op     $a1, \offset($a0)
        jr      $ra
        nop
        .endm

        .irp    op, lb, lbu, lh, lhu, lw, lwu, ld, lq, lwl, lwr, ldl, ldr
        load    \op, 0, 0
        load    \op, 5, 5
        load    \op, -3, m3
        .endr
        .irp    op, sb, sh, sw, sd, sq, swl, swr, sdl, sdr
        store   \op, 0, 0
        store   \op, 5, 5
        store   \op, -3, m3
        .endr

# The address is computed in 32 bits: a0 + 0x7FF0 wraps past 4 GiB.
        load    lw, 0x7FF0, wrap

# The usual unaligned pairs: a word and a doubleword from any address.
func lw_unaligned
        lwl     $v0, 3($a0)
        jr      $ra
        lwr     $v0, 0($a0)

func ld_unaligned
        ldl     $v0, 7($a0)
        jr      $ra
        ldr     $v0, 0($a0)

func sw_unaligned
        swl     $a1, 3($a0)
        jr      $ra
        swr     $a1, 0($a0)

func sd_unaligned
        sdl     $a1, 7($a0)
        jr      $ra
        sdr     $a1, 0($a0)

# Register 0 as destination and as source: loads read and discard, stores store zero.
func zero_access
        lw      $zero, 0($a0)
        lq      $zero, 0($a0)
        lwl     $zero, 1($a0)
        sb      $zero, 16($a0)
        sh      $zero, 18($a0)
        sw      $zero, 20($a0)
        sd      $zero, 24($a0)
        jr      $ra
        sq      $zero, 32($a0)

# The coprocessor forms: f3 and vf5 are loaded and stored back 64 bytes further on; vf0 stays.
func cop_access
        lwc1    $f3, 4($a0)
        swc1    $f3, 68($a0)
        lqc2    $vf5, 16($a0)
        lqc2    $vf0, 32($a0)
        jr      $ra
        sqc2    $vf5, 80($a0)
