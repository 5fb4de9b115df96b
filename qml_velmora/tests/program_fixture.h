// The laid-out velmora program run from a copy of its bundle (the program
// logs beside itself) with a private store, on a display of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/desktop/tests/xvfb_support.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/tests/test_support.h"

namespace program_test {

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

struct program {
    at_test::private_store store;
    velmora_test::temp_dir dir{"velmora_app"};
    desktop_test::xvfb x;
    std::string bundle = dir / "Velmora.app";

    // screen: the display's size, as Xvfb takes it.
    explicit program(const std::string& screen = "1024x768x24") : x(screen) {
        int status = 0;
        // The program itself is a second name of the built file where the
        // folders allow it (tests run many copies at once, each ~130 MB under
        // the sanitizers); the resources are copies, which tests edit.
        const std::string from = VELMORA_APP_BUNDLE;
        velmora_test::run("mkdir -p " + quote(bundle + "/Contents/MacOS") + " && cp -r " +
                              quote(from + "/Contents/Resources") + " " + quote(bundle + "/Contents/") + " && { ln " +
                              quote(from + "/Contents/MacOS/velmora") + " " + quote(executable()) +
                              " 2>/dev/null || cp " + quote(from + "/Contents/MacOS/velmora") + " " +
                              quote(executable()) + "; }",
                          &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(x.up());
    }
    std::string executable() const { return bundle + "/Contents/MacOS/velmora"; }
    std::string trace() const { return velmora_test::read_file(bundle + "/Contents/MacOS/trace.out"); }
    std::unique_ptr<velmora_test::child> start(const std::vector<std::string>& args = {},
                                               const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> argv{executable()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = x.env();
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return std::make_unique<velmora_test::child>(argv, velmora_test::child::options{false, false, env});
    }
    // Id of the shown window of that exact title, 0 while there is none.
    unsigned long window(const std::string& title) const {
        std::istringstream ids(x.output("xdotool search --onlyvisible --name " + quote(title) + " 2>/dev/null"));
        for (std::string id; ids >> id;) {
            std::string name = x.output("xdotool getwindowname " + id);
            while (!name.empty() && name.back() == '\n') name.pop_back();
            if (name == title) return std::stoul(id);
        }
        return 0;
    }
    bool appears(const std::string& title) const {
        return desktop_test::eventually([&] { return window(title) != 0; }, 60000);
    }
};

}  // namespace program_test
