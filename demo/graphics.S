# A 64-bit store for the GS privileged registers, whose upper halves C built for the 32-bit ABI
# cannot write (a 32-bit store to a GS register clears its upper half).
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
