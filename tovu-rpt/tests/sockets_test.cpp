#include "tovu-rpt/sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "tovu-rpt/exception.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The process's open descriptors, in order (the listing's own excluded).
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    for (dirent* e; (e = readdir(d));)
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d))
            fds.push_back(std::atoi(e->d_name));
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

int unix_socket() { return tovu::make_socket(AF_UNIX, SOCK_STREAM, 0); }

class Registry : public ::testing::Test {
protected:
    void SetUp() override { tovu::init_make_socket(); }
};

TEST_F(Registry, ForbiddenNumberIsNeverHandedOut) {
    const int f = tovu::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(f, 0);
    // Closed without being removed: the system will offer the number again.
    close(f);
    const int a = unix_socket();
    ASSERT_GE(a, 0);
    EXPECT_NE(a, f);
    EXPECT_FALSE(is_open(f)) << "the socket kept aside on the forbidden number is closed";
    const int b = unix_socket();
    EXPECT_NE(b, f) << "still forbidden";
    close(a);
    close(b);

    tovu::remove_forbidden_socket(f);
    const int c = unix_socket();
    EXPECT_EQ(c, f) << "the lowest free number is usable again";
    close(c);
    tovu::remove_forbidden_socket(12345);  // not forbidden: nothing happens
}

// Each thread's forbidden number stays out of everyone's hands while others
// create, forbid and release sockets at the same time.
TEST_F(Registry, ConcurrentUseKeepsForbiddenNumbersReserved) {
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&violations] {
            for (int round = 0; round < 20; ++round) {
                const int f = tovu::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0);
                if (f < 0) {
                    ++violations;
                    return;
                }
                close(f);  // the system may offer the number again
                for (int i = 0; i < 10; ++i) {
                    const int s = unix_socket();
                    if (s == f)
                        ++violations;
                    if (s >= 0)
                        close(s);
                }
                tovu::remove_forbidden_socket(f);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(violations.load(), 0);
}

std::vector<int> g_closed;
std::vector<int> g_offered;
size_t g_next = 0;
int g_calls = 0;

int scripted_socket(int, int, int) {
    ++g_calls;
    if (g_next >= g_offered.size()) {
        errno = EMFILE;
        return -1;
    }
    return g_offered[g_next++];
}

int recording_close(int fd) {
    g_closed.push_back(fd);
    return 0;
}

TEST_F(Registry, KeptNumbersAreClosedInOrderWithTheCallersFunction) {
    const int f1 = tovu::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0);
    const int f2 = tovu::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(f1, 0);
    ASSERT_GE(f2, 0);
    g_offered = {f2, f1, 900};
    g_next = 0;
    g_closed.clear();
    EXPECT_EQ(tovu::make_socket(AF_UNIX, SOCK_STREAM, 0, scripted_socket, recording_close), 900);
    EXPECT_EQ(g_closed, (std::vector<int>{f2, f1}));

    // A failure after numbers were kept closes them and reports the failure.
    g_offered = {f1};
    g_next = 0;
    g_closed.clear();
    errno = 0;
    EXPECT_EQ(tovu::make_socket(AF_UNIX, SOCK_STREAM, 0, scripted_socket, recording_close), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(g_closed, (std::vector<int>{f1}));

    // A socket function that fails at once enters nothing.
    g_offered.clear();
    g_next = 0;
    EXPECT_EQ(tovu::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0, scripted_socket), -1);
    EXPECT_EQ(errno, EMFILE);
    g_offered = {777};
    g_next = 0;
    g_closed.clear();
    EXPECT_EQ(tovu::make_socket(AF_UNIX, SOCK_STREAM, 0, scripted_socket, recording_close), 777);
    EXPECT_TRUE(g_closed.empty());

    tovu::remove_forbidden_socket(f1);
    tovu::remove_forbidden_socket(f2);
    close(f1);
    close(f2);
}

// A plug-in bound to a host reaches the host's registry through the hooks,
// preferring the richest form the host offers.
struct hook_calls {
    int kind = 0, family = 0, type = 0, protocol = 0;
    tovu::socket_fn make = nullptr;
    tovu::close_fn close = nullptr;
} g_hook;

int host1(int f, int t, int p) {
    g_hook = {1, f, t, p, nullptr, nullptr};
    return 501;
}
int host2(int f, int t, int p, tovu::socket_fn m) {
    g_hook = {2, f, t, p, m, nullptr};
    return 502;
}
int host3(int f, int t, int p, tovu::socket_fn m, tovu::close_fn c) {
    g_hook = {3, f, t, p, m, c};
    return 503;
}
int forbidden1(int f, int t, int p) {
    g_hook = {11, f, t, p, nullptr, nullptr};
    return 511;
}
int forbidden2(int f, int t, int p, tovu::socket_fn m) {
    g_hook = {12, f, t, p, m, nullptr};
    return 512;
}
int g_removed = -1;
void host_remove(int fd) { g_removed = fd; }

TEST(Hooks, ForwardToTheHost) {
    g_calls = 0;
    tovu::x_make_socket = host1;
    EXPECT_EQ(tovu::make_socket(1, 2, 3, scripted_socket, recording_close), 501);
    EXPECT_EQ(g_hook.kind, 1);
    EXPECT_EQ(g_hook.family * 100 + g_hook.type * 10 + g_hook.protocol, 123);
    tovu::x_make_socket2 = host2;
    EXPECT_EQ(tovu::make_socket(4, 5, 6, scripted_socket, recording_close), 502);
    EXPECT_EQ(g_hook.make, &scripted_socket);
    tovu::x_make_socket3 = host3;
    EXPECT_EQ(tovu::make_socket(7, 8, 9), 503);
    EXPECT_NE(g_hook.make, nullptr) << "the platform's functions stand in for null ones";
    EXPECT_NE(g_hook.close, nullptr);
    EXPECT_EQ(tovu::make_socket(7, 8, 9, scripted_socket, recording_close), 503);
    EXPECT_EQ(g_hook.close, &recording_close);

    tovu::x_make_forbidden_socket = forbidden1;
    EXPECT_EQ(tovu::make_forbidden_socket(1, 1, 1), 511);
    tovu::x_make_forbidden_socket2 = forbidden2;
    EXPECT_EQ(tovu::make_forbidden_socket(1, 1, 1), 512);
    EXPECT_NE(g_hook.make, nullptr);
    tovu::x_remove_forbidden_socket = host_remove;
    tovu::remove_forbidden_socket(42);
    EXPECT_EQ(g_removed, 42);

    tovu::x_make_socket = nullptr;
    tovu::x_make_socket2 = nullptr;
    tovu::x_make_socket3 = nullptr;
    tovu::x_make_forbidden_socket = nullptr;
    tovu::x_make_forbidden_socket2 = nullptr;
    tovu::x_remove_forbidden_socket = nullptr;
    EXPECT_EQ(g_calls, 0) << "no local socket function ran while forwarding";
}

// ---- wait_for_event -------------------------------------------------------

struct flags {
    bool r = true, w = true, e = true;
};

TEST(WaitForEvent, ReportsReadinessHangupAndErrors) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    flags f;
    tovu::wait_for_event(sv[0], &f.r, &f.w, &f.e, 1);
    EXPECT_FALSE(f.r);
    EXPECT_TRUE(f.w);
    EXPECT_FALSE(f.e);

    bool w = false;
    tovu::wait_for_event(sv[0], nullptr, &w, nullptr, 1);
    EXPECT_TRUE(w);

    ASSERT_EQ(write(sv[1], "x", 1), 1);
    bool r = false;
    tovu::wait_for_event(sv[0], &r, nullptr, nullptr, 1);
    EXPECT_TRUE(r);

    close(sv[1]);
    char c;
    ASSERT_EQ(read(sv[0], &c, 1), 1);
    r = false;
    tovu::wait_for_event(sv[0], &r, nullptr, nullptr, 1);
    EXPECT_TRUE(r) << "a hang-up counts as readable";
    close(sv[0]);

    // A descriptor that is not open reports an error at once.
    const int closed = sv[0];
    flags g;
    const auto t0 = std::chrono::steady_clock::now();
    tovu::wait_for_event(closed, &g.r, nullptr, &g.e, 5);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(g.e);
    EXPECT_FALSE(g.r);
}

TEST(WaitForEvent, TimeOutClearsEveryGivenFlag) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    flags f;
    const auto t0 = std::chrono::steady_clock::now();
    tovu::wait_for_event(sv[0], &f.r, nullptr, &f.e, 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(f.r);
    EXPECT_FALSE(f.e);
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(1900));

    // No flag given: waits for errors or the time-out only; data is no event.
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    const auto t1 = std::chrono::steady_clock::now();
    tovu::wait_for_event(sv[0], nullptr, nullptr, nullptr, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(950));
    close(sv[0]);
    close(sv[1]);
}

void on_signal(int) {}

// Signals arriving every 100 ms must not restart the full time-out each
// time: the wait still ends after about one second.
TEST(WaitForEvent, SignalsDoNotStretchTheTimeOut) {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;  // no SA_RESTART: poll fails with EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread noise([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (!done && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done) {
                pthread_kill(waiter, SIGUSR1);
                ++sent;
            }
        }
    });
    bool r = true;
    const auto t0 = std::chrono::steady_clock::now();
    tovu::wait_for_event(sv[0], &r, nullptr, nullptr, 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    done = true;
    noise.join();
    sigaction(SIGUSR1, &old, nullptr);
    close(sv[0]);
    close(sv[1]);
    EXPECT_FALSE(r);
    EXPECT_GE(sent.load(), 5);
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

// ---- addresses --------------------------------------------------------------

TEST(IpAddress, Classification) {
    struct row {
        const char* text;
        bool v4, v6;
    };
    const row rows[] = {
        {"::1", false, true},           {"2001:db8::5", false, true},
        {"fe80::1", false, true},       {"::ffff:1.2.3.4", true, true},  // the resolver maps it for IPv4 too
        {"1.2.3.4", true, false},       {"255.255.255.255", true, false},
        {"example.org", false, false},  {"localhost", false, false},
        {"", false, false},             {"[::1]", false, false},
        {"1.2.3.4.5", false, false},    {"::1::2", false, false},
        {"gggg::1", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(tovu::ip_address::is_ipv4(r.text), r.v4) << r.text;
        EXPECT_EQ(tovu::ip_address::is_ipv6(r.text), r.v6) << r.text;
        EXPECT_EQ(tovu::ip_address::is_ip(r.text), r.v4 || r.v6) << r.text;
    }
    // The resolver must see the whole text, not a prefix before a NUL.
    EXPECT_FALSE(tovu::ip_address::is_ipv6(std::string("::1\0junk", 8)));
    EXPECT_FALSE(tovu::ip_address::is_ipv4(std::string("1.2.3.4\0", 8)));
}

TEST(IpAddress, RawFormsAndCleanup) {
    unsigned char raw4[4], raw6[16];
    tovu::ip_address::ipv4_to_raw(raw4, "192.168.0.1");
    EXPECT_EQ(raw4[0], 192);
    EXPECT_EQ(raw4[3], 1);
    EXPECT_EQ(tovu::ip_address::ipv4_from_raw(raw4), "192.168.0.1");
    tovu::ip_address::ipv6_to_raw(raw6, "2001:0db8:0000::0001");
    EXPECT_EQ(tovu::ip_address::ipv6_from_raw(raw6), "2001:db8::1");

    EXPECT_EQ(tovu::ip_address::cleanup("::ffff:10.0.0.7", true), "10.0.0.7");
    EXPECT_EQ(tovu::ip_address::cleanup("::ffff:10.0.0.7", false), "::ffff:10.0.0.7");
    EXPECT_EQ(tovu::ip_address::cleanup("2001:DB8:0::1", true), "2001:db8::1");
    EXPECT_EQ(tovu::ip_address::cleanup("10.000.0.7", false), "10.0.0.7");

    tovu::ip_address::ipv6_to_raw(raw6, "::ffff:1.2.3.4");
    unsigned char out[4] = {};
    tovu::ip_address::ipv4_from_ipv6_raw(out, raw6);
    EXPECT_EQ(tovu::ip_address::ipv4_from_raw(out), "1.2.3.4");
    tovu::ip_address::ipv6_to_raw(raw6, "::1");
    EXPECT_FALSE(tovu::ip_address::if_ipv4_from_ipv6_raw(out, raw6));

    auto error_of = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const tovu::exception& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(error_of([&] { tovu::ip_address::ipv4_from_ipv6_raw(out, raw6); }),
              ":Error in 'ipv4_from_ipv6_raw'");
    EXPECT_EQ(error_of([] { tovu::ip_address::cleanup("host.example", true); }).rfind("getaddrinfo error: ", 0),
              0u);
    EXPECT_EQ(error_of([&] { tovu::ip_address::ipv6_to_raw(raw6, "1.2.3.4"); }).rfind("getaddrinfo error: ", 0),
              0u);
}

// The steps open no descriptor, and running them again (the registry's
// twice) leaves a forbidden number forbidden.
TEST(StartUpSteps, DoNothing) {
    tovu::init_make_socket();
    const int f = tovu::make_forbidden_socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(f, 0);
    close(f);
    const std::vector<int> before = open_descriptors();
    tovu::ip_address::init();
    tovu::init_ssl(false);
    tovu::init_util_sock();
    tovu::init_make_socket();
    tovu::init_make_socket();
    EXPECT_EQ(open_descriptors(), before);
    const int a = unix_socket();
    ASSERT_GE(a, 0);
    EXPECT_NE(a, f) << "the start-up steps forgot a forbidden number";
    close(a);
    tovu::remove_forbidden_socket(f);
}

}  // namespace
