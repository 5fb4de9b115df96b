// A start after a restart of the shared computer whose restore file gives no
// session: the installed program withdraws the file from the helper's
// command socket (a socat peer here) and ends with a failure, never showing
// its first window.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "config_store.h"
#include "program_fixture.h"

namespace {

using program_test::program;

const char* const k_helper_socket = "/tmp/velmora_helper.ipc";

TEST(ConnectRestore, AFileThatGivesNoSessionIsWithdrawnAndTheStartFails) {
    program p;
    char exe[PATH_MAX];
    ASSERT_TRUE(realpath(p.executable().c_str(), exe));
    // The installed program: the system-wide store names this executable.
    const std::string key = xstd::get_config_dir_ex(xstd::storage_system, "velmora::Gui");
    velmora_test::run("mkdir -p " + program_test::quote(key.substr(0, key.rfind('/'))));
    velmora_test::write_file(key, exe);
    ASSERT_EQ(xstd::get_config_string_ex(xstd::storage_system, "velmora::Gui"), exe);
    const std::string file = p.dir / "abc.dat";
    velmora_test::write_file(file, "not a saved session");
    unlink(k_helper_socket);
    velmora_test::child helper({"python3", velmora_test::test_file("helper_peer.py"), k_helper_socket});
    ASSERT_TRUE(velmora_test::wait_for_path(k_helper_socket));

    auto app = p.start({"--connect-restore", file});
    const int status = app->finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(helper.hear(), "{\"command\": \"rnr_resign\", \"argument\": \"" + file + "\", \"left\": 0}");
    EXPECT_EQ(p.window("Velmora"), 0u);
    helper.finish();
}

}  // namespace
