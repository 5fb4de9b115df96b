// A sandbox system root for the helper: launchctl (the stand-in), a console
// of root's, the system version, an installed application, and the helper
// program copied in, so its log stays inside the root.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

namespace helper_test {

namespace fs = std::filesystem;

class sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        // Owners, modes and the other users' refusals need root.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        fs::create_directories(dir / "root/bin");
        fs::create_directories(dir / "root/dev");
        fs::create_directories(dir / "root/etc");
        fs::create_directories(dir / "root/var/run");
        fs::create_symlink(std::string(VELMORA_BINARY_DIR) + "/tools/launchctl", fs::path(dir / "root/bin/launchctl"));
        velmora_test::write_file(dir / "root/dev/console", "");
        version("10.11");
    }

    void version(const std::string& v) { velmora_test::write_file(dir / "root/etc/os-release", "VERSION_ID=\"" + v + "\"\n"); }

    std::string root(const std::string& path) const { return dir / ("root" + path); }

    // The application bundle an installed program or an instant one runs.
    std::string application(const std::string& bundle = "/Applications/Velmora.app") {
        fs::create_directories(root(bundle + "/Contents/MacOS"));
        fs::create_directories(root(bundle + "/Contents/Resources/qml"));
        velmora_test::write_file(root(bundle + "/Contents/MacOS/velmora"), "#!/bin/sh\n");
        chmod(root(bundle + "/Contents/MacOS/velmora").c_str(), 0755);
        velmora_test::write_file(root(bundle + "/Contents/Resources/qml/main.qml"), "Item {}\n");
        return root(bundle);
    }

    // A copy of the helper program, run from folder (inside the root).
    std::string helper(const std::string& folder = "/usr/libexec") {
        fs::create_directories(root(folder));
        const std::string to = root(folder + "/VelmoraHelper");
        fs::copy_file(std::string(VELMORA_BINARY_DIR) + "/helper_bin/VelmoraHelper", to,
                      fs::copy_options::overwrite_existing);
        return to;
    }

    // launchctl's runs so far, each line's arguments.
    std::vector<std::vector<std::string>> launchctl_runs() {
        std::vector<std::vector<std::string>> out;
        for (const std::string& line : velmora_test::split_lines(velmora_test::read_file(root("/var/log/velmora/launchctl.log")))) {
            std::vector<std::string> words;
            size_t from = 0;
            for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
                words.push_back(line.substr(from, tab - from));
            words.push_back(line.substr(from));
            out.push_back(words);
        }
        return out;
    }

    // What python's plistlib reads of a job file: its keys in order, then
    // each key's value as JSON, one line each.
    std::vector<std::string> plist(const std::string& path) {
        const std::string script =
            "import json,plistlib,sys\n"
            "d=plistlib.load(open(sys.argv[1],'rb'),dict_type=dict)\n"
            "print(json.dumps(list(d)))\n"
            "[print(k+'='+json.dumps(v)) for k,v in d.items()]\n";
        int status = 0;
        const std::string out =
            velmora_test::run("/usr/bin/python3 -c " + velmora_test::quote(script) + " " + velmora_test::quote(path), &status);
        EXPECT_EQ(status, 0) << path;
        return velmora_test::split_lines(out);
    }

    velmora_test::temp_dir dir;
    velmora_test::scoped_env sysroot{"VELMORA_SYSROOT", (dir / "root").c_str()};
};

}  // namespace helper_test
