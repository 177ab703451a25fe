# The R5900's multimedia instructions on two quadwords X and Y: 128-bit loads and stores, lane
# arithmetic with and without saturation, packing, shifts, compares and the parallel multiply
# through HI and LO.
        .set    noreorder
        .set    noat
        .set    gp=64
        .text

# mmi_ops(const u32 in[8], u32 out[64]): X = in[0..3], Y = in[4..7] (16-byte aligned); quadword k
# of out receives result k.
        .globl  mmi_ops
        .type   mmi_ops, @function
mmi_ops:
        lq      $t0, 0($a0)
        lq      $t1, 16($a0)
        paddw   $t2, $t0, $t1
        sq      $t2, 0($a1)
        psubb   $t2, $t0, $t1
        sq      $t2, 16($a1)
        paddsw  $t2, $t0, $t1
        sq      $t2, 32($a1)
        psubuh  $t2, $t0, $t1
        sq      $t2, 48($a1)
        pcpyld  $t2, $t0, $t1
        sq      $t2, 64($a1)
        pextlw  $t2, $t0, $t1
        sq      $t2, 80($a1)
        ppach   $t2, $t0, $t1
        sq      $t2, 96($a1)
        psllw   $t2, $t0, 3
        sq      $t2, 112($a1)
        psrah   $t2, $t1, 5
        sq      $t2, 128($a1)
        pmaxh   $t2, $t0, $t1
        sq      $t2, 144($a1)
        pcgtw   $t2, $t0, $t1
        sq      $t2, 160($a1)
        pceqb   $t2, $t0, $t1
        sq      $t2, 176($a1)
        pmultw  $t2, $t0, $t1
        sq      $t2, 192($a1)
        pmfhi   $t3
        sq      $t3, 208($a1)
        pmflo   $t3
        sq      $t3, 224($a1)
        pnor    $t2, $t0, $t1
        pand    $t2, $t2, $t0
        pabsw   $t3, $t1
        por     $t2, $t2, $t3
        jr      $ra
        sq      $t2, 240($a1)
        .size   mmi_ops, . - mmi_ops
