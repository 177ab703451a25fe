# A 64-bit store for the GS privileged registers, whose upper halves C built for the 32-bit ABI
# cannot write (a 32-bit store to a GS register clears its upper half), and the 128-bit reads of
# the GIF FIFO that bring GS memory back to the EE.
        .set    noreorder
        .set    gp=64
        .text

# gs_put64(u32 address, u32 low, u32 high): stores high:low at address.
        .globl  gs_put64
        .type   gs_put64, @function
gs_put64:
        dsll32  $t0, $a2, 0
        dsll32  $t1, $a1, 0
        dsrl32  $t1, $t1, 0
        or      $t0, $t0, $t1
        jr      $ra
        sd      $t0, 0($a0)
        .size   gs_put64, . - gs_put64

# gs_read_fifo(void *out, int quadwords): quadwords 128-bit reads of the GIF FIFO (read at VIF1's
# FIFO address) into out, which is 16-byte aligned.
        .globl  gs_read_fifo
        .type   gs_read_fifo, @function
gs_read_fifo:
        lui     $t0, 0x1000
        ori     $t0, $t0, 0x5000
1:      lq      $t1, 0($t0)
        addiu   $a1, $a1, -1
        sq      $t1, 0($a0)
        bgtz    $a1, 1b
        addiu   $a0, $a0, 16
        jr      $ra
        nop
        .size   gs_read_fifo, . - gs_read_fifo
