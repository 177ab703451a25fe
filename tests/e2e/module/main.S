# The main program of the module test, linked on its own at 0x00100000 (main.ld): the function
# that the SNR2 module and the captured window call, a call into the window, and a function that
# carries a probe at 0x00100004.
        .set    noreorder
        .text

# probed(a0, a1) = a0 - a1; its second instruction carries a probe.
        .globl  probed
        .type   probed, @function
probed:
        nop
        .globl  probed_at
probed_at:
        jr      $ra
        subu    $v0, $a0, $a1

# host_scale(x) = 3 x + 1: the module reaches it through its import table.
        .globl  host_scale
        .type   host_scale, @function
host_scale:
        sll     $v0, $a0, 1
        addu    $v0, $v0, $a0
        jr      $ra
        addiu   $v0, $v0, 1

# call_window(n): the main program calls into the overlay at its fixed address.
        .globl  call_window
        .type   call_window, @function
call_window:
        addiu   $sp, $sp, -16
        sw      $ra, 12($sp)
        jal     0x00A00000
        nop
        lw      $ra, 12($sp)
        jr      $ra
        addiu   $sp, $sp, 16
