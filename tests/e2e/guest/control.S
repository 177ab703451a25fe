# Control transfers run through translated code. The program is translated with 256-byte units,
# so every ".balign 256" below starts a new unit: that is how a fixture puts a jump target in
# another unit, or a branch in the last word of one.
#
# Register conventions of the test functions: arguments in a0-a1, the result in v0; v1 counts how
# often a delay slot ran; a2 receives a link register where the link is checked.
#include "func.inc"

func main
        jr      $ra
        nop

# v0 = 1 when the branch is taken; v1 = 1 when its delay slot ran.
        .macro  branch name, op, args:vararg
        func \name
        move    $v0, $zero
        move    $v1, $zero
        \op     \args, 1f
        addiu   $v1, $v1, 1
        jr      $ra
        nop
1:      jr      $ra
        addiu   $v0, $zero, 1
        .endm

        branch br_beq, beq, $a0, $a1
        branch br_bne, bne, $a0, $a1
        branch br_blez, blez, $a0
        branch br_bgtz, bgtz, $a0
        branch br_bltz, bltz, $a0
        branch br_bgez, bgez, $a0
        branch br_beql, beql, $a0, $a1
        branch br_bnel, bnel, $a0, $a1
        branch br_blezl, blezl, $a0
        branch br_bgtzl, bgtzl, $a0
        branch br_bltzl, bltzl, $a0
        branch br_bgezl, bgezl, $a0

# The linking branches call their target, which returns to the word after the slot; a2 receives
# ra there, whether the branch was taken or not. The branch is the fourth word.
        .macro  linking name, op
        func \name
        move    $t0, $ra
        move    $v0, $zero
        move    $v1, $zero
        \op     $a0, 1f
        addiu   $v1, $v1, 1
        move    $a2, $ra
        jr      $t0
        nop
1:      jr      $ra
        addiu   $v0, $zero, 1
        .endm

        linking br_bltzal, bltzal
        linking br_bgezal, bgezal
        linking br_bltzall, bltzall
        linking br_bgezall, bgezall

# Calls and jumps inside one unit and into another; v0 = a0 + 1 + 2 + 4 + 8 + 16 + 32 + 64.
        .balign 256
func calls
        move    $s0, $ra
        jal     near_add_1              # same unit: a host call of this unit's function
        move    $v0, $a0                # the slot runs before the callee
        jal     far_add_2               # another unit
        nop
        lui     $t9, %hi(near_add_4)
        addiu   $t9, $t9, %lo(near_add_4)
        jalr    $t9                     # through a register, the link in ra
        nop
        lui     $t9, %hi(far_ret_t1_add_8)
        addiu   $t9, $t9, %lo(far_ret_t1_add_8)
        jalr    $t1, $t9                # the link in t1
        nop
        move    $a2, $t1
        lui     $t9, %hi(near_add_16)
        addiu   $t9, $t9, %lo(near_add_16)
        jr      $t9                     # a register jump to an entry of this unit
        addiu   $v0, $v0, 32            # the slot runs before the jump
func calls_after
        lui     $t9, %hi(far_jump_back)
        addiu   $t9, $t9, %lo(far_jump_back)
        jr      $t9                     # a register jump into another unit
        nop
func calls_end
        j       1f                      # a jump inside the unit
        addiu   $v0, $v0, 64
        addiu   $v0, $v0, 0x100         # skipped
1:      jr      $s0
        nop
func near_add_1
        jr      $ra
        addiu   $v0, $v0, 1
func near_add_4
        jr      $ra
        addiu   $v0, $v0, 4
func near_add_16
        j       calls_after
        addiu   $v0, $v0, 16

        .balign 256
func far_add_2
        jr      $ra
        addiu   $v0, $v0, 2
func far_ret_t1_add_8
        jr      $t1
        addiu   $v0, $v0, 8
func far_jump_back
        j       calls_end               # J into another unit: a tail call by entry id
        nop

# A straight run of code over the end of a unit: v0 = a0 + 64.
        .balign 256
func fall_through
        move    $v0, $a0
        .rept   63
        addiu   $v0, $v0, 1
        .endr
        addiu   $v0, $v0, 1             # first word of the next unit
        jr      $ra
        nop

# A branch in the last word of a unit: its slot and its fall-through lie in the next one.
# v1 = 1 (the slot), v0 = 1 taken, 10 not taken.
        .balign 256
func last_word_branch
        move    $v0, $zero
        move    $v1, $zero
        .rept   61
        nop
        .endr
        beq     $a0, $a1, 1f
        addiu   $v1, $v1, 1
        addiu   $v0, $v0, 10
        jr      $ra
        nop
1:      jr      $ra
        addiu   $v0, $v0, 1

# Branches whose delay slot is their own target. v0 counts the slot's runs, v1 the word after it.
func slot_label
        move    $v0, $zero
        move    $v1, $zero
        beq     $a0, $zero, 1f
1:      addiu   $v0, $v0, 1
        addiu   $v1, $v1, 1
        jr      $ra
        nop
func slot_label_likely
        move    $v0, $zero
        move    $v1, $zero
        beql    $a0, $zero, 1f
1:      addiu   $v0, $v0, 1
        addiu   $v1, $v1, 1
        jr      $ra
        nop

# a0 levels of calls that never return: each level counts itself in v0 and calls the next; the
# last one leaves through a register jump to the saved return address.
        .balign 256
func chain
        move    $s0, $ra
        move    $v0, $zero
func chain_level
        addiu   $v0, $v0, 1
        bne     $v0, $a0, 1f
        nop
        jr      $s0
        nop
1:      jal     chain_level
        nop
        jr      $s0                     # never reached
        nop

# a0 rounds of a loop whose two halves lie in different units; v0 = a0. It starts a 16 KiB window
# of its own, so that the program has more than one unit at the default unit size too; a section
# of its own keeps that alignment from moving the rest of the program.
        .section .text.far, "ax"
        .balign 16384
func ping
        move    $v0, $zero
func ping_loop
        addiu   $v0, $v0, 1
        j       pong
        nop
        .balign 256
func pong
        bne     $v0, $a0, ping_loop     # backward into the other unit: the budget is tested here
        nop
        jr      $ra
        nop
