// Builds the start-up configuration the way the application does and prints
// the configuration tree as JSON (secrets as "***"), or one setting:
//   vconfig [--conf FILE] [--static DIR] [--instant] [-- ARGS...]
//   vconfig [...] settings get KEY [-- ARGS...]
// --conf names "configuration.ini"; --static the folder of "branch.txt",
// "custom_cmdline.txt" and "custom_cmdline_desk.txt"; --instant reads
// "cmdline.txt" beside the configuration file first.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/config_init.h"
#include "common/configuration.h"
#include "common/host_startup.h"
#include "common/settings.h"
#include "files.h"
#include "init.h"

int main(int argc, char** argv) {
    std::string conf, static_dir, get_key;
    bool instant = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            args.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--conf" && i + 1 < argc) {
            conf = argv[++i];
        } else if (a == "--static" && i + 1 < argc) {
            static_dir = argv[++i];
        } else if (a == "--instant") {
            instant = true;
        } else if (a == "settings" && i + 2 < argc && std::strcmp(argv[i + 1], "get") == 0) {
            get_key = argv[i + 2];
            i += 2;
        } else {
            fprintf(stderr, "usage: vconfig [--conf FILE] [--static DIR] [--instant] "
                            "[settings get KEY] [-- ARGS...]\n");
            return 2;
        }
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
