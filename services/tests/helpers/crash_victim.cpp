// A program that arms the crash-report upload and then dies by SIGSEGV:
//   crash_victim VELMORA SERVER
// The crash files land in the current directory, whose crash run uploads
// them through VELMORA to SERVER.
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "tovu-rpt/crash.h"
#include "services/error_reporting.h"

volatile uintptr_t g_bad_address = 16;

extern "C" __attribute__((noinline, no_sanitize("address", "thread", "undefined"))) void crash_here() {
    *reinterpret_cast<volatile int*>(g_bad_address) = 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: crash_victim VELMORA SERVER\n");
        return 2;
    }
    tovu::enable_debug_dump();
    // An absolute folder, as the application's instance folder is: the
    // upload run starts in its own folder.
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 2;
    tovu::error_reporting_watch(argv[1], "", argv[2], "force=direct", "", "victim.1/x", cwd,
                                "dmp#out#txt#minicrash#crash");
    printf("armed\n");
    fflush(stdout);
    crash_here();
    return 0;
}
