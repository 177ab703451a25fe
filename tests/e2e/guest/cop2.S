# VU0 macro operations (COP2) run through translated code. The test sets VU0's registers and data
# memory itself and compares them afterwards, so most functions hold one instruction and return.
# The vector operations use fd vf7, fs vf12 and ft vf21 (vi7, vi12 and vi13 for the integer ones),
# lane masks that are neither all nor one lane, and broadcast lanes other than x, so that a lowering
# that swaps or misreads a field shows. Built into one program with fpu.S and cop0.S.
#include "func.inc"

        # One instruction, then return.
        .macro  one name, insn:vararg
        func    \name
        \insn
        jr      $ra
        nop
        .endm

        # Broadcast forms: fd = fs op (a lane of ft, Q or I).
        one     vaddy, vaddy.xzw $vf7, $vf12, $vf21
        one     vsubz, vsubz.yw $vf7, $vf12, $vf21
        one     vmaddw, vmaddw.xyz $vf7, $vf12, $vf21
        one     vmsubx, vmsubx.xzw $vf7, $vf12, $vf21
        one     vmaxy, vmaxy.yzw $vf7, $vf12, $vf21
        one     vminiz, vminiz.xyw $vf7, $vf12, $vf21
        one     vmulw, vmulw.xz $vf7, $vf12, $vf21
        one     vaddq, vaddq.xzw $vf7, $vf12, $Q
        one     vsubq, vsubq.xzw $vf7, $vf12, $Q
        one     vmaddq, vmaddq.xzw $vf7, $vf12, $Q
        one     vmsubq, vmsubq.xzw $vf7, $vf12, $Q
        one     vmulq, vmulq.xzw $vf7, $vf12, $Q
        one     vaddi, vaddi.yz $vf7, $vf12, $I
        one     vsubi, vsubi.yz $vf7, $vf12, $I
        one     vmaddi, vmaddi.yz $vf7, $vf12, $I
        one     vmsubi, vmsubi.yz $vf7, $vf12, $I
        one     vmuli, vmuli.yz $vf7, $vf12, $I
        one     vmaxi, vmaxi.yz $vf7, $vf12, $I
        one     vminii, vminii.yz $vf7, $vf12, $I

        # Whole vectors.
        one     vadd, vadd.xzw $vf7, $vf12, $vf21
        one     vsub, vsub.xzw $vf7, $vf12, $vf21
        one     vmadd, vmadd.xzw $vf7, $vf12, $vf21
        one     vmsub, vmsub.xzw $vf7, $vf12, $vf21
        one     vmul, vmul.xzw $vf7, $vf12, $vf21
        one     vmax, vmax.xzw $vf7, $vf12, $vf21
        one     vmini, vmini.xzw $vf7, $vf12, $vf21
        one     vopmula, vopmula.xyz $ACC, $vf12, $vf21
        one     vopmsub, vopmsub.xyz $vf7, $vf12, $vf21

        # Into the accumulator.
        one     vaddaw, vaddaw.xzw $ACC, $vf12, $vf21
        one     vsubaz, vsubaz.xzw $ACC, $vf12, $vf21
        one     vmaddax, vmaddax.yw $ACC, $vf12, $vf21
        one     vmsubay, vmsubay.yw $ACC, $vf12, $vf21
        one     vmulaz, vmulaz.xyz $ACC, $vf12, $vf21
        one     vaddaq, vaddaq.xzw $ACC, $vf12, $Q
        one     vsubaq, vsubaq.xzw $ACC, $vf12, $Q
        one     vmaddaq, vmaddaq.xzw $ACC, $vf12, $Q
        one     vmsubaq, vmsubaq.xzw $ACC, $vf12, $Q
        one     vmulaq, vmulaq.xzw $ACC, $vf12, $Q
        one     vaddai, vaddai.yz $ACC, $vf12, $I
        one     vsubai, vsubai.yz $ACC, $vf12, $I
        one     vmaddai, vmaddai.yz $ACC, $vf12, $I
        one     vmsubai, vmsubai.yz $ACC, $vf12, $I
        one     vmulai, vmulai.yz $ACC, $vf12, $I
        one     vadda, vadda.xzw $ACC, $vf12, $vf21
        one     vsuba, vsuba.xzw $ACC, $vf12, $vf21
        one     vmadda, vmadda.xzw $ACC, $vf12, $vf21
        one     vmsuba, vmsuba.xzw $ACC, $vf12, $vf21
        one     vmula, vmula.xzw $ACC, $vf12, $vf21

        # Moves and conversions: ft (written first) = f(fs).
        one     vabs, vabs.xzw $vf7, $vf12
        one     vmove, vmove.xzw $vf7, $vf12
        one     vmr32, vmr32.xzw $vf7, $vf12
        one     vmfir, vmfir.xzw $vf7, $vi12
        one     vitof0, vitof0.xzw $vf7, $vf12
        one     vitof4, vitof4.xzw $vf7, $vf12
        one     vitof12, vitof12.xzw $vf7, $vf12
        one     vitof15, vitof15.xzw $vf7, $vf12
        one     vftoi0, vftoi0.xzw $vf7, $vf12
        one     vftoi4, vftoi4.xzw $vf7, $vf12
        one     vftoi12, vftoi12.xzw $vf7, $vf12
        one     vftoi15, vftoi15.xzw $vf7, $vf12
        one     vclip, vclipw.xyz $vf12, $vf21w

        # The divider and the lane moves into VI.
        one     vdiv, vdiv $Q, $vf12z, $vf21y
        one     vsqrt, vsqrt $Q, $vf21w
        one     vrsqrt, vrsqrt $Q, $vf12y, $vf21z
        one     vmtir, vmtir $vi7, $vf12w

        # Integer operations.
        one     viadd, viadd $vi7, $vi12, $vi13
        one     visub, visub $vi7, $vi12, $vi13
        one     viand, viand $vi7, $vi12, $vi13
        one     vior, vior $vi7, $vi12, $vi13
        one     viaddi_minus, viaddi $vi7, $vi12, -1
        one     viaddi_plus, viaddi $vi7, $vi12, 11

        # VU0 data memory.
        one     vlqi, vlqi.xzw $vf7, ($vi12++)
        one     vsqi, vsqi.yz $vf12, ($vi13++)
        one     vlqd, vlqd.xzw $vf7, (--$vi12)
        one     vsqd, vsqd.yz $vf12, (--$vi13)
        one     vilwr_x, vilwr.x $vi7, ($vi12)
        one     vilwr_y, vilwr.y $vi7, ($vi12)
        one     vilwr_z, vilwr.z $vi7, ($vi12)
        one     vilwr_w, vilwr.w $vi7, ($vi12)
        one     viswr_y, viswr.y $vi13, ($vi12)
        # VISWR.xzw $vi13, ($vi12): the assembler takes a single lane only.
        one     viswr_xzw, .word 0x4B6D63FF

        # The random unit.
        one     vrinit, vrinit $R, $vf12w
        one     vrxor, vrxor $R, $vf12y
        one     vrnext, vrnext.xzw $vf7, $R
        one     vrget, vrget.yz $vf7, $R

        # Nothing changes.
        one     vnop, vnop
        one     vwaitq, vwaitq

# Transfers between the EE's registers (a0, a1 as the test leaves them, 128 bits) and VU0's.
func qmfc2_qmtc2
        qmtc2.ni $a0, $vf9
        qmfc2.ni $v0, $vf9
        qmtc2.i $a1, $vf0
        qmfc2.i $v1, $vf0
        qmfc2.i $zero, $vf9
        jr      $ra
        nop

# An integer register written and read back: v0 from vi5, v1 from vi0 after a write of a0.
func cfc2_vi
        ctc2    $a0, $vi5
        cfc2    $v0, $vi5
        ctc2    $a0, $vi0
        cfc2    $v1, $vi0
        cfc2    $zero, $vi5
        jr      $ra
        nop

# A control register written from a0 and read back into v0: status, clip, R, I, Q, CMSAR0.
        .macro  control name, number
        func    \name
        ctc2    $a0, $vi\number
        jr      $ra
        cfc2    $v0, $vi\number
        .endm
        control ctc2_status, 16
        control ctc2_clip, 18
        control ctc2_r, 20
        control ctc2_i, 21
        control ctc2_q, 22
        control ctc2_cmsar0, 27

# Reads without a write: MAC (17) into v0, the revision (19) into v1.
func cfc2_mac
        cfc2    $v0, $vi17
        jr      $ra
        cfc2    $v1, $vi19

# The BC2 branches: VU0 is never busy when an EE instruction looks, so BC2F is taken and BC2T is
# not. v0 is 1 when the branch was taken; in the likely forms v1 is 1 when the delay slot ran.
        .macro  branch name, op
        func    \name
        move    $v0, $zero
        move    $v1, $zero
        \op     1f
        addiu   $v1, $zero, 1
        jr      $ra
        nop
1:      jr      $ra
        addiu   $v0, $zero, 1
        .endm
        branch  bc2f_branch, bc2f
        branch  bc2t_branch, bc2t
        branch  bc2fl_branch, bc2fl
        branch  bc2tl_branch, bc2tl

# Microprogram calls: VCALLMS to byte address 0x200, and VCALLMSR to CMSAR0 set from a0.
func call_0x200
        vcallms 0x200
        jr      $ra
        nop
func call_cmsar0
        ctc2    $a0, $vi27
        vcallmsr $vi27
        jr      $ra
        nop

# A microprogram started from macro code: vf1, vf5 and vf6 are made with macro instructions from
# halves kept in data, VCALLMS starts the program the test placed at byte address 0x40, and its
# results come back through QMFC2 (vf3 in v0, vf4 in v1) and CFC2 (vi1 in a1, Q in a2).
func vcallms_results
        lui     $t0, %hi(vcallms_halves)
        addiu   $t0, $t0, %lo(vcallms_halves)
        lqc2    $vf7, 0($t0)
        lqc2    $vf8, 16($t0)
        lqc2    $vf9, 32($t0)
        vadd.xyzw $vf1, $vf7, $vf7
        vadd.xyzw $vf5, $vf8, $vf8
        vadd.xyzw $vf6, $vf9, $vf9
        vcallms 0x40
        qmfc2.i $v0, $vf3
        qmfc2.ni $v1, $vf4
        cfc2    $a1, $vi1
        cfc2    $a2, $vi22
        jr      $ra
        nop

        .data
        .align  4
vcallms_halves:
        .float  0.5, 1.0, 2.0, 4.0
        .float  5.0, -0.5, 1.5, 0.5
        .float  0.0, 0.0, 0.0, 2.0
