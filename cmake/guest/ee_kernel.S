# The EE kernel's services as the guest programs' libraries call them: the call number in v1, the
# arguments in a0-a3, SYSCALL, the result in v0. The interrupt-context forms ("i" names) use the
# negative numbers. One set for every program: the print library's and the demo's.
        .set    noreorder
        .text

        .macro  call name, number
        .globl  \name
        .type   \name, @function
\name:
        li      $v1, \number
        syscall
        jr      $ra
        nop
        .size   \name, . - \name
        .endm

        call    AddDmacHandler, 0x12
        call    EnableDmac, 0x16
        call    CreateSema, 0x40
        call    iSignalSema, -0x43
        call    WaitSema, 0x44
        call    SifSetDma, 0x77
        call    iSifSetDChain, -0x78
