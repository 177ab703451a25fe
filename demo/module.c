/* The demo's IOP module: when the demo runs from its disc, FILEIO's getstat finds DEMO.IRX there and
   LOADFILE loads and starts it on the IOP; the module prints its greeting through the IOP's printf
   and its start answers DEMO_MODULE_RESULT, which LOADFILE hands back with the module's id. Run
   from the bare ELF, there is no disc and the check is skipped. */
#include <stdint.h>

#include "demo.h"
#include "ee_print.h"

#define FILEIO_GETSTAT 12
#define LOADFILE_LOAD 0

/* LOADFILE's request to load a module from a file: the argument length, the path from +8 and the
   argument text from +260. */
struct LoadRequest {
    uint32_t argument_length;
    uint32_t unused;
    char path[252];
    char arguments[252];
};

static void copy_text(char *out, const char *text, unsigned size) {
    unsigned n = 0;
    for (; text[n] != 0 && n + 1 < size; ++n) out[n] = text[n];
    out[n] = 0;
}

static unsigned text_length(const char *text) {
    unsigned n = 0;
    while (text[n] != 0) ++n;
    return n;
}

/* Whether FILEIO finds the module's file (getstat answers 0). */
static int module_on_disc(void) {
    static struct SifClient fileio;
    if (fileio.server == 0 && sif_bind(&fileio, SIF_FILEIO) != 0) return 0;
    /* The status record's address, then the path. */
    static uint32_t request[64] __attribute__((aligned(16)));
    static uint32_t record[10] __attribute__((aligned(16)));
    static int32_t result[4] __attribute__((aligned(16)));
    request[0] = (uint32_t)(uintptr_t)record;
    copy_text((char *)&request[1], DEMO_MODULE_PATH, sizeof request - 4);
    result[0] = -1;
    sif_call(&fileio, FILEIO_GETSTAT, request, 4 + text_length(DEMO_MODULE_PATH) + 1, result, 4);
    return result[0] == 0;
}

int g_module_loaded;

void run_module_check(void) {
    if (!module_on_disc()) {
        check_skipped(CHECK_MODULE, "no disc");
        return;
    }
    static struct SifClient loadfile;
    static struct LoadRequest request __attribute__((aligned(16)));
    static int32_t reply[4] __attribute__((aligned(16)));
    reply[0] = reply[1] = -1;
    int32_t id = -1;
    if (sif_bind(&loadfile, SIF_LOADFILE) == 0) {
        request.argument_length = 0;
        copy_text(request.path, DEMO_MODULE_PATH, sizeof request.path);
        sif_call(&loadfile, LOADFILE_LOAD, &request, sizeof request, reply, 8);
        id = reply[0];
    }
    g_module_loaded = id > 0;
    /* A failed load shows its error code as what came back. */
    check_word(CHECK_MODULE, id > 0 ? (uint32_t)reply[1] : (uint32_t)id, DEMO_MODULE_RESULT);
}
