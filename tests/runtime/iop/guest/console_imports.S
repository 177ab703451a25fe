/* The console fixture's imports. */
#include "cmake/guest/irx.h"

    IRX_IMPORTS sysmem
    IRX_IMPORT Kprintf, 14
    IRX_IMPORTS_END

    IRX_IMPORTS thbase
    IRX_IMPORT CreateThread, 4
    IRX_IMPORT StartThread, 6
    IRX_IMPORTS_END

    IRX_IMPORTS stdio
    IRX_IMPORT printf, 4
    IRX_IMPORT putchar, 6
    IRX_IMPORTS_END

    IRX_IMPORTS vblank
    IRX_IMPORT WaitVblankStart, 4
    IRX_IMPORT RegisterVblankHandler, 8
    IRX_IMPORTS_END
