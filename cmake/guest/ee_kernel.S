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

        call    SetGsCrt, 0x02
        call    Exit, 0x04
        call    AddIntcHandler, 0x10
        call    AddDmacHandler, 0x12
        call    EnableIntc, 0x14
        call    DisableIntc, 0x15
        call    EnableDmac, 0x16
        call    CreateThread, 0x20
        call    StartThread, 0x22
        call    ExitThread, 0x23
        call    GetThreadId, 0x2F
        call    CreateSema, 0x40
        call    SignalSema, 0x42
        call    iSignalSema, -0x43
        call    WaitSema, 0x44
        call    PollSema, 0x45
        call    GsPutIMR, 0x71
        call    SifSetDma, 0x77
        call    iSifSetDChain, -0x78
