/*
 * Carries out actions that are requested by name with JSON arguments. program_action answers at
 * once through its out element, while program_action_ex handles run_external, whose answer arrives
 * later through a future. Both return false for a name they do not handle, so that a caller can
 * try elsewhere, and throw when a required argument is missing. Longer work is handed to other
 * threads.
 */
#include "qml_velmora/program_actions.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "tovu-rpt/cmdline.h"
#include "common/plugin_client.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/exception.h"
#include "services/external_program.h"
#include "qml_velmora/gui_executor.h"
#include "tovu-rpt/log.h"
#include "services/program_update.h"
#include "qml_velmora/qml_types.h"

namespace velmora_qml {

namespace {

const tovu::errlog g_log("gui_actions");

vorqjson::element number(long long value) { return vorqjson::elementencode(value).value; }

std::string text_of(const vorqjson::element& args, const char* key) {
    return args.c_get_value_auto(key, nullptr, std::string());
}

// Accepts a list of strings or one command line. A list is taken as it is, so ["a b"] stays a
// single argument; a string is split by the parser. Other input gives no arguments.
std::vector<std::string> arguments_of(const vorqjson::element& cmdline) {
    std::vector<std::string> args;
    if (vorqjson::simplify(&cmdline, args)) return args;
    // A failed conversion may have left some entries behind.
    args.clear();
    std::string line;
    if (vorqjson::simplify(&cmdline, line)) tovu::parse_cmdline(line, args, false);
    return args;
}

// Only "true", "1" and the number 1 count as set; "yes", 2 or a missing value do not.
bool flag_of(const vorqjson::element& args) {
    std::string text;
    if (vorqjson::simplify(&args, text)) return text == "true" || text == "1";
    long long n = 0;
    return vorqjson::simplify(&args, n) && n == 1;
}

#ifdef VELMORA_BUILD_TEST
// The volatile frame and the addition after the call keep the compiler from turning the recursion
// into a loop, so each level really uses over 4096 bytes of stack.
int deeper(int n) {
    volatile char frame[4096];
    frame[0] = char(n);
    return deeper(n + 1) + frame[0];
}
#endif

// The crash handler's and the watchdog's test hook; a product build only
// logs the request.
void crash(const std::string& kind) {
#ifdef VELMORA_BUILD_TEST
    g_log.fmt_verbose("crash: %1%", kind);
    // The process may not survive the next lines, so the entry has to be written out first.
    tovu::errlog::wait_for_flush();
    if (kind == "stack") {
        deeper(0);
    } else if (kind == "div") {
        volatile int zero = 0;
        volatile int value = 1 / zero;
        (void)value;
    } else if (kind == "null" || kind == "random") {
        volatile int* p = kind == "null" ? nullptr : reinterpret_cast<int*>(uintptr_t(0x10));
        *p = 1;
    } else if (kind == "exc") {
        throw std::runtime_error("crash");
    } else if (kind == "sig") {
        raise(SIGSEGV);
    } else if (kind == "freeze") {
        for (;;) pause();
    }
#else
    g_log.fmt_verbose("crash: %1% ignored", kind);
#endif
}

}  // namespace

bool program_action_ex(const std::string& name, const vorqjson::element& args, tovu::fut<vorqjson::element>& out) {
    if (name != "run_external") return false;
    const std::string grid = text_of(args, "grid_conf");
    if (grid.empty()) throw tovu::exception("no grid specified");
    const std::string program = text_of(args, "program");
    if (program.empty()) throw tovu::exception("no program specified");
    const vorqjson::element* cmdline = args.c_get("cmdline");
    if (!cmdline) throw tovu::exception("no cmdline specified");
    // No shell ever reads these: they are the program's arguments as given.
    const std::vector<std::string> arguments = arguments_of(*cmdline);
    // The converter runs on the GUI executor once the start is known and turns the result into 1
    // or 0. The caller's thread does not wait.
    out = tovu::pcall_(qt_gui_executor(false), [](bool started) { return number(started ? 1 : 0); },
                       velmora::run_external(grid, program, arguments, true));
    return true;
}

bool program_action(const std::string& name, const vorqjson::element& args, vorqjson::element& out) {
    if (name == "upgrade_check") {
        velmora::check_for_upgrades(std::string(), false, velmora::upgrade_off);
    } else if (name == "periodical_upgrade_check") {
        long long setting = velmora::upgrade_off;
        // Anything unreadable or outside the range from daily to off counts as off, so the cast
        // below gets a value within the enum.
        if (!vorqjson::simplify(&args, setting) || setting < velmora::upgrade_daily || setting > velmora::upgrade_off)
            setting = velmora::upgrade_off;
        velmora::check_for_upgrades(std::string(), true, velmora::periodical_upgrade_status(setting));
    } else if (name == "upgrade") {
        const bool full = flag_of(args);
        // Runs on the pool, so the 0 returned below means that the upgrade was handed over, not
        // that it succeeded.
        tovu::pcall_(tovu::scheduler_pool(), [full] { velmora::upgrade(full); });
    } else if (name == "run_ostrevo") {
        const std::string grid = text_of(args, "grid_conf");
        if (grid.empty()) throw tovu::exception("no grid specified");
        const std::string link = text_of(args, "link");
        if (link.empty()) throw tovu::exception("no link specified");
        // The result is not looked at; a caller that needs it uses run_external through
        // program_action_ex.
        velmora::run_external(grid, link);
    } else if (name == "crash") {
        std::string kind;
        vorqjson::simplify(&args, kind);
        crash(kind);
        // Leaves an empty element, where the other actions answer 0.
        out = vorqjson::element();
        return true;
    } else {
        return false;
    }
    out = number(0);
    return true;
}

}  // namespace velmora_qml
