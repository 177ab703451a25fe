# One instruction of every kind the R5900 has, each under a function symbol "op_<Name>" or
# "op_<Name>_<variant>" that names the operation the decoder must give it. GNU as picks the
# encodings, so the decoder is checked against an assembler that knows the processor. Every branch
# and jump goes to "target", so that their targets can be checked too. Nothing here is ever run.
        .set    noreorder
        .set    noat
        .set    gp=64
        .text

        .macro  op name, insn:vararg
        .type   op_\name, @function
op_\name:
        \insn
        .endm

        .globl  main
        .type   main, @function
main:
        .type   target, @function
target:
        jr      $ra
        nop

# SPECIAL
        op Sll, sll $2, $3, 4
        op Srl, srl $2, $3, 4
        op Sra, sra $2, $3, 4
        op Sllv, sllv $2, $3, $4
        op Srlv, srlv $2, $3, $4
        op Srav, srav $2, $3, $4
        op Jr, jr $4
        op Jalr, jalr $5
        op Jalr_rd, jalr $6, $5
        op Movz, movz $2, $3, $4
        op Movn, movn $2, $3, $4
        op Syscall, syscall
        op Syscall_code, syscall 0x123
        op Break, break
        op Sync, sync
        op Sync_p, sync.p
        op Mfhi, mfhi $2
        op Mthi, mthi $2
        op Mflo, mflo $2
        op Mtlo, mtlo $2
        op Dsllv, dsllv $2, $3, $4
        op Dsrlv, dsrlv $2, $3, $4
        op Dsrav, dsrav $2, $3, $4
        op Mult, mult $2, $3
        op Mult_rd, mult $2, $3, $4
        op Multu, multu $2, $3
        op Div, div $0, $2, $3
        op Divu, divu $0, $2, $3
        op Add, add $2, $3, $4
        op Addu, addu $2, $3, $4
        op Sub, sub $2, $3, $4
        op Subu, subu $2, $3, $4
        op And, and $2, $3, $4
        op Or, or $2, $3, $4
        op Xor, xor $2, $3, $4
        op Nor, nor $2, $3, $4
        op Mfsa, mfsa $2
        op Mtsa, mtsa $2
        op Slt, slt $2, $3, $4
        op Sltu, sltu $2, $3, $4
        op Dadd, dadd $2, $3, $4
        op Daddu, daddu $2, $3, $4
        op Dsub, dsub $2, $3, $4
        op Dsubu, dsubu $2, $3, $4
        op Tge, tge $2, $3
        op Tgeu, tgeu $2, $3
        op Tlt, tlt $2, $3
        op Tltu, tltu $2, $3
        op Teq, teq $2, $3
        op Tne, tne $2, $3
        op Dsll, dsll $2, $3, 4
        op Dsrl, dsrl $2, $3, 4
        op Dsra, dsra $2, $3, 4
        op Dsll32, dsll32 $2, $3, 4
        op Dsrl32, dsrl32 $2, $3, 4
        op Dsra32, dsra32 $2, $3, 4

# REGIMM
        op Bltz, bltz $2, target
        op Bgez, bgez $2, target
        op Bltzl, bltzl $2, target
        op Bgezl, bgezl $2, target
        op Tgei, tgei $2, 5
        op Tgeiu, tgeiu $2, 5
        op Tlti, tlti $2, 5
        op Tltiu, tltiu $2, 5
        op Teqi, teqi $2, 5
        op Tnei, tnei $2, 5
        op Bltzal, bltzal $2, target
        op Bgezal, bgezal $2, target
        op Bltzall, bltzall $2, target
        op Bgezall, bgezall $2, target
        op Mtsab, mtsab $2, 3
        op Mtsah, mtsah $2, 3

# primary opcodes
        op J, j target
        op Jal, jal target
        op Beq, beq $2, $3, target
        op Bne, bne $2, $3, target
        op Blez, blez $2, target
        op Bgtz, bgtz $2, target
        op Addi, addi $2, $3, -5
        op Addiu, addiu $2, $3, -5
        op Slti, slti $2, $3, 5
        op Sltiu, sltiu $2, $3, 5
        op Andi, andi $2, $3, 0xF0F0
        op Ori, ori $2, $3, 0xF0F0
        op Xori, xori $2, $3, 0xF0F0
        op Lui, lui $2, 0x1234
        op Beql, beql $2, $3, target
        op Bnel, bnel $2, $3, target
        op Blezl, blezl $2, target
        op Bgtzl, bgtzl $2, target
        op Daddi, daddi $2, $3, -5
        op Daddiu, daddiu $2, $3, -5
        op Ldl, ldl $2, 7($3)
        op Ldr, ldr $2, 0($3)
        op Lq, lq $2, 16($3)
        op Sq, sq $2, 16($3)
        op Lb, lb $2, -1($3)
        op Lh, lh $2, 2($3)
        op Lwl, lwl $2, 3($3)
        op Lw, lw $2, 4($3)
        op Lbu, lbu $2, 1($3)
        op Lhu, lhu $2, 2($3)
        op Lwr, lwr $2, 0($3)
        op Lwu, lwu $2, 4($3)
        op Sb, sb $2, 1($3)
        op Sh, sh $2, 2($3)
        op Swl, swl $2, 3($3)
        op Sw, sw $2, 4($3)
        op Sdl, sdl $2, 7($3)
        op Sdr, sdr $2, 0($3)
        op Swr, swr $2, 0($3)
        op Cache, cache 0x1c, 0($2)
        op Lwc1, lwc1 $f1, 4($3)
        op Pref, pref 0, 0($2)
        op Lqc2, lqc2 $vf1, 16($2)
        op Ld, ld $2, 8($3)
        op Swc1, swc1 $f1, 4($3)
        op Sqc2, sqc2 $vf1, 16($2)
        op Sd, sd $2, 8($3)

# MMI
        op Madd, madd $2, $3
        op Madd_rd, madd $4, $2, $3
        op Maddu, maddu $2, $3
        op Plzcw, plzcw $2, $3
        op Mfhi1, mfhi1 $2
        op Mthi1, mthi1 $2
        op Mflo1, mflo1 $2
        op Mtlo1, mtlo1 $2
        op Mult1, mult1 $2, $3, $4
        op Multu1, multu1 $2, $3, $4
        op Div1, div1 $0, $2, $3
        op Divu1, divu1 $0, $2, $3
        op Madd1, madd1 $2, $3
        op Maddu1, maddu1 $2, $3
        op Pmfhl_lw, pmfhl.lw $2
        op Pmfhl_uw, pmfhl.uw $2
        op Pmfhl_slw, pmfhl.slw $2
        op Pmfhl_lh, pmfhl.lh $2
        op Pmfhl_sh, pmfhl.sh $2
        op Pmthl, pmthl.lw $2
        op Psllh, psllh $2, $3, 4
        op Psrlh, psrlh $2, $3, 4
        op Psrah, psrah $2, $3, 4
        op Psllw, psllw $2, $3, 4
        op Psrlw, psrlw $2, $3, 4
        op Psraw, psraw $2, $3, 4

# MMI0
        op Paddw, paddw $2, $3, $4
        op Psubw, psubw $2, $3, $4
        op Pcgtw, pcgtw $2, $3, $4
        op Pmaxw, pmaxw $2, $3, $4
        op Paddh, paddh $2, $3, $4
        op Psubh, psubh $2, $3, $4
        op Pcgth, pcgth $2, $3, $4
        op Pmaxh, pmaxh $2, $3, $4
        op Paddb, paddb $2, $3, $4
        op Psubb, psubb $2, $3, $4
        op Pcgtb, pcgtb $2, $3, $4
        op Paddsw, paddsw $2, $3, $4
        op Psubsw, psubsw $2, $3, $4
        op Pextlw, pextlw $2, $3, $4
        op Ppacw, ppacw $2, $3, $4
        op Paddsh, paddsh $2, $3, $4
        op Psubsh, psubsh $2, $3, $4
        op Pextlh, pextlh $2, $3, $4
        op Ppach, ppach $2, $3, $4
        op Paddsb, paddsb $2, $3, $4
        op Psubsb, psubsb $2, $3, $4
        op Pextlb, pextlb $2, $3, $4
        op Ppacb, ppacb $2, $3, $4
        op Pext5, pext5 $2, $3
        op Ppac5, ppac5 $2, $3

# MMI1
        op Pabsw, pabsw $2, $3
        op Pceqw, pceqw $2, $3, $4
        op Pminw, pminw $2, $3, $4
        op Padsbh, padsbh $2, $3, $4
        op Pabsh, pabsh $2, $3
        op Pceqh, pceqh $2, $3, $4
        op Pminh, pminh $2, $3, $4
        op Pceqb, pceqb $2, $3, $4
        op Padduw, padduw $2, $3, $4
        op Psubuw, psubuw $2, $3, $4
        op Pextuw, pextuw $2, $3, $4
        op Padduh, padduh $2, $3, $4
        op Psubuh, psubuh $2, $3, $4
        op Pextuh, pextuh $2, $3, $4
        op Paddub, paddub $2, $3, $4
        op Psubub, psubub $2, $3, $4
        op Pextub, pextub $2, $3, $4
        op Qfsrv, qfsrv $2, $3, $4

# MMI2
        op Pmaddw, pmaddw $2, $3, $4
        op Psllvw, psllvw $2, $3, $4
        op Psrlvw, psrlvw $2, $3, $4
        op Pmsubw, pmsubw $2, $3, $4
        op Pmfhi, pmfhi $2
        op Pmflo, pmflo $2
        op Pinth, pinth $2, $3, $4
        op Pmultw, pmultw $2, $3, $4
        op Pdivw, pdivw $2, $3
        op Pcpyld, pcpyld $2, $3, $4
        op Pmaddh, pmaddh $2, $3, $4
        op Phmadh, phmadh $2, $3, $4
        op Pand, pand $2, $3, $4
        op Pxor, pxor $2, $3, $4
        op Pmsubh, pmsubh $2, $3, $4
        op Phmsbh, phmsbh $2, $3, $4
        op Pexeh, pexeh $2, $3
        op Prevh, prevh $2, $3
        op Pmulth, pmulth $2, $3, $4
        op Pdivbw, pdivbw $2, $3
        op Pexew, pexew $2, $3
        op Prot3w, prot3w $2, $3

# MMI3
        op Pmadduw, pmadduw $2, $3, $4
        op Psravw, psravw $2, $3, $4
        op Pmthi, pmthi $2
        op Pmtlo, pmtlo $2
        op Pinteh, pinteh $2, $3, $4
        op Pmultuw, pmultuw $2, $3, $4
        op Pdivuw, pdivuw $2, $3
        op Pcpyud, pcpyud $2, $3, $4
        op Por, por $2, $3, $4
        op Pnor, pnor $2, $3, $4
        op Pexch, pexch $2, $3
        op Pcpyh, pcpyh $2, $3
        op Pexcw, pexcw $2, $3

# COP0
        op Mfc0, mfc0 $2, $12
        op Mfc0_count, mfc0 $3, $9
        op Mtc0, mtc0 $2, $12
        op Bc0f, bc0f target
        op Bc0t, bc0t target
        op Bc0fl, bc0fl target
        op Bc0tl, bc0tl target
        op Tlbr, tlbr
        op Tlbwi, tlbwi
        op Tlbwr, tlbwr
        op Tlbp, tlbp
        op Eret, eret
        op Ei, ei
        op Di, di

# COP1
        op Mfc1, mfc1 $2, $f1
        op Cfc1, cfc1 $2, $31
        op Mtc1, mtc1 $2, $f1
        op Ctc1, ctc1 $2, $31
        op Bc1f, bc1f target
        op Bc1t, bc1t target
        op Bc1fl, bc1fl target
        op Bc1tl, bc1tl target
        op AddS, add.s $f1, $f2, $f3
        op SubS, sub.s $f1, $f2, $f3
        op MulS, mul.s $f1, $f2, $f3
        op DivS, div.s $f1, $f2, $f3
        op SqrtS, sqrt.s $f1, $f2
        op AbsS, abs.s $f1, $f2
        op MovS, mov.s $f1, $f2
        op NegS, neg.s $f1, $f2
        op RsqrtS, rsqrt.s $f1, $f2, $f3
        op AddaS, adda.s $f1, $f2
        op SubaS, suba.s $f1, $f2
        op MulaS, mula.s $f1, $f2
        op MaddS, madd.s $f1, $f2, $f3
        op MsubS, msub.s $f1, $f2, $f3
        op MaddaS, madda.s $f1, $f2
        op MsubaS, msuba.s $f1, $f2
        # The R5900's conversion always truncates; GNU as spells it trunc.w.s.
        op CvtWS, trunc.w.s $f1, $f2
        op MaxS, max.s $f1, $f2, $f3
        op MinS, min.s $f1, $f2, $f3
        op CF, c.f.s $f1, $f2
        op CEq, c.eq.s $f1, $f2
        op CLt, c.lt.s $f1, $f2
        op CLe, c.le.s $f1, $f2
        op CvtSW, cvt.s.w $f1, $f2

# COP2 moves and branches
        op Qmfc2, qmfc2 $2, $vf1
        op Qmfc2_i, qmfc2.i $2, $vf1
        op Cfc2, cfc2 $2, $vi1
        op Qmtc2, qmtc2 $2, $vf1
        op Ctc2, ctc2 $2, $vi1
        op Bc2f, bc2f target
        op Bc2t, bc2t target
        op Bc2fl, bc2fl target
        op Bc2tl, bc2tl target

# COP2 vector operations
        op Vaddbc_x, vaddx.xyzw $vf1, $vf2, $vf3x
        op Vaddbc_y, vaddy.xyz $vf1, $vf2, $vf3y
        op Vaddbc_z, vaddz.xy $vf1, $vf2, $vf3z
        op Vaddbc_w, vaddw.x $vf1, $vf2, $vf3w
        op Vsubbc, vsubw.xyzw $vf1, $vf2, $vf3w
        op Vmaddbc, vmaddx.xyzw $vf1, $vf2, $vf3x
        op Vmsubbc, vmsuby.xyzw $vf1, $vf2, $vf3y
        op Vmaxbc, vmaxz.xyzw $vf1, $vf2, $vf3z
        op Vminibc, vminiw.xyzw $vf1, $vf2, $vf3w
        op Vmulbc, vmulx.xyzw $vf1, $vf2, $vf3x
        op Vmulq, vmulq.xyzw $vf1, $vf2, $Q
        op Vmaxi, vmaxi.xyzw $vf1, $vf2, $I
        op Vmuli, vmuli.xyzw $vf1, $vf2, $I
        op Vminii, vminii.xyzw $vf1, $vf2, $I
        op Vaddq, vaddq.xyzw $vf1, $vf2, $Q
        op Vmaddq, vmaddq.xyzw $vf1, $vf2, $Q
        op Vaddi, vaddi.xyzw $vf1, $vf2, $I
        op Vmaddi, vmaddi.xyzw $vf1, $vf2, $I
        op Vsubq, vsubq.xyzw $vf1, $vf2, $Q
        op Vmsubq, vmsubq.xyzw $vf1, $vf2, $Q
        op Vsubi, vsubi.xyzw $vf1, $vf2, $I
        op Vmsubi, vmsubi.xyzw $vf1, $vf2, $I
        op Vadd, vadd.xyzw $vf1, $vf2, $vf3
        op Vmadd, vmadd.xyzw $vf1, $vf2, $vf3
        op Vmul, vmul.xyzw $vf1, $vf2, $vf3
        op Vmax, vmax.xyzw $vf1, $vf2, $vf3
        op Vsub, vsub.xyzw $vf1, $vf2, $vf3
        op Vmsub, vmsub.xyzw $vf1, $vf2, $vf3
        op Vopmsub, vopmsub.xyz $vf1, $vf2, $vf3
        op Vmini, vmini.xyzw $vf1, $vf2, $vf3
        op Viadd, viadd $vi1, $vi2, $vi3
        op Visub, visub $vi1, $vi2, $vi3
        op Viaddi, viaddi $vi1, $vi2, -3
        op Viand, viand $vi1, $vi2, $vi3
        op Vior, vior $vi1, $vi2, $vi3
        op Vcallms, vcallms 0x100
        op Vcallmsr, vcallmsr $vi27

# COP2 extended vector operations
        op Vaddabc_x, vaddax.xyzw $ACC, $vf2, $vf3x
        op Vaddabc_w, vaddaw.xyzw $ACC, $vf2, $vf3w
        op Vsubabc, vsubay.xyzw $ACC, $vf2, $vf3y
        op Vmaddabc, vmaddaz.xyzw $ACC, $vf2, $vf3z
        op Vmsubabc, vmsubaw.xyzw $ACC, $vf2, $vf3w
        op Vitof0, vitof0.xyzw $vf1, $vf2
        op Vitof4, vitof4.xyzw $vf1, $vf2
        op Vitof12, vitof12.xyzw $vf1, $vf2
        op Vitof15, vitof15.xyzw $vf1, $vf2
        op Vftoi0, vftoi0.xyzw $vf1, $vf2
        op Vftoi4, vftoi4.xyzw $vf1, $vf2
        op Vftoi12, vftoi12.xyzw $vf1, $vf2
        op Vftoi15, vftoi15.xyzw $vf1, $vf2
        op Vmulabc, vmulax.xyzw $ACC, $vf2, $vf3x
        op Vmulaq, vmulaq.xyzw $ACC, $vf2, $Q
        op Vabs, vabs.xyzw $vf1, $vf2
        op Vmulai, vmulai.xyzw $ACC, $vf2, $I
        op Vclip, vclipw.xyz $vf1xyz, $vf2w
        op Vaddaq, vaddaq.xyzw $ACC, $vf2, $Q
        op Vmaddaq, vmaddaq.xyzw $ACC, $vf2, $Q
        op Vaddai, vaddai.xyzw $ACC, $vf2, $I
        op Vmaddai, vmaddai.xyzw $ACC, $vf2, $I
        op Vsubaq, vsubaq.xyzw $ACC, $vf2, $Q
        op Vmsubaq, vmsubaq.xyzw $ACC, $vf2, $Q
        op Vsubai, vsubai.xyzw $ACC, $vf2, $I
        op Vmsubai, vmsubai.xyzw $ACC, $vf2, $I
        op Vadda, vadda.xyzw $ACC, $vf2, $vf3
        op Vmadda, vmadda.xyzw $ACC, $vf2, $vf3
        op Vmula, vmula.xyzw $ACC, $vf2, $vf3
        op Vsuba, vsuba.xyzw $ACC, $vf2, $vf3
        op Vmsuba, vmsuba.xyzw $ACC, $vf2, $vf3
        op Vopmula, vopmula.xyz $ACC, $vf2, $vf3
        op Vnop, vnop
        op Vmove, vmove.xyzw $vf1, $vf2
        op Vmr32, vmr32.xyzw $vf1, $vf2
        op Vlqi, vlqi.xyzw $vf1, ($vi2++)
        op Vsqi, vsqi.xyzw $vf1, ($vi2++)
        op Vlqd, vlqd.xyzw $vf1, (--$vi2)
        op Vsqd, vsqd.xyzw $vf1, (--$vi2)
        op Vdiv, vdiv $Q, $vf1x, $vf2y
        op Vsqrt, vsqrt $Q, $vf2y
        op Vrsqrt, vrsqrt $Q, $vf1x, $vf2y
        op Vwaitq, vwaitq
        op Vmtir, vmtir $vi1, $vf2x
        op Vmfir, vmfir.xyzw $vf1, $vi2
        op Vilwr, vilwr.x $vi1, ($vi2)
        op Viswr, viswr.x $vi1, ($vi2)
        op Vrnext, vrnext.xyzw $vf1, $R
        op Vrget, vrget.xyzw $vf1, $R
        op Vrinit, vrinit $R, $vf1x
        op Vrxor, vrxor $R, $vf1x

# Words that decode to nothing: no assembler makes them, so they are written out. A primary opcode
# the R5900 lacks, a COP1 double-precision add, a BC1 row with rt 4, Pmfhl with sa 5.
        op Invalid_primary, .word 0x4C000000
        op Invalid_double, .word 0x46221000
        op Invalid_bc1, .word 0x45040001
        op Invalid_pmfhl, .word 0x70001170
        .size   main, . - main
