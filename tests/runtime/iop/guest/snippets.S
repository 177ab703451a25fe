# R3000 snippets for the interpreter's tests. Each is a function that the test enters with chosen
# registers and that returns through ra (saved in t9 where a snippet needs ra itself); the test then
# compares the register file with what the instructions must give. Where a result is an address,
# the snippet subtracts the expected address itself, so that the test sees 0.
        .set    noreorder
        .text

        .macro  SNIPPET name
        .globl  \name
        .type   \name, @function
\name:
        .endm

# Shifts: t0 the value, t1 the variable amount (only its low 5 bits count).
SNIPPET snip_shifts
        sll     $s0, $t0, 4
        srl     $s1, $t0, 4
        sra     $s2, $t0, 4
        sllv    $s3, $t0, $t1
        srlv    $s4, $t0, $t1
        srav    $s5, $t0, $t1
        sll     $s6, $t0, 0
        jr      $ra
        nop

# Register arithmetic and logic of t0 and t1; ADD and SUB wrap without a trap. r0 stays 0.
SNIPPET snip_alu
        add     $s0, $t0, $t1
        addu    $s1, $t0, $t1
        sub     $s2, $t0, $t1
        subu    $s3, $t0, $t1
        and     $s4, $t0, $t1
        or      $s5, $t0, $t1
        xor     $s6, $t0, $t1
        nor     $s7, $t0, $t1
        slt     $t2, $t0, $t1
        sltu    $t3, $t0, $t1
        slt     $t4, $t1, $t0
        sltu    $t5, $t1, $t0
        addiu   $zero, $zero, 5
        addu    $t6, $zero, $zero
        jr      $ra
        nop

# Immediate forms on t0: ADDI wraps, SLTIU compares with the sign-extended immediate unsigned, the
# logic forms zero-extend.
SNIPPET snip_immediates
        addi    $s0, $t0, 1
        addiu   $s1, $t0, -2
        slti    $s2, $t0, -5
        slti    $s3, $t0, 5
        sltiu   $s4, $t0, -1
        sltiu   $s5, $t0, 5
        andi    $s6, $t0, 0x8001
        ori     $s7, $t0, 0x8000
        xori    $t2, $t0, 0xFFFF
        lui     $t3, 0x8765
        jr      $ra
        nop

# Multiply and divide of a0 by a1: lo in v0, hi in v1. The moves to hi and lo come from a2 and a3.
SNIPPET snip_mult
        mult    $a0, $a1
        mflo    $v0
        jr      $ra
        mfhi    $v1

SNIPPET snip_multu
        multu   $a0, $a1
        mflo    $v0
        jr      $ra
        mfhi    $v1

SNIPPET snip_div
        div     $zero, $a0, $a1
        mflo    $v0
        jr      $ra
        mfhi    $v1

SNIPPET snip_divu
        divu    $zero, $a0, $a1
        mflo    $v0
        jr      $ra
        mfhi    $v1

SNIPPET snip_hilo_moves
        mthi    $a2
        mtlo    $a3
        mfhi    $v1
        jr      $ra
        mflo    $v0

# Branches on t0 = 5, t1 = 5, t2 = -1, t3 = 0, t4 = 7. Each test has its delay slot set a bit of s0
# (always) and its fall-through set a bit of s1 (only when the branch is not taken).
        .macro  BRANCH_CASE bit, insn:vararg
        \insn,  1f
        ori     $s0, $s0, (1 << \bit)
        ori     $s1, $s1, (1 << \bit)
1:
        .endm
SNIPPET snip_branches
        BRANCH_CASE 0, beq $t0, $t1     # taken
        BRANCH_CASE 1, beq $t0, $t4     # not taken
        BRANCH_CASE 2, bne $t0, $t4     # taken
        BRANCH_CASE 3, bne $t0, $t1     # not taken
        BRANCH_CASE 4, blez $t2         # taken (negative)
        BRANCH_CASE 5, blez $t3         # taken (zero)
        BRANCH_CASE 6, blez $t0         # not taken
        BRANCH_CASE 7, bgtz $t0         # taken
        BRANCH_CASE 8, bgtz $t3         # not taken
        BRANCH_CASE 9, bltz $t2         # taken
        BRANCH_CASE 10, bltz $t3        # not taken
        BRANCH_CASE 11, bgez $t3        # taken (zero)
        BRANCH_CASE 12, bgez $t2        # not taken
        jr      $ra
        nop

# REGIMM with links: BLTZAL not taken still links; BGEZAL taken links. rt values other than
# 0, 1, 16 and 17 branch by bit 16 alone and never link (18: as BLTZ, 19: as BGEZ).
SNIPPET snip_regimm_links
        move    $t9, $ra
        move    $ra, $zero
        bltzal  $t0, 1f                 # t0 = 5: not taken, links
        ori     $s0, $s0, 1
2:      ori     $s1, $s1, 1
1:      la      $t5, 2b
        subu    $s2, $ra, $t5           # 0: the link is the branch's address + 8
        move    $ra, $zero
        bgezal  $t0, 3f                 # taken, links
        ori     $s0, $s0, 2
4:      ori     $s1, $s1, 2
3:      la      $t5, 4b
        subu    $s3, $ra, $t5
        move    $ra, $zero
        .word   (1 << 26) | (10 << 21) | (18 << 16) | 2   # rt 18 with t2 = -1: taken, no link
        ori     $s0, $s0, 4
        ori     $s1, $s1, 4
        .word   (1 << 26) | (10 << 21) | (19 << 16) | 2   # rt 19 with t2 = -1: not taken
        ori     $s0, $s0, 8
        ori     $s1, $s1, 8
        move    $s4, $ra                # 0: neither linked
        jr      $t9
        nop

# J and JR skip what lies between; their delay slots run.
SNIPPET snip_jumps
        j       1f
        ori     $s0, $s0, 1
        ori     $s1, $s1, 1
1:      la      $t5, 2f
        jr      $t5
        ori     $s0, $s0, 2
        ori     $s1, $s1, 2
2:      jr      $ra
        nop

# A JAL in the delay slot of a branch: the branch's target runs once, then the JAL's target; the
# JAL's link is its own address + 8.
SNIPPET snip_jal_in_slot
        move    $t9, $ra
        b       1f
        jal     2f
        ori     $s1, $s1, 1             # never runs
3:      ori     $s1, $s1, 2             # never runs
1:      ori     $s0, $s0, 1             # the branch's target
        ori     $s1, $s1, 4             # never runs: the JAL's target comes next
2:      la      $t5, 3b
        subu    $s2, $ra, $t5
        jr      $t9
        nop

# JALR with rd equal to rs jumps to the old value; rd gets the link.
SNIPPET snip_jalr_same
        la      $t0, 1f
        .word   (8 << 21) | (8 << 11) | 9   # jalr t0, t0 (the assembler refuses to write it)
        nop
2:      ori     $s1, $s1, 1             # skipped
1:      la      $t5, 2b
        subu    $s2, $t0, $t5
        jr      $ra
        nop

# Loads from load_data (bytes 80 7F FE 81 11 22 33 44); halfword and word loads need no alignment;
# a loaded register is visible to the very next instruction.
SNIPPET snip_loads
        la      $t0, load_data
        lb      $s0, 0($t0)
        lbu     $s1, 0($t0)
        lh      $s2, 2($t0)
        lhu     $s3, 2($t0)
        lw      $s4, 0($t0)
        lh      $s5, 1($t0)
        lw      $s6, 1($t0)
        lw      $s7, 4($t0)
        addu    $t2, $s7, $zero
        lb      $t3, 1($t0)
        lhu     $t4, 3($t0)
        jr      $ra
        nop

# Stores of t1 = 0x12345678 into store_data (zeroed words), read back.
SNIPPET snip_stores
        la      $t0, store_data
        sb      $t1, 0($t0)
        sh      $t1, 2($t0)
        sw      $t1, 4($t0)
        sh      $t1, 9($t0)
        sw      $t1, 13($t0)
        lw      $s0, 0($t0)
        lw      $s1, 4($t0)
        lw      $s2, 8($t0)
        lw      $s3, 12($t0)
        lw      $s4, 16($t0)
        jr      $ra
        nop

# LWL and LWR at the four offsets of the word 0x44332211 into registers holding t1 = 0xAABBCCDD.
SNIPPET snip_lwl_lwr
        la      $t0, unaligned_word
        move    $s0, $t1
        lwl     $s0, 0($t0)
        move    $s1, $t1
        lwl     $s1, 1($t0)
        move    $s2, $t1
        lwl     $s2, 2($t0)
        move    $s3, $t1
        lwl     $s3, 3($t0)
        move    $s4, $t1
        lwr     $s4, 0($t0)
        move    $s5, $t1
        lwr     $s5, 1($t0)
        move    $s6, $t1
        lwr     $s6, 2($t0)
        move    $s7, $t1
        lwr     $s7, 3($t0)
        jr      $ra
        nop

# SWL and SWR of t1 = 0xAABBCCDD at the four offsets of eight words holding 0x44332211.
SNIPPET snip_swl_swr
        la      $t0, unaligned_words
        swl     $t1, 0($t0)
        swl     $t1, 5($t0)
        swl     $t1, 10($t0)
        swl     $t1, 15($t0)
        swr     $t1, 16($t0)
        swr     $t1, 21($t0)
        swr     $t1, 26($t0)
        swr     $t1, 31($t0)
        lw      $s0, 0($t0)
        lw      $s1, 4($t0)
        lw      $s2, 8($t0)
        lw      $s3, 12($t0)
        lw      $s4, 16($t0)
        lw      $s5, 20($t0)
        lw      $s6, 24($t0)
        lw      $s7, 28($t0)
        jr      $ra
        nop

# COP0: moves to Status (t0), Cause (t1), EPC (t2) and an ignored register, the reads back, the
# processor id (15), RFE on Status, and a COP0 word that does nothing.
SNIPPET snip_cop0
        mtc0    $t0, $12
        mtc0    $t1, $13
        mtc0    $t2, $14
        mtc0    $t3, $3
        mfc0    $s0, $12
        mfc0    $s1, $13
        mfc0    $s2, $14
        mfc0    $s3, $15
        mfc0    $s4, $3
        rfe
        mfc0    $s5, $12
        .word   0x42000001              # a COP0 operation other than RFE
        mfc0    $s6, $12
        jr      $ra
        nop

# SYSCALL and BREAK are reported and skipped; SYNC and CACHE do nothing.
SNIPPET snip_system
        li      $v0, 0x42
        syscall
        ori     $s0, $s0, 1
        .globl  snip_system_break
snip_system_break:
        break
        ori     $s0, $s0, 2
        .word   0x0000000F              # sync
        .word   0xBD000000              # cache 0, 0($t0)
        ori     $s0, $s0, 4
        jr      $ra
        nop

# An endless loop of three instructions, for the budget.
SNIPPET snip_loop
1:      addiu   $t0, $t0, 1
        b       1b
        addiu   $t1, $t1, 1

# A store for the write watch: t1 to the word at t0.
SNIPPET snip_store_word
        sw      $t1, 0($t0)
        jr      $ra
        nop

# Calls the address in t0 (a built-in stub) with a0 as it is; s0 = the result + 1.
SNIPPET snip_call_t0
        move    $t9, $ra
        jalr    $t0
        nop
        addiu   $s0, $v0, 1
        jr      $t9
        nop

        .data
        .balign 4
load_data:
        .byte   0x80, 0x7F, 0xFE, 0x81, 0x11, 0x22, 0x33, 0x44
store_data:
        .word   0, 0, 0, 0, 0
unaligned_word:
        .word   0x44332211
unaligned_words:
        .word   0x44332211, 0x44332211, 0x44332211, 0x44332211
        .word   0x44332211, 0x44332211, 0x44332211, 0x44332211
