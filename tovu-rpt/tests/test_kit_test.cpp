// The test-peer kit's child processes: one whose test is killed by a signal
// (a crash, a timeout) goes with it, so no helper is left holding the pipes
// ctest waits on; a program that cannot start is an error at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::child;

TEST(TestKitChild, DiesWithATestKilledByASignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Neither reads its input nor ends by itself, so only its parent's death
    // can end it; the python3 on PATH may reach the interpreter through
    // further execs.
    const std::vector<std::vector<std::string>> helpers = {
        {"sleep", "infinity"},
        {"python3", "-c", "import signal; print('ready', flush=True); signal.pause()"},
    };
    // The death test's child runs this test again: it writes where the
    // parent's folder is.
    const bool in_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    velmora_test::temp_dir dir;
    if (!in_child)
        setenv("VELMORA_KIT_FOLDER", dir.path().c_str(), 1);
    const std::string folder = getenv("VELMORA_KIT_FOLDER");
    for (const auto& argv : helpers) {
        SCOPED_TRACE(argv[0]);
        const std::string pid_file = folder + "/" + argv[0];
        EXPECT_EXIT(
            {
                child helper(argv);
                if (argv[0] == "python3" && helper.hear() != "ready")
                    _exit(3);
                velmora_test::write_file(pid_file, std::to_string(helper.pid()));
                raise(SIGKILL);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        const pid_t pid = pid_t(std::stol(velmora_test::read_file(pid_file)));
        ASSERT_GT(pid, 1);
        const int fd = int(syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
            EXPECT_EQ(errno, ESRCH);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 60000), 1) << "the helper outlived its test";
        close(fd);
    }
}

TEST(TestKitChild, AProgramThatCannotStartThrows) {
    for (const char* program : {"velmora-no-such-program", "/nonexistent/program", "/"}) {
        SCOPED_TRACE(program);
        EXPECT_THROW(child({program}), std::runtime_error);
    }
    child shell({"/bin/sh", "-c", "echo $0"});
    EXPECT_EQ(shell.hear(), "/bin/sh");
    EXPECT_EQ(shell.finish(), 0);
}

}  // namespace
