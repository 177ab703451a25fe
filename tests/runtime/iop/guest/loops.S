/* Tiny guest routines for the IOP kernel's tests: threads that spin, count or call built-in
   functions, handlers and nested calls that return chosen values. Built as a raw binary at
   0x00100000 by kestrel_iop_program; threads and nested calls enter them at their symbols. */
    .set noreorder
    .text

/* Spins for ever. */
    .globl spin
spin:
    b spin
    nop

/* a0: a counter's address; counts up for ever. */
    .globl count_forever
count_forever:
    lw $t0, 0($a0)
    nop
    addiu $t0, $t0, 1
    b count_forever
    sw $t0, 0($a0)

/* a0: a counter's address, a1: the count to reach. Then writes the marker 0x600D beside the counter
   and returns the count. */
    .globl count_to
count_to:
    lw $t0, 0($a0)
    nop
    addiu $t0, $t0, 1
    bne $t0, $a1, count_to
    sw $t0, 0($a0)
    li $t1, 0x600D
    sw $t1, 4($a0)
    jr $ra
    move $v0, $t0

/* a0: a value, a1: a built-in function's stub. Calls the stub with a0 = the value, for ever. */
    .globl call_forever
call_forever:
    move $s0, $a0
    move $s1, $a1
1:  jalr $s1
    move $a0, $s0
    b 1b
    nop

/* a0: a built-in function's stub, a1: its argument. Calls it once and returns what it returned. */
    .globl call_once
call_once:
    move $s0, $ra
    jalr $a0
    move $a0, $a1
    jr $s0
    nop

/* Returns its argument: a handler whose result the test chooses. */
    .globl return_a0
return_a0:
    jr $ra
    move $v0, $a0

/* A word that is no instruction, then returns 7. */
    .globl bad_word
bad_word:
    .word 0xF8000000
    jr $ra
    li $v0, 7
