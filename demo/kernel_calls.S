# The EE kernel's services that the demo calls, as the console's own library reaches them: the call
# number in v1, the arguments in a0-a3, SYSCALL, the result in v0. The interrupt-context forms
# ("i" names) use the negative numbers. CreateSema, WaitSema and iSignalSema come with the guest
# programs' print library (cmake/guest/ee_kernel.S), as one set with its own.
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
        call    EnableIntc, 0x14
        call    DisableIntc, 0x15
        call    CreateThread, 0x20
        call    StartThread, 0x22
        call    ExitThread, 0x23
        call    GetThreadId, 0x2F
        call    SignalSema, 0x42
        call    PollSema, 0x45
        call    GsPutIMR, 0x71
