/* Guest pieces for the SIF link's tests: RPC server functions, a command handler and a thread that
   sleeps before it serves. Built as a raw binary at 0x00100000 by kestrel_iop_program; servers,
   handlers and threads enter them at their symbols. */
    .set noreorder
    .text

/* A server function (a0 function, a1 buffer, a2 size) that answers with the data it was sent. */
    .globl echo
echo:
    jr $ra
    move $v0, $a1

/* A server function that answers no data. */
    .globl silent
silent:
    jr $ra
    move $v0, $zero

/* A command handler (a0 the packet, a1 its data word): stores a0, then the packet's first eight
   words, at the address in a1. */
    .globl note_command
note_command:
    sw $a0, 0($a1)
    li $t1, 8
1:  lw $t0, 0($a0)
    addiu $a0, $a0, 4
    sw $t0, 4($a1)
    addiu $t1, $t1, -1
    bnez $t1, 1b
    addiu $a1, $a1, 4
    jr $ra
    nop

/* A thread: sleeps through the built-in function in a0, then enters the built-in function in a1
   with a0 = a2 (the stub that serves a queue) and never comes back. */
    .globl sleep_then_serve
sleep_then_serve:
    move $s0, $a1
    jalr $a0
    move $s1, $a2
    jr $s0
    move $a0, $s1
