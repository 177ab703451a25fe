# Loops whose values live in registers across calls that change the Cpu behind the code's back:
# the test (locals_test.cpp) answers the system calls, the loads from an unmapped address and the
# preemptions, and changes registers, the budget or the flow there.
#include "func.inc"

func main
        jr      $ra
        nop

# v0 = the sum of the answers to a0 system calls made with a0 = 0, 1, 2 ... (each answers
# 3 * a0 + 1 in v0).
func after_syscalls
        move    $t0, $a0
        move    $s0, $zero
        move    $a0, $zero
1:      addiu   $v1, $zero, 7
        syscall
        addu    $s0, $s0, $v0
        addiu   $a0, $a0, 1
        bne     $a0, $t0, 1b
        nop
        jr      $ra
        move    $v0, $s0

# v0 = the sum of a1 words loaded from the address in a0; s1 = 1000 plus the number of loads.
func after_slow_loads
        move    $v0, $zero
        addiu   $s1, $zero, 1000
1:      lw      $t1, 0($a0)
        addu    $v0, $v0, $t1
        addiu   $a1, $a1, -1
        bne     $a1, $zero, 1b
        addiu   $s1, $s1, 1
        jr      $ra
        nop

# Counts in v0 until the word at a0 is non-zero; s1 = 12345 plus the sum of the counts on the way.
func poll_flag
        move    $v0, $zero
        addiu   $s1, $zero, 12345
1:      lw      $t0, 0($a0)
        addiu   $v0, $v0, 1
        beq     $t0, $zero, 1b
        addu    $s1, $s1, $v0
        jr      $ra
        nop

# The handler the test runs at a preemption: sets the word at a0 and clobbers what poll_flag
# keeps in registers.
func clobber
        addiu   $t0, $zero, 1
        sw      $t0, 0($a0)
        addiu   $v0, $zero, -1
        addiu   $s1, $zero, -1
        move    $t0, $zero
        jr      $ra
        move    $a0, $zero

# a0 rounds of a recurrence over three registers: v0 += v1, v1 ^= v0 << 1, a1 += 3; returns v0,
# with v1 and a1 left as they end.
func recurrence
        addiu   $v0, $zero, 1
        addiu   $v1, $zero, 2
        move    $a1, $zero
1:      addu    $v0, $v0, $v1
        sll     $t0, $v0, 1
        xor     $v1, $v1, $t0
        addiu   $a0, $a0, -1
        bne     $a0, $zero, 1b
        addiu   $a1, $a1, 3
        jr      $ra
        nop

# Counts a0 down to zero, adding 1 to v1 and v0 each round; v1 starts as a1 << 32, a doubleword
# that is not a sign-extended word, and stays so when a0 is 0 and the loop leaves before it writes v1.
func wide_on_entry
        dsll32  $v1, $a1, 0
        move    $v0, $zero
1:      beq     $a0, $zero, 2f
        nop
        addiu   $v1, $v1, 1
        addiu   $a0, $a0, -1
        b       1b
        addiu   $v0, $v0, 1
2:      jr      $ra
        nop
