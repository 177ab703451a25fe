# The IOP benchmark's entry: the first word of the binary, so that the loader needs no symbols.
# bench_run(seed in a0, rounds in a1) returns to the caller's ra.
        .set    noreorder
        .section .text.start, "ax"
        .globl  iop_entry
iop_entry:
        j       bench_run
        nop
