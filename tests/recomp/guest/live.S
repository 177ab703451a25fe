# Images for the live generator's tests. The program (.text at 0x01EF8000) calls into the window
# range at 0x01F00000; the window (.window, 16 KiB at 0x01F00000) is the captured image, not
# executable in this file: the tests take its bytes. Offsets inside the window are fixed by .org,
# and the tests know them.
        .set    noreorder
        .set    nomacro

        .text
        .globl  main_start
main_start:
        addiu   $sp, $sp, -16
        sw      $ra, 12($sp)
        jal     0x01F00000              # listed
        nop
        bgezal  $zero, window_branch_target  # a linking branch into the window: never listed
        nop
        jal     0x01F00040              # listed
        nop
        jal     0x01F04000              # the first address past the window: not listed
        nop
        jal     0x01F00000              # listed again
        nop
        lw      $ra, 12($sp)
        j       0x01F00100              # a tail jump: listed
        addiu   $sp, $sp, 16
        # Data at the end of .text: inside its range, never code.
        .word   0x12345678, 0x9ABCDEF0

        .section .window, "a"
# +0x0000: win_main(n) = leaf4(n, n).
win_main:
        addiu   $sp, $sp, -16
        sw      $ra, 12($sp)
        jal     leaf4
        move    $a1, $a0
        lw      $ra, 12($sp)
        jr      $ra
        addiu   $sp, $sp, 16

# +0x0100: leaf4(a, b) = (a + 1 + b) * 2; its fourth word is the return.
        .org    0x100
leaf4:
        addiu   $v0, $a0, 1
        addu    $v0, $v0, $a1
        sll     $v0, $v0, 1
        jr      $ra
        nop

# +0x0200: twenty words before its return; no caller.
        .org    0x200
long16:
        .rept   20
        addiu   $v0, $v0, 1
        .endr
        jr      $ra
        nop

# +0x1000: reached by nothing; only the prologue scan (after the dead return before it) and the
# after-return scan find it.
        .org    0xFF8
        jr      $ra
        nop
hidden:
        addiu   $sp, $sp, -16
        sw      $ra, 12($sp)
        addiu   $v0, $a0, 7
        lw      $ra, 12($sp)
        jr      $ra
        addiu   $sp, $sp, 16

        .org    0x4000
