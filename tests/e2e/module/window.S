# A code window captured from guest memory at 0x00A00000 (an overlay the game loaded there):
# window_sum(n) = 1 + 2 + ... + n, counted in a loop, then scaled by the main program's
# host_scale, which the window calls at its fixed address.
        .set    noreorder
        .section .window, "ax"
        .globl  window_sum
window_sum:
        addiu   $sp, $sp, -16
        sw      $ra, 12($sp)
        move    $v0, $zero
1:      beq     $a0, $zero, 2f
        nop
        addu    $v0, $v0, $a0
        b       1b
        addiu   $a0, $a0, -1
2:      jal     host_scale
        move    $a0, $v0
        lw      $ra, 12($sp)
        jr      $ra
        addiu   $sp, $sp, 16
