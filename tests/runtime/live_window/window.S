# A code window as the live translator captures one, at 0x00A00000:
# window_sum(n) = square(1) + square(2) + ... + square(n), with a loop and calls inside the window.
        .set    noreorder
        .section .window, "ax"
        .globl  window_sum
window_sum:
        addiu   $sp, $sp, -16
        sw      $ra, 12($sp)
        sw      $s0, 8($sp)
        sw      $s1, 4($sp)
        move    $s0, $a0
        move    $s1, $zero
1:      beq     $s0, $zero, 2f
        nop
        jal     square
        move    $a0, $s0
        addu    $s1, $s1, $v0
        b       1b
        addiu   $s0, $s0, -1
2:      move    $v0, $s1
        lw      $s1, 4($sp)
        lw      $s0, 8($sp)
        lw      $ra, 12($sp)
        jr      $ra
        addiu   $sp, $sp, 16

square:
        mult    $a0, $a0
        mflo    $v0
        jr      $ra
        nop
