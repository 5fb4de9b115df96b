// The installation steps of the program, run as a process from test
// install layouts: the instant program's "--setup-silent" runs our install.pl
// through perl with the installer arguments and returns its code; an
// installed program's "--setup-upgrade" installs a language pack and
// plug-ins, and "--setup-done" registers the URL scheme with xdg-mime.
#include <gtest/gtest.h>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::quote;

int sh(const std::string& command, std::string* out = nullptr) {
    int status = -1;
    const std::string text = velmora_test::run(command, &status);
    if (out)
        *out = text;
    return status;
}

// <root>/Velmora.app/Contents with the program, install.pl and the bundle's
// files; contents false leaves the bundle's marker files out.
std::string make_layout(const std::string& root, bool bundle = true) {
    const std::string contents = root + "/Velmora.app/Contents";
    EXPECT_EQ(sh("mkdir -p " + quote(contents + "/MacOS") + " " + quote(contents + "/Resources/conf_static") + " " +
                 quote(contents + "/Resources/translations") + " " + quote(contents + "/Resources/plugins") +
                 " && cp " + quote(VELMORA_PATH) + " " + quote(contents + "/MacOS/velmora")),
              0);
    if (bundle) {
        velmora_test::write_file(contents + "/PkgInfo", "APPL????");
        velmora_test::write_file(contents + "/Info.plist", "<plist/>");
    }
    velmora_test::write_file(contents + "/MacOS/install.pl",
                             "open(my $f, '>', $ENV{'INSTALL_ARGS'}) or die; print $f join(\"\\n\", @ARGV), \"\\n\";"
                             " close $f; exit 7;\n");
    // A bundle that keeps the default scheme brands nothing.
    velmora_test::write_file(contents + "/Resources/conf_static/installer.txt",
                             "AppName=Acme Support&DefaultDirName=/opt/acme\n");
    return contents;
}

struct setup_fixture {
    at_test::private_store store;
    velmora_test::temp_dir dir{"setup"};
    velmora_test::scoped_env config{"XDG_CONFIG_HOME", (store.dir / "config").c_str()};
    // Runs the program with the arguments; its exit status.
    int run(const std::string& program, const std::string& args) {
        return sh("INSTALL_ARGS=" + quote(dir / "args") + " " + quote(program) + " " + args + " >/dev/null 2>&1");
    }
};

TEST(Setup, InstantSetupRunsTheInstallerThroughPerl) {
    setup_fixture f;
    const std::string contents = make_layout(f.dir / "unpacked");
    const std::string program = contents + "/MacOS/velmora";
    const struct {
        const char* step;
        const char* args;
    } cases[] = {
        {"--setup-silent", "/NOEXEC\n/VERYSILENT\n/SUPPRESSMSGBOXES\n"},
        {"/VERYSILENT", "/NOEXEC\n/VERYSILENT\n/SUPPRESSMSGBOXES\n"},
        {"--setup-silent-and-open", "/VERYSILENT\n/SUPPRESSMSGBOXES\n"},
        {"--setup-and-exit", "/NOEXEC\n"},
        {"--setup", "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.run(program, c.step), 7) << c.step;
        EXPECT_EQ(velmora_test::read_file(f.dir / "args"), c.args) << c.step;
    }
    // A branded bundle (a scheme of its own) hands its identity over as one
    // argument, ahead of the step's own.
    velmora_test::write_file(contents + "/Resources/conf_static/schema.txt", "AcmeSupport\n");
    EXPECT_EQ(f.run(program, "--setup-silent"), 7);
    EXPECT_EQ(velmora_test::read_file(f.dir / "args"),
              "/Branding=AppName=Acme+Support&DefaultDirName=%2fopt%2facme&Schema=acmesupport\n"
              "/NOEXEC\n/VERYSILENT\n/SUPPRESSMSGBOXES\n");
    std::remove((contents + "/Resources/conf_static/schema.txt").c_str());
    const std::string log = velmora_test::read_file(contents + "/MacOS/trace.out");
    EXPECT_NE(log.find("check_setup: done: 7"), std::string::npos) << log;
    EXPECT_NE(log.find("check_setup: two_levels_up: " + f.dir / "unpacked/Velmora.app"), std::string::npos);

    // A copy outside a bundle is no valid app: it ends at once.
    const std::string loose = make_layout(f.dir / "loose", false) + "/MacOS";
    std::remove((f.dir / "args").c_str());
    EXPECT_NE(f.run(loose + "/velmora", "--setup-silent"), 0);
    EXPECT_FALSE(velmora_test::exists(f.dir / "args"));
    EXPECT_NE(velmora_test::read_file(loose + "/trace.out").find("check_setup: not valid app"), std::string::npos);
}

TEST(Setup, InstalledProgramTakesTheUpdateAndRegistersItsScheme) {
    setup_fixture f;
    velmora_test::scoped_env root("VELMORA_SYSROOT", (f.dir / "root").c_str());
    const std::string contents = make_layout(f.dir / "root/Applications");
    const std::string program = contents + "/MacOS/velmora";
    // The installation step recorded it: this copy is the installed program.
    const std::string key_file = xstd::get_config_dir_ex(xstd::storage_system, "velmora::Gui");
    ASSERT_EQ(sh("mkdir -p " + quote(key_file.substr(0, key_file.rfind('/')))), 0);
    ASSERT_TRUE(xstd::set_config_string_ex(xstd::storage_system, "velmora::Gui", program));
    // The update folder: a language pack written by Python and a signed
    // plug-in package.
    const std::string update = f.dir / "update";
    ASSERT_EQ(sh("mkdir -p " + quote(update) + " " + quote(f.dir / "files") + " && echo lib > " +
                 quote(f.dir / "files/libecho.so") + " && cd " +
                 quote(std::string(VELMORA_SOURCE_DIR) + "/relay") +
                 " && python3 -c \"import sys; from vrelay.langpack import write_pack; "
                 "sys.stdout.buffer.write(write_pack('seq-new', {'html': {'upgrade': {'Finished': {'de': 'Fertig'}}}}))\" > " +
                 quote(update + "/translations")),
              0);
    ASSERT_EQ(sh(std::string(VELMORA_SOURCE_DIR) + "/common/tests/make_plugin.sh " + quote(update + "/echo.plugin") +
                 " " + quote(std::string(VELMORA_BINARY_DIR) + "/keys/development.pem") + " " + quote(f.dir / "files") +
                 " echo name=echo version=1.0.0 platform=mac lib=.so signature_key=development"),
              0);
    EXPECT_EQ(f.run(program, "--setup-upgrade " + quote(update)), 0);
    EXPECT_TRUE(velmora_test::read_file(contents + "/Resources/translations/translations") ==
                velmora_test::read_file(update + "/translations"));
    EXPECT_TRUE(velmora_test::exists(contents + "/Resources/plugins/echo.plugin"));
    EXPECT_TRUE(velmora_test::exists(contents + "/Resources/plugins/plugins.map"));

    // A pack that does not read is not installed.
    velmora_test::write_file(update + "/translations", "broken");
    EXPECT_EQ(f.run(program, "--setup-upgrade " + quote(update)), 0);
    EXPECT_NE(velmora_test::read_file(contents + "/Resources/translations/translations"), "broken");

    EXPECT_EQ(f.run(program, "--setup-done"), 0);
    std::string handler;
    EXPECT_EQ(sh("xdg-mime query default x-scheme-handler/velmora", &handler), 0);
    EXPECT_EQ(handler, "velmora-velmora.desktop\n");
    const std::string entry =
        velmora_test::read_file(f.store.dir / "data/applications/velmora-velmora.desktop");
    EXPECT_NE(entry.find("Exec=\"" + program + "\" %u"), std::string::npos) << entry;
}

TEST(Setup, SetupDoneStoresTheProgramInAFreshSystemRootOrFailsLoudly) {
    setup_fixture f;
    velmora_test::scoped_env root("VELMORA_SYSROOT", (f.dir / "root").c_str());
    const std::string program = make_layout(f.dir / "root/Applications") + "/MacOS/velmora";
    // The system root has no "etc" yet.
    ASSERT_FALSE(velmora_test::exists(f.dir / "root/etc"));
    std::string out;
    EXPECT_EQ(sh(quote(program) + " --setup-done 2>&1", &out), 0) << out;
    EXPECT_EQ(velmora_test::read_file(xstd::get_config_dir_ex(xstd::storage_system, "velmora::Gui")), program);

    // Where no folder can be made the step says so and fails.
    velmora_test::temp_dir blocked("setup_blocked");
    velmora_test::write_file(blocked / "etc", "a file where the folder would be");
    velmora_test::scoped_env other("VELMORA_SYSROOT", blocked.path().c_str());
    EXPECT_NE(sh(quote(program) + " --setup-done 2>&1", &out), 0);
    EXPECT_NE(out.find("setup done failed: cannot store " + blocked / "etc/kandrel/velmora%3a%3aGui"),
              std::string::npos)
        << out;
}

}  // namespace
