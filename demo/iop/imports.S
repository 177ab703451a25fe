/* The demo module's imports. */
#include "cmake/guest/irx.h"

    IRX_IMPORTS stdio
    IRX_IMPORT printf, 4
    IRX_IMPORTS_END
