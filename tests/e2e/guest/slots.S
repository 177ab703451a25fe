# Control ops and system calls in delay slots, run through translated code. The program is
# translated with 256-byte units, so every ".balign 256" starts a new unit.
#
# Register conventions: arguments in a0-a1; v0 collects one bit per instruction that ran, so a
# result tells which path was taken and which delay slots ran.
#include "func.inc"

func main
        jr      $ra
        nop

# A branch with a jump in its slot. Taken (a0 == a1): the jump runs in the branch's slot, so its own
# slot is the branch target (4), then it jumps (16). Not taken: the jump runs as ordinary code with
# its own slot after it (1), then jumps (16).
func beq_j
        move    $v0, $zero
        beq     $a0, $a1, 1f
        j       2f
        ori     $v0, $v0, 1
        ori     $v0, $v0, 2
1:      ori     $v0, $v0, 4
        ori     $v0, $v0, 8
2:      jr      $ra
        ori     $v0, $v0, 16

# The same with a likely branch: not taken, it skips its slot (the jump) and goes on after it (1, 2,
# 4, 8, then 16 from the return's slot).
func beql_j
        move    $v0, $zero
        beql    $a0, $a1, 1f
        j       2f
        ori     $v0, $v0, 1
        ori     $v0, $v0, 2
1:      ori     $v0, $v0, 4
        ori     $v0, $v0, 8
2:      jr      $ra
        ori     $v0, $v0, 16

# A jump with a branch in its slot. The branch's own slot is the jump's target (4). Taken, the branch
# then goes to its target (32); not taken, the jump proceeds and its target runs on (4, 8, 16).
# Code discovery does not follow the branches in delay slots, so the branch target is made known as
# a function of its own.
func j_beq
        move    $v0, $zero
        j       1f
        beq     $a0, $a1, j_beq_taken
        ori     $v0, $v0, 1
1:      ori     $v0, $v0, 4
        ori     $v0, $v0, 8
        jr      $ra
        ori     $v0, $v0, 16
func j_beq_taken
        jr      $ra
        ori     $v0, $v0, 32

# A branch with a jump in its slot whose targets lie in the next unit: the combination leaves this
# unit by entries that the next unit gets for it. Taken: 4 then 16; not taken: 1 then 16.
        .balign 256
func far_beq_j
        move    $v0, $zero
        beq     $a0, $a1, far_taken
        j       far_join
        ori     $v0, $v0, 1
        jr      $ra
        ori     $v0, $v0, 2
        .balign 256
far_taken:
        ori     $v0, $v0, 4
        ori     $v0, $v0, 8
far_join:
        jr      $ra
        ori     $v0, $v0, 16

# A branch with a call in its slot. Taken: the call's slot is the branch target (4), the callee adds
# 64, and the call returns to the word after the call's own slot, t + 12 (128). Not taken: the call
# runs as ordinary code with its slot (1), the callee, the same return (1, 64, 128).
        .balign 256
func beq_jal
        move    $t0, $ra
        move    $v0, $zero
        beq     $a0, $a1, 1f            # t
        jal     add_64
        ori     $v0, $v0, 1
        jr      $t0                     # t + 12, the return point
        ori     $v0, $v0, 128
1:      ori     $v0, $v0, 4
        ori     $v0, $v0, 8

func add_64
        jr      $ra
        ori     $v0, $v0, 64

# System calls in delay slots. The test's system-call handler answers v0 = 3 * a0 + 1 and records
# the address of the system call and the pc it found set.
func j_syscall
        move    $v1, $zero
        j       1f
        syscall
        addiu   $v0, $v0, 1000
1:      jr      $ra
        nop

# Taken: the system call runs in the slot with the branch target pending. Not taken: it runs once,
# as ordinary code, and the code after it follows (v0 + 1000).
func beq_syscall
        move    $v1, $zero
        beq     $a0, $a1, 1f
        syscall
        jr      $ra
        addiu   $v0, $v0, 1000
1:      jr      $ra
        nop

# System call 2 sends execution to a1: the unit returns instead of going on to the jump target.
func j_syscall_redirect
        li      $v1, 2
        j       1f
        syscall
1:      jr      $ra
        li      $v0, 7

func redirected
        jr      $ra
        li      $v0, 99

# A system call outside a delay slot, after two instructions whose cycles are charged before it.
# v1 comes from a1: 2 sends execution to a2.
func plain_syscall
        move    $v1, $a1
        move    $a1, $a2
        syscall
        jr      $ra
        addiu   $v0, $v0, 1000

# Chains of branches, each in the delay slot of the one before: every "b .+8" has the next word as
# its slot and, as its target, the word after that, so the words run in order. Eight branches are
# lowered in full and the plain word at level 8 runs, then the word after it; a ninth branch puts
# the plain word at level 9, deeper than the generator follows, and the run stops there.
        .balign 256
func chain8
        .rept   8
        beq     $zero, $zero, .+8
        .endr
        li      $v0, 8
        jr      $ra
        nop

        .balign 256
func chain9
        .rept   9
        beq     $zero, $zero, .+8
        .endr
        .globl  chain9_level9
chain9_level9:
        li      $v0, 9
        jr      $ra
        nop

# The call in a combination returns deeper than the host call limit allows: recursion a0 levels
# deep, each level calling the next from the delay slot of a taken branch. Past the limit the calls
# unwind and resume at the return point, which must be an entry. Returns a0 in v0.
        .balign 256
func deep_slot_call
        addiu   $sp, $sp, -16
        sw      $ra, 0($sp)
        beq     $a0, $zero, 2f
        move    $v0, $zero
        beq     $zero, $zero, 1f        # t, always taken
        jal     deep_slot_call          # its slot is 1f; it returns to t + 12
        nop
        lw      $ra, 0($sp)             # t + 12
        addiu   $v0, $v0, 1
2:      jr      $ra
        addiu   $sp, $sp, 16
1:      addiu   $a0, $a0, -1

# A loop closed inside a combination: the jump back runs in the delay slot of a taken likely
# branch, so its budget test may unwind at the loop head, which must be an entry. v0 counts up to
# a0 (at least 1).
        .balign 256
func slot_loop
        move    $v0, $zero
1:      addiu   $v0, $v0, 1
        bnel    $v0, $a0, 2f
        j       1b
        jr      $ra
        nop
2:      nop                             # the jump's slot
