// Builds the start-up configuration the way the application does and prints
// the configuration tree as JSON (secrets as "***"), or one setting:
//   vconfig [--conf FILE] [--static DIR] [--instant] [-- ARGS...]
//   vconfig [...] settings get KEY [-- ARGS...]
// --conf names "configuration.ini"; --static the folder of "branch.txt",
// "custom_cmdline.txt" and "custom_cmdline_desk.txt"; --instant reads
// "cmdline.txt" beside the configuration file first. "settings get" prints
// the value and the origin it came from: -1 the schema's default, 0 built
// in, 1 configuration.ini, 2 the grid's user settings, 3 the grid's session
// settings, 4 the system-wide store, 5 the user's store, 6 the command line,
// 7 the running session, 8 the session's features.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/config_init.h"
#include "common/configuration.h"
#include "common/host_startup.h"
#include "common/settings.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/init.h"

namespace {

const char k_usage[] =
    "usage: vconfig [--conf FILE] [--static DIR] [--instant] [settings get KEY] [-- ARGS...]\n"
    "\n"
    "Runs the start-up configuration as the application does and prints the tree as JSON\n"
    "(secrets as ***), or with settings get KEY one setting as \"VALUE origin=N\".\n"
    "\n"
    "  --conf FILE    the configuration.ini\n"
    "  --static DIR   the folder of branch.txt, custom_cmdline.txt and custom_cmdline_desk.txt\n"
    "  --instant      read cmdline.txt beside the configuration file first\n"
    "  -- ARGS        the application's command line\n"
    "A --conf file or --static folder that is not there is an error.\n"
    "\n"
    "N says where the value came from (a higher one wins): -1 the schema's default, 0 built in,\n"
    "1 configuration.ini, 2 the grid's user settings, 3 the grid's session settings, 4 the\n"
    "system-wide store, 5 the user's store, 6 the command line, 7 the running session, 8 the\n"
    "session's features.\n";

int usage_error(const std::string& what) {
    fprintf(stderr, "vconfig: %s (see --help)\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string conf, static_dir, get_key;
    bool instant = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            args.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--help" || a == "-h") {
            fputs(k_usage, stdout);
            return 0;
        } else if (a == "--conf" || a == "--static") {
            if (i + 1 >= argc || !*argv[i + 1])
                return usage_error(a + " needs a value");
            (a == "--conf" ? conf : static_dir) = argv[++i];
        } else if (a == "--instant") {
            instant = true;
        } else if (a == "settings") {
            if (i + 2 >= argc || std::strcmp(argv[i + 1], "get") != 0)
                return usage_error("settings takes get KEY");
            get_key = argv[i + 2];
            i += 2;
        } else {
            return usage_error("unknown option " + a);
        }
    }
    // A file or folder that was named must be there: without it the tree
    // would silently be the defaults.
    struct stat st;
    errno = 0;
    if (!conf.empty() && (stat(conf.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fprintf(stderr, "vconfig: cannot read %s: %s\n", conf.c_str(),
                errno ? strerror(errno) : "not a file");
        return 1;
    }
    errno = 0;
    if (!static_dir.empty() && (stat(static_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        fprintf(stderr, "vconfig: cannot read %s: %s\n", static_dir.c_str(),
                errno ? strerror(errno) : "not a folder");
        return 1;
    }
    try {
        static tovu::init framework(nullptr);
        velmora::configuration_ptr config = velmora::configuration_simple("config");
        velmora::configuration_init start(config);
        velmora::startup_configuration(start, conf, static_dir, instant, args);
        velmora::configuration_ptr root = velmora::configuration_simple("");
        velmora::settings::startup(root);
        velmora::register_builtin_packets();
        if (!get_key.empty()) {
            velmora::settings s("");
            s.paths_load();
            std::string value;
            plugin_abi::settings_origin origin = plugin_abi::DefaultValue;
            if (!s.get(get_key, value, origin)) {
                fprintf(stderr, "no value for %s\n", get_key.c_str());
                return 1;
            }
            printf("%s origin=%d\n", value.c_str(), static_cast<int>(origin));
            return 0;
        }
        vorqjson::element tree;
        root->get_element("", tree);
        printf("%s\n", velmora::redact_secrets(tree).to_javascript().c_str());
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "vconfig: %s\n", e.what());
        return 1;
    }
}
