/* The C fixture's imports: the test registers the library "kfixture" as built-in functions. */
#include "cmake/guest/irx.h"

    IRX_IMPORTS kfixture
    IRX_IMPORT fixture_report, 4
    IRX_IMPORTS_END
