/* The demo module's pad and card driver: its imports. */
#include "cmake/guest/irx.h"

    IRX_IMPORTS thbase
    IRX_IMPORT CreateThread, 4
    IRX_IMPORT StartThread, 6
    IRX_IMPORT GetThreadId, 20
    IRX_IMPORTS_END

    IRX_IMPORTS sifcmd
    IRX_IMPORT sceSifInitRpc, 14
    IRX_IMPORT sceSifRegisterRpc, 17
    IRX_IMPORT sceSifSetRpcQueue, 19
    IRX_IMPORT sceSifRpcLoop, 22
    IRX_IMPORTS_END
