/* The saved-state fixture's imports. */
#include "cmake/guest/irx.h"

    IRX_IMPORTS thbase
    IRX_IMPORT CreateThread, 4
    IRX_IMPORT StartThread, 6
    IRX_IMPORT GetThreadId, 20
    IRX_IMPORT SleepThread, 24
    IRX_IMPORTS_END

    IRX_IMPORTS thsemap
    IRX_IMPORT CreateSema, 4
    IRX_IMPORT WaitSema, 8
    IRX_IMPORTS_END

    IRX_IMPORTS thmsgbx
    IRX_IMPORT CreateMbx, 4
    IRX_IMPORT ReceiveMbx, 8
    IRX_IMPORTS_END

    IRX_IMPORTS sifcmd
    IRX_IMPORT sceSifInitRpc, 14
    IRX_IMPORT sceSifRegisterRpc, 17
    IRX_IMPORT sceSifSetRpcQueue, 19
    IRX_IMPORT sceSifGetNextRequest, 20
    IRX_IMPORT sceSifExecRequest, 21
    IRX_IMPORTS_END
