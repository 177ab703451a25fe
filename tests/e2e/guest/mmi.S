# The multimedia operations run through translated code: rd is v0, rs a0 and rt a1 throughout, so
# that a lowering that swaps or drops an operand shows; only the variable shifts PSLLVW, PSRLVW and
# PSRAVW are written "rd, rt, rs" like SLLV, so there a0 is rt (the values) and a1 rs (the
# amounts). The "_z" forms write register 0.
#include "func.inc"

        .macro  three op, tag=
        func    \op\tag
        \op     $v0, $a0, $a1
        jr      $ra
        nop
        .endm

        .irp    op, paddw, psubw, pcgtw, pmaxw, paddh, psubh, pcgth, pmaxh, paddb, psubb, pcgtb, paddsw, psubsw
        three   \op
        .endr
        .irp    op, pextlw, ppacw, paddsh, psubsh, pextlh, ppach, paddsb, psubsb, pextlb, ppacb, pceqw, pminw
        three   \op
        .endr
        .irp    op, padsbh, pceqh, pminh, pceqb, padduw, psubuw, pextuw, padduh, psubuh, pextuh, paddub, psubub
        three   \op
        .endr
        .irp    op, pextub, psllvw, psrlvw, pinth, pcpyld, pand, pxor, psravw, pinteh, pcpyud, por, pnor, qfsrv
        three   \op
        .endr

        .irp    op, pext5, ppac5, pabsw, pabsh, pexeh, prevh, pexew, prot3w, pexch, pcpyh, pexcw
        func    \op
        \op     $v0, $a1
        jr      $ra
        nop
        .endr

        .irp    op, psllh, psrlh, psrah
        func    \op
        \op     $v0, $a1, 5
        jr      $ra
        nop
        .endr
        .irp    op, psllw, psrlw, psraw
        func    \op
        \op     $v0, $a1, 21
        jr      $ra
        nop
        .endr

func plzcw
        plzcw   $v0, $a0
        jr      $ra
        nop

# Operations that write HI and LO as well: with rd and with register 0.
        .irp    op, pmaddw, pmsubw, pmadduw, pmultw, pmultuw, pmulth, pmaddh, pmsubh, phmadh, phmsbh
        three   \op
        func    \op\()_z
        \op     $zero, $a0, $a1
        jr      $ra
        nop
        .endr

        .irp    op, pdivw, pdivuw, pdivbw
        func    \op
        \op     $a0, $a1
        jr      $ra
        nop
        .endr

        .irp    fmt, lw, uw, slw, lh, sh
        func    pmfhl_\fmt
        pmfhl.\fmt $v0
        jr      $ra
        nop
        .endr

func pmthl
        pmthl.lw $a0
        jr      $ra
        nop

func pmfhi
        pmfhi   $v0
        jr      $ra
        nop

func pmflo
        pmflo   $v0
        jr      $ra
        nop

func pmthi
        pmthi   $a0
        jr      $ra
        nop

func pmtlo
        pmtlo   $a0
        jr      $ra
        nop
