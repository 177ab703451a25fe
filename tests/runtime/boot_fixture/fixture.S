# A program whose sections land in every place the loader serves: code and data in EE RAM, a
# zero-filled tail (.bss) behind the data, and initialised and zero-filled scratchpad data.
        .set    noreorder
        .text
        .globl  _start
_start:
        lui     $t0, %hi(table)
        jr      $ra
        lw      $v0, %lo(table)($t0)

        .data
        .globl  table
table:
        .word   0x11111111, 0x22222222, 0x33333333, 0x44444444
        .ascii  "data that the loader copies"
        .balign 4
        .word   0xDEADBEEF

        .bss
        .globl  zeroed
zeroed:
        .space  0x1234

        .section .spad, "aw"
        .globl  spad_data
spad_data:
        .word   0x55555555, 0x66666666
        .ascii  "scratchpad"

        .section .spadbss, "aw", @nobits
        .globl  spad_zeroed
spad_zeroed:
        .space  0x200
