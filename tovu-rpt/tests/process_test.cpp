#include "tovu-rpt/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/url.h"

namespace {

using velmora_test::error_of;
using velmora_test::eventually;
using velmora_test::read_file;
using velmora_test::temp_dir;
using tovu::process;

const std::string demo = PROCESS_DEMO_PATH;

struct finished {
    std::string out;
    int64_t status = -1;
};

// All output, then the exit status once the child is reaped.
finished run_to_end(const std::string& program, const std::vector<std::string>& args) {
    process p(program, args);
    finished f;
    while (p.read(&process::string_reader, &f.out, 10)) {
    }
    eventually([&] { return p.done(); });
    f.status = p.exit_status();
    return f;
}

std::set<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::set<std::string> out;
    std::string w;
    while (in >> w)
        out.insert(w);
    return out;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }


TEST(Process, ArgumentsAndEveryByteOfOutput) {
    // The program is looked up in the search path and gets its arguments
    // as given, empty ones included.
    EXPECT_EQ(process::system_immediate(
                  "python3", {"-c", "import sys, json; print(json.dumps(sys.argv[1:]))", "a b", "", "x'y"},
                  nullptr, 10),
              "[\"a b\", \"\", \"x'y\"]\n");
    // More than one read's worth.
    const std::string big =
        process::system_immediate("/bin/sh", {"-c", "head -c 100000 /dev/zero"}, nullptr, 10);
    EXPECT_EQ(big, std::string(100000, '\0'));
}

TEST(Process, ExitStatuses) {
    temp_dir dir;
    // A file without an executable format runs under /bin/sh, as execvp does.
    velmora_test::write_file(dir / "script", "echo from-script; exit 4\n");
    chmod((dir / "script").c_str(), 0755);
    struct row {
        std::string program;
        std::vector<std::string> args;
        int64_t status;
        const char* output;
    };
    const row rows[] = {
        {"/bin/sh", {"-c", "echo hi; exit 3"}, 3, "hi\n"},
        {"/bin/sh", {"-c", "kill -TERM $$"}, -15, ""},
        {dir / "script", {}, 4, "from-script\n"},
        {"/nonexistent/velmora-no-such-program", {}, -9, ""},
        {"velmora-no-such-program-in-path", {}, -9, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.program + " " + (r.args.empty() ? "" : r.args.back()));
        const finished f = run_to_end(r.program, r.args);
        EXPECT_EQ(f.out, r.output);
        EXPECT_EQ(f.status, r.status);
        EXPECT_EQ(process::system(r.program, r.args, 5000), r.status);
    }
}

TEST(Process, ReadTimeOutKillsTheChild) {
    process p("/bin/sleep", {"5"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { p.read(nullptr, nullptr, 1); }), ":Error in 'read'");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(p.done());
    EXPECT_EQ(p.exit_status(), -9);
    // The output pipe is still there; reading it again finds its end.
    EXPECT_FALSE(p.read(nullptr, nullptr, 1));
}

TEST(Process, KillAndDestructorEndTheChild) {
    pid_t first, second;
    {
        process p("/bin/sleep", {"30"});
        first = p.pid();
        EXPECT_FALSE(p.done());
        p.kill(-3);
        EXPECT_EQ(p.exit_status(), -3);
        EXPECT_EQ(p.pid(), -1);
        EXPECT_TRUE(p.done());
        process q("/bin/sleep", {"30"});
        second = q.pid();
    }
    EXPECT_TRUE(gone(first));
    EXPECT_TRUE(gone(second));
}

TEST(Process, SystemTimeOutKillsAndThrows) {
    const int64_t start = tovu::relative_time();
    EXPECT_EQ(error_of([] { process::system("/bin/sleep", {"5"}, 300); }), ":Error in 'system'");
    EXPECT_LT(tovu::relative_time() - start, 2000);
    // Killed and reaped: no child of ours is left.
    int st;
    EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, DetachedStartReturnsAtOnceAndLeavesNoChild) {
    temp_dir dir;
    const int64_t start = tovu::relative_time();
    EXPECT_EQ(process::system("/bin/sh", {"-c", "echo $$ > '" + (dir / "pid") + "'; exec sleep 5"}, -1), 0);
    EXPECT_LT(tovu::relative_time() - start, 1000);
    std::string text;
    eventually([&] { return !(text = read_file(dir / "pid")).empty(); });
    ASSERT_FALSE(text.empty());
    const pid_t pid = std::stoi(text);
    // /proc/<pid>/stat: "pid (comm) state ppid ..."
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state;
    pid_t ppid;
    fields >> state >> ppid;
    EXPECT_NE(ppid, getpid());
    int st;
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), -1);   // not our child
    ::kill(pid, SIGKILL);
}

TEST(Process, DetachedStartTellsWhetherTheProgramRan) {
    temp_dir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(process::start_detached("/bin/sh", {"-c", "echo $$ > '" + fifo + "'; exec sleep 5"}));
    std::string text;
    {
        std::ifstream in(fifo);   // waits for the program to open it
        std::getline(in, text);
    }
    const pid_t pid = std::stoi(text);
    int st;
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), -1);   // not our child
    ::kill(pid, SIGKILL);

    const std::string plain = dir / "plain";
    velmora_test::write_file(plain, "#!/bin/sh\n");
    ASSERT_EQ(chmod(plain.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::string program;
        int error;
    } failures[] = {
        {"no such file", dir / "missing", ENOENT},
        {"not in the search path", "velmora-no-such-program", ENOENT},
        {"not executable", plain, EACCES},
    };
    for (const auto& f : failures) {
        errno = 0;
        EXPECT_FALSE(process::start_detached(f.program, {"x"})) << f.what;
        EXPECT_EQ(errno, f.error) << f.what;
    }
    EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1);   // every intermediate child reaped
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ChildrenKeepOnlyTheStandardDescriptors) {
    temp_dir dir;
    // A descriptor without close-on-exec, as a library might leave one.
    const int leaked = dup2(open("/dev/null", O_RDONLY), 200);
    ASSERT_EQ(leaked, 200);
    const std::set<std::string> piped =
        words(process::system_immediate("/bin/sh", {"-c", "ls /proc/$$/fd"}, nullptr, 10));
    EXPECT_EQ(process::system("/bin/sh", {"-c", "ls /proc/$$/fd > '" + (dir / "fds") + "'"}, 5000), 0);
    const std::set<std::string> plain = words(read_file(dir / "fds"));
    for (const auto* fds : {&piped, &plain}) {
        EXPECT_TRUE(fds->count("0") && fds->count("1") && fds->count("2"));
        EXPECT_FALSE(fds->count("200"));
    }
    close(leaked);
}

TEST(Process, OpenAndMailGoToTheDesktopOpener) {
    temp_dir dir;
    // A stand-in desktop opener first in the search path records what it
    // was asked to open.
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    velmora_test::write_file(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$*\" > \"$0.$$.tmp\" && mv \"$0.$$.tmp\" \"$0.out\"\n");
    chmod((dir / "bin/xdg-open").c_str(), 0755);
    const char* old_path = getenv("PATH");
    velmora_test::scoped_env path("PATH", (dir / "bin:" + std::string(old_path ? old_path : "/usr/bin:/bin")).c_str());
    auto opened = [&] {
        eventually([&] { return velmora_test::exists(dir / "bin/xdg-open.out"); });
        const std::string text = read_file(dir / "bin/xdg-open.out");
        unlink((dir / "bin/xdg-open.out").c_str());
        return text;
    };
    tovu::generic_open("https://example.com/a b?c=d");
    EXPECT_EQ(opened(), "https://example.com/a b?c=d");
    tovu::send_email("help@example.com", "Session 42", "Hello there", "unused");
    tovu::mailto link;
    link.to = "help@example.com";
    link.subject = "Session 42";
    link.body = "Hello there";
    EXPECT_EQ(opened(), link.as_string());
}

TEST(Terminate, EachSignalRunsTheCallbackOnceOnItsThread) {
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        process p(demo, {"terminate"});
        std::string out;
        while (out.find("ready\n") == std::string::npos && p.read(&process::string_reader, &out, 10)) {
        }
        ASSERT_EQ(out, "ready\n");
        const pid_t pid = p.pid();
        ::kill(pid, sig);
        ::kill(pid, sig);
        // ThreadSanitizer defers each signal to the receiving thread's next
        // intercepted call and under load sometimes never hands one on (the
        // handler does not run at all). Sending it again until the callback
        // has spoken keeps the test meaningful there: repeats must not run the
        // callback again. Resending ends well before a read could time out
        // and reap the child, so no reused process id is ever hit.
        std::mutex m;
        std::condition_variable cv;
        bool spoke = false;
        std::thread resend([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            std::unique_lock<std::mutex> l(m);
            while (!cv.wait_for(l, std::chrono::milliseconds(200), [&] { return spoke; }) &&
                   std::chrono::steady_clock::now() < until)
                ::kill(pid, sig);
        });
        try {
            while (p.read(&process::string_reader, &out, 10)) {
                if (out.find("terminate") != std::string::npos) {
                    std::lock_guard<std::mutex> l(m);
                    spoke = true;
                    cv.notify_one();
                }
            }
        } catch (const tovu::exception& e) {
            ADD_FAILURE() << e.what() << " after " << out;
        }
        {
            std::lock_guard<std::mutex> l(m);
            spoke = true;
            cv.notify_one();
        }
        resend.join();
        // Handled (the process ended by itself), and the callback ran once.
        EXPECT_EQ(out, "ready\nterminate on its own thread\nend\n");
        eventually([&] { return p.done(); });
        EXPECT_EQ(p.exit_status(), 0);
    }
}

TEST(Terminate, SilentTerminate) {
    // With true, exit: static destructors run; with false, SIGKILL.
    const finished clean = run_to_end(demo, {"silent", "1"});
    EXPECT_EQ(clean.out, "destructor\n");
    EXPECT_EQ(clean.status, 0);
    const finished hard = run_to_end(demo, {"silent", "0"});
    EXPECT_EQ(hard.out, "");
    EXPECT_EQ(hard.status, -9);
}

TEST(Terminate, SigpipeAndSigchild) {
    tovu::disable_sigpipe();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);

    tovu::disable_sigchild();
    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    EXPECT_NE(sa.sa_handler, SIG_IGN);
    EXPECT_NE(sa.sa_handler, SIG_DFL);
    // Ended children stay waitable.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(7);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7);
    signal(SIGCHLD, SIG_DFL);
}

}  // namespace
