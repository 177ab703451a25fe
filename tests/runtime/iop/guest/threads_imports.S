/* The thread library fixture's imports. */
#include "cmake/guest/irx.h"

    IRX_IMPORTS thbase
    IRX_IMPORT CreateThread, 4
    IRX_IMPORT StartThread, 6
    IRX_IMPORT DelayThread, 33
    IRX_IMPORT SetAlarm, 35
    IRX_IMPORTS_END

    IRX_IMPORTS thsemap
    IRX_IMPORT CreateSema, 4
    IRX_IMPORT SignalSema, 6
    IRX_IMPORT WaitSema, 8
    IRX_IMPORTS_END

    IRX_IMPORTS thevent
    IRX_IMPORT CreateEventFlag, 4
    IRX_IMPORT SetEventFlag, 6
    IRX_IMPORT WaitEventFlag, 10
    IRX_IMPORTS_END
