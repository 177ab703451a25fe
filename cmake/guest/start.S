# Start of a guest test program. The kernel starts the main thread here with argc in a0 and argv in
# a1 and nothing else set up: the stack comes from SetupThread, as the console's own start-up code
# gets it.
        .set    noreorder
        .section .text.start, "ax"
        .globl  _start
        .type   _start, @function
_start:
        move    $s0, $a0
        move    $s1, $a1
        # SetupThread(gp 0, stack -1 = top of memory, 64 KiB, no argument buffer) answers the stack
        # pointer.
        move    $a0, $zero
        li      $a1, -1
        li      $a2, 0x10000
        move    $a3, $zero
        li      $v1, 0x3C
        syscall
        move    $sp, $v0
        # Clear .bss; the loader zeroes it too, but a program may be restarted in place.
        la      $t0, _bss_start
        la      $t1, _bss_end
1:      beq     $t0, $t1, 2f
        nop
        sw      $zero, 0($t0)
        b       1b
        addiu   $t0, $t0, 4
2:      move    $a0, $s0
        jal     main
        move    $a1, $s1
        # Exit(main's result).
        move    $a0, $v0
        li      $v1, 4
        syscall
        # Exit does not return; should it, stay here. A jump (not a branch) so that code
        # discovery does not walk on into the padding behind the start file.
3:      j       3b
        nop
        .size   _start, . - _start
