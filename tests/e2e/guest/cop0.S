# The COP0 operations and CACHE run through translated code. Values come in a0 and a1; results go
# out in v0 and v1; the test reads and sets the COP0 words around the calls.
#include "func.inc"

# PRId, before and after a write to it.
func prid
        mfc0    $v0, $15
        mtc0    $a0, $15
        jr      $ra
        mfc0    $v1, $15

# A plain register written and read back (EPC, 14), and Status (12).
func epc_round
        mtc0    $a0, $14
        jr      $ra
        mfc0    $v0, $14
func status_round
        mtc0    $a0, $12
        jr      $ra
        mfc0    $v0, $12

# Count twice with no charge between: the same value.
func count_pair
        mfc0    $v0, $9
        nop
        nop
        mfc0    $v1, $9
        jr      $ra
        nop

# Count around a loop of a0 turns of two instructions: v1 - v0 is the cycles charged between.
func count_loop
        mfc0    $v0, $9
1:      addiu   $a0, $a0, -1
        bnez    $a0, 1b
        nop
        mfc0    $v1, $9
        jr      $ra
        nop

# DI then EI, with Status read after each; the code after them runs on.
func di_ei
        di
        mfc0    $v0, $12
        ei
        mfc0    $v1, $12
        jr      $ra
        li      $a2, 7

# ERET to EPC (a0) or ErrorEPC (a1), which of them by Status as the test sets it. The landings
# return to the caller with their mark in v0.
func eret_to
        mtc0    $a0, $14
        mtc0    $a1, $30
        eret
func landing_epc
        jr      $ra
        li      $v0, 0xE
func landing_error_epc
        jr      $ra
        li      $v0, 0x1E

# The performance counters: PCCR = a0 (MTPS), both counters cleared (MTPC), eight instructions,
# then both read (MFPC) into v0 and v1, and PCCR read back (MFPS) into a2.
func perf_run
        mtps    $a0, 0
        mtpc    $zero, 0
        mtpc    $zero, 1
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        mfpc    $v0, 0
        mfpc    $v1, 1
        jr      $ra
        mfps    $a2, 0

# A TLB write stops the run: v0 is 1 when it does, 2 if the code after it ran.
func tlb_stop
        li      $v0, 1
        tlbwi
        li      $v0, 2
        jr      $ra
        nop

# CACHE does nothing at all.
func cache_op
        li      $v0, 5
        cache   0x18, 0($a0)
        jr      $ra
        addiu   $v0, $v0, 2
