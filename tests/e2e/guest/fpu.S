# The FPU operations run through translated code. Operands come in a0 (fs) and a1 (ft) as bit
# patterns; each function returns the result's pattern in v0 (MFC1, sign-extended) and FCR31 as the
# guest reads it (CFC1 of register 31) in v1. The accumulator is set and read by the test itself.
# Each operation uses registers of its own, so that a lowering that reads the wrong field shows.
# Built into one program with cop0.S; main is here.
#include "func.inc"

func main
        jr      $ra
        nop

        # fd = op(fs, ft)
        .macro  three name, op, fd, fs, ft
        func    \name
        mtc1    $a0, $f\fs
        mtc1    $a1, $f\ft
        \op     $f\fd, $f\fs, $f\ft
        mfc1    $v0, $f\fd
        jr      $ra
        cfc1    $v1, $31
        .endm

        # fd = op(fs)
        .macro  two name, op, fd, fs
        func    \name
        mtc1    $a0, $f\fs
        \op     $f\fd, $f\fs
        mfc1    $v0, $f\fd
        jr      $ra
        cfc1    $v1, $31
        .endm

        # ACC = op(fs, ft), or op(ACC, fs, ft)
        .macro  acc name, op, fs, ft
        func    \name
        mtc1    $a0, $f\fs
        mtc1    $a1, $f\ft
        \op     $f\fs, $f\ft
        jr      $ra
        cfc1    $v1, $31
        .endm

        three   add_s, add.s, 3, 1, 2
        three   sub_s, sub.s, 0, 31, 17
        three   mul_s, mul.s, 31, 30, 29
        three   div_s, div.s, 12, 13, 14
        three   rsqrt_s, rsqrt.s, 20, 21, 22
        three   madd_s, madd.s, 7, 8, 9
        three   msub_s, msub.s, 9, 8, 7
        three   max_s, max.s, 4, 5, 6
        three   min_s, min.s, 6, 5, 4
        two     abs_s, abs.s, 10, 11
        two     mov_s, mov.s, 0, 31
        two     neg_s, neg.s, 11, 10
        # The assembler's name of the EE's CVT.W.S, which truncates.
        two     cvt_w_s, trunc.w.s, 15, 16
        two     cvt_s_w, cvt.s.w, 16, 15
        acc     adda_s, adda.s, 1, 2
        acc     suba_s, suba.s, 2, 1
        acc     mula_s, mula.s, 3, 4
        acc     madda_s, madda.s, 5, 6
        acc     msuba_s, msuba.s, 6, 5

# SQRT.S reads ft. The GNU assembler puts its operand in the fs field, as other MIPS processors
# read it, so the word is written out: SQRT.S f4, f6 with f5 (fs) holding a0 and f6 (ft) a1.
func sqrt_s
        mtc1    $a0, $f5
        mtc1    $a1, $f6
        .word   0x46000004 | (6 << 16) | (5 << 11) | (4 << 6)
        mfc1    $v0, $f4
        jr      $ra
        cfc1    $v1, $31

# The compares with each BC1 branch after them: v0 = 1 when the branch was taken. The likely forms
# run their slot only when taken, so their slot sets the answer.
        .macro  branch name, compare, branch
        func    \name
        mtc1    $a0, $f1
        mtc1    $a1, $f2
        \compare $f1, $f2
        \branch 1f
        li      $v0, 1
        move    $v0, $zero
1:      jr      $ra
        cfc1    $v1, $31
        .endm
        .macro  likely name, compare, branch
        func    \name
        mtc1    $a0, $f1
        mtc1    $a1, $f2
        \compare $f1, $f2
        move    $v0, $zero
        \branch 1f
        li      $v0, 1
1:      jr      $ra
        cfc1    $v1, $31
        .endm
        .irp    c, eq, lt, le, f
        branch  c_\c\()_bc1t, c.\c\().s, bc1t
        branch  c_\c\()_bc1f, c.\c\().s, bc1f
        likely  c_\c\()_bc1tl, c.\c\().s, bc1tl
        likely  c_\c\()_bc1fl, c.\c\().s, bc1fl
        .endr

# The control registers: v0 = CFC1 of register 0 (the revision), v1 = CFC1 of 31 after CTC1 of a0
# to 31, and after CTC1 of a1 to register 30, which has no effect.
func control
        ctc1    $a0, $31
        ctc1    $a1, $30
        cfc1    $v0, $0
        jr      $ra
        cfc1    $v1, $31

# Moves through register 0: f5 = 0 by MTC1 from zero; MFC1 and CFC1 into zero change nothing.
func zero_moves
        mtc1    $zero, $f5
        mfc1    $zero, $f5
        cfc1    $zero, $31
        mfc1    $v0, $f5
        jr      $ra
        move    $v1, $zero

# Flags stay set across later operations: a divide by zero, then a plain add (a0 + a1).
func sticky
        mtc1    $a0, $f1
        mtc1    $zero, $f2
        div.s   $f3, $f1, $f2
        mtc1    $a1, $f2
        add.s   $f3, $f1, $f2
        mfc1    $v0, $f3
        jr      $ra
        cfc1    $v1, $31
