/* The starter fixture's imports. */
#include "cmake/guest/irx.h"

    IRX_IMPORTS thbase
    IRX_IMPORT DelayThread, 33
    IRX_IMPORT GetSystemTimeLow, 43
    IRX_IMPORTS_END
