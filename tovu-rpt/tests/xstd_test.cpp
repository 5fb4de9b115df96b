#include "tovu-rpt/xstd.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "tovu-rpt/log.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/tests/test_support.h"

using velmora_test::error_of;
using velmora_test::hex;
using velmora_test::read_file;
using velmora_test::run;
using velmora_test::temp_dir;

namespace {

TEST(Format, Table) {
    struct row {
        std::string text;
        std::vector<std::string> args;
        std::string result;
    };
    const row rows[] = {
        {"a $2$ b $1$ $$ c $", {"x", "y"}, "a y b x $ c "},
        {"[$x$]", {"x"}, "[]"},
        {"$1$$1$", {"ab"}, "abab"},
        {"$3$|$0$", {"a", "b"}, "|"},
        {"$$$", {}, "$"},
        {"plain", {"unused"}, "plain"},
        {"cut $1", {"a"}, "cut 1"},
        {"$01$", {"z"}, "z"},
        {"", {}, ""},
    };
    for (const auto& r : rows) {
        xstd::format f(r.text);
        for (const auto& a : r.args)
            f.push_back(a);
        EXPECT_EQ(f.get(true), r.result) << r.text;
        EXPECT_EQ(f.get(false), r.result);
    }
    xstd::format g("$1$:$2$");
    g << 42 << 'c';
    EXPECT_EQ(g.get(), "42:c");
    g.init("again $1$");
    EXPECT_EQ(g.get(), "again ") << "init starts the numbering over";
}

TEST(ExceptionWrap, TextIsContextColonMessage) {
    const xstd::exception_wrap w("xstd-lang", 34, "accept");
    EXPECT_EQ(w.line(), 34);
    EXPECT_EQ(error_of([&] { w.thr("/xstd/lang_pactx", "Parse error, [$1$] expected", "}"); }),
              "/xstd/lang_pactx:Parse error, [}] expected");
    EXPECT_EQ(error_of([&] { w.thr("/ctx", "n=$1$ $$", 7); }), "/ctx:n=7 $");
    EXPECT_EQ(error_of([&] { w.thr("/ctx", "no args $1$"); }), "/ctx:no args ");
}

TEST(LangPop, QuotedStringsAndWords) {
    const std::string text = "  \"a\\\"\\x41\\n\" b,c";
    xstd::lang_pactx ctx(text);
    std::string out;
    xstd::lang_pop(ctx, out);
    EXPECT_EQ(out, std::string("a\"A\n"));
    xstd::lang_pop(ctx, out);
    EXPECT_EQ(out, "b,c");
    xstd::lang_pop(ctx, out);
    EXPECT_EQ(out, "");
    const uint64_t at_end = ctx.pos;
    xstd::lang_pop(ctx, out);
    EXPECT_EQ(ctx.pos, at_end);
}

TEST(LangPop, EscapeTable) {
    struct row {
        std::string text, token;
    };
    const row rows[] = {
        {"\"\\n\\r\\t\\a\\b\\f\\v\"", "\n\r\t\x07\x08\x0C\x0B"},
        {"\"x\\0y\"", std::string("x\0y", 3)},
        {"\"\\\\\\\"\"", "\\\""},
        {"\"\\xfF\\xzz\"", std::string("\xff\x00", 2)},
        {"\"a\\\nb\"", "ab"},          // line continuation
        {"\"a\\\r\nb\"", "ab"},        // CR swallows one LF
        {"\"a\\\rxb\"", "axb"},        // CR before another byte gives nothing
        {"\"a\\qb\"", "aqb"},          // unknown escapes stand for themselves
        {"\"open", "open"},            // unterminated: what was read
        {"\"cut\\x4", "cut"},          // text ends inside \x
        {"\"tail\\", "tail"},
        {"w\"o\"rd rest", "w\"o\"rd"}, // quotes inside a word belong to it
        {"\t\r\n word", "word"},
        {"\"\"", ""},
    };
    for (const auto& r : rows) {
        xstd::lang_pactx ctx(r.text);
        std::string out = "stale";
        xstd::lang_pop(ctx, out);
        EXPECT_EQ(out, r.token) << hex(r.text);
        EXPECT_LE(ctx.pos, r.text.size());
    }
}

TEST(LangPactx, PeekMaybeAccept) {
    const std::string text = "{ a }";
    xstd::lang_pactx ctx(text);
    EXPECT_TRUE(ctx.peek("{"));
    EXPECT_FALSE(ctx.peek("{ a } and more"));
    EXPECT_EQ(ctx.pos, 0u);
    EXPECT_TRUE(ctx.maybe("{"));
    EXPECT_FALSE(ctx.maybe("}"));
    ctx.skip_ws();
    EXPECT_EQ(ctx.pos, 2u);
    ctx.accept("a");
    EXPECT_EQ(error_of([&] { ctx.accept("]"); }), "/xstd/lang_pactx:Parse error, []] expected");
    ctx.skip_ws();
    ctx.accept("}");
    EXPECT_EQ(ctx.pos, text.size());
    EXPECT_TRUE(ctx.peek(""));
    EXPECT_FALSE(ctx.peek("x"));
}

TEST(StringHelpers, Table) {
    using V = std::vector<std::string>;
    EXPECT_EQ(xstd::split(", ", ",a,, b ,"), (V{"a", "b"}));
    EXPECT_EQ(xstd::split(",", ""), V{});
    EXPECT_EQ(xstd::split("", "ab"), V{"ab"});
    EXPECT_EQ(xstd::trim(" ", "   "), "");
    EXPECT_EQ(xstd::trim("xy", "xyaxby"), "axb");
    EXPECT_EQ(xstd::trim("", " a "), " a ");
    EXPECT_EQ(xstd::join(", ", {"a", "b"}), "a, b");
    EXPECT_EQ(xstd::join(", ", {}), "");
    EXPECT_EQ(xstd::lc("AbZ\xc3\x89@["), "abz\xc3\x89@[");
    EXPECT_EQ(xstd::urldecode("a+b%2Fc"), "a b/c");
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"x\r\n\r", "x"}, {"\n", ""}, {"a\nb", "a\nb"}, {"", ""}, {"a \n", "a "}}) {
        std::string s = c.first;
        xstd::chomp(s);
        EXPECT_EQ(s, c.second);
    }
}

struct counted : tovu::refc_obj_class {};

TEST(Take, CopiesOrDefaultsAndNeverChangesTheMap) {
    const std::map<std::string, std::string> m = {{"signature_key", "development"}, {"abc", "1"}};
    EXPECT_EQ(xstd::take(m, "abc"), "1");
    EXPECT_EQ(xstd::take(m, "missing"), "");
    EXPECT_EQ(m.size(), 2u);
    ASSERT_NE(xstd::take_r(m, "signature_key"), nullptr);
    EXPECT_EQ(*xstd::take_r(m, "signature_key"), "development");
    EXPECT_EQ(xstd::take_r(m, "nope"), nullptr);
    EXPECT_EQ(m.size(), 2u);

    std::map<uint64_t, tovu::refc_obj<counted>> handles;
    handles[7] = tovu::refc_obj<counted>(new counted);
    const auto& cref = handles;
    EXPECT_EQ(handles[7].get()->m_refc.count(), 1);
    {
        tovu::refc_obj<counted> h = xstd::take(cref, 7ull);
        EXPECT_EQ(h.get(), handles[7].get());
        EXPECT_EQ(h.get()->m_refc.count(), 2);
    }
    EXPECT_EQ(handles[7].get()->m_refc.count(), 1);
    tovu::refc_obj<counted> none = xstd::take(cref, 8ull);
    EXPECT_FALSE(none.bool_test());
    EXPECT_EQ(cref.size(), 1u);
}

class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

TEST(TimeText, ZonesAndFormats) {
    const xstd::unix_time t = 1234567890;  // 2009-02-13 23:31:30 UTC, a Friday
    const int32_t minus90 = -90, plus615 = 615;
    EXPECT_EQ(xstd::as_string(t, xstd::time_zone_utc, xstd::time_format_iso), "2009-02-13 23:31:30 +00:00");
    EXPECT_EQ(xstd::as_string(t, xstd::time_zone_utc_plain, xstd::time_format_iso), "2009-02-13 23:31:30");
    EXPECT_EQ(xstd::as_string(t, xstd::time_zone_shifted, xstd::time_format_rfc1123, &minus90),
              "Fri, 13 Feb 2009 22:01:30 -0130");
    EXPECT_EQ(xstd::as_string(t, xstd::time_zone_shifted, xstd::time_format_iso, &plus615),
              "2009-02-14 09:46:30 +10:15");
    EXPECT_EQ(xstd::as_string(t, xstd::time_zone_utc, xstd::time_format_compact), "20090213T233130Z");
    EXPECT_EQ(xstd::as_string(t, xstd::time_zone_utc, xstd::time_format_rfc1123),
              "Fri, 13 Feb 2009 23:31:30 +0000");
    EXPECT_EQ(xstd::as_string(t, xstd::time_zone_utc, static_cast<xstd::time_format>(7)), " +0000");
    EXPECT_EQ(xstd::as_string(0, xstd::time_zone_utc_plain, xstd::time_format_rfc1123),
              "Thu, 01 Jan 1970 00:00:00");
    {
        LocalZone zone("XYZ-05:30");
        EXPECT_EQ(xstd::as_string(t, xstd::time_zone_local, xstd::time_format_iso), "2009-02-14 05:01:30 +05:30");
        EXPECT_EQ(xstd::as_string(t, xstd::time_zone_local, xstd::time_format_compact), "20090214T050130");
        EXPECT_EQ(xstd::as_string(t, xstd::time_zone_utc, xstd::time_format_iso), "2009-02-13 23:31:30 +00:00");
    }
    {
        LocalZone zone("ABC+03");
        EXPECT_EQ(xstd::as_string(t, xstd::time_zone_local, xstd::time_format_rfc1123),
                  "Fri, 13 Feb 2009 20:31:30 -0300");
    }
    EXPECT_STREQ(xstd::g_std_days[0], "Sun");
    EXPECT_STREQ(xstd::g_std_months[11], "Dec");
}

TEST(Clock, MillisecondsFollowTheWallClock) {
    const uint64_t ours = xstd::get_ms_time();
    const auto sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(std::llabs(static_cast<long long>(ours) - static_cast<long long>(sys)), 1000);
}

TEST(Hostname, MatchesTheSystemName) {
    std::string host, domain;
    xstd::get_hostname(host, domain);
    std::string name = run("python3 -c 'import socket; print(socket.gethostname())'");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    EXPECT_EQ(domain.empty() ? host : host + "." + domain, name);
}

// In a UTS namespace of its own a child can take any name; run the split
// there for the names that matter.
TEST(Hostname, SplitsAtTheFirstDot) {
    struct row {
        const char *name, *host, *domain;
    };
    const row rows[] = {{"a.b.c", "a", "b.c"}, {"solo", "solo", ""}};
    for (const auto& r : rows) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::string msg = "skip";
            if (unshare(CLONE_NEWUTS) == 0 && sethostname(r.name, strlen(r.name)) == 0) {
                std::string host, domain;
                xstd::get_hostname(host, domain);
                msg = host + "|" + domain;
            }
            if (write(fds[1], msg.data(), msg.size()) < 0) {
            }
            _exit(0);
        }
        close(fds[1]);
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (got == "skip")
            GTEST_SKIP() << "no UTS namespace available";
        EXPECT_EQ(got, std::string(r.host) + "|" + r.domain);
    }
}

std::string current_dir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// Loading a library must not move the process's current directory, not even
// for a moment: other threads and crash files rely on it. Its neighbours are
// found through its run path instead.
TEST(AutoLib, LoadsWithoutChangingDirectory) {
    temp_dir dir;
    const std::string lib_dir = dir / "plugins";
    ASSERT_EQ(mkdir(lib_dir.c_str(), 0700), 0);
    int st = -1;
    run(std::string("cp '") + TN_PROBE_PATH + "' '" + TN_DEP_PATH + "' '" + lib_dir + "'", &st);
    ASSERT_EQ(st, 0);
    const std::string probe = lib_dir + "/" + std::string(TN_PROBE_PATH).substr(
                                                  std::string(TN_PROBE_PATH).rfind('/') + 1);
    const std::string before = current_dir();
    for (bool change_dir : {true, false}) {
        xstd::auto_lib lib(probe, change_dir);
        ASSERT_NE(lib.handle(), nullptr);
        auto cwd = reinterpret_cast<const char* (*)()>(dlsym(lib.handle(), "tn_probe_cwd"));
        auto marker = reinterpret_cast<int (*)()>(dlsym(lib.handle(), "tn_probe_marker"));
        ASSERT_TRUE(cwd && marker);
        EXPECT_EQ(marker(), 42);
        if (change_dir)
            EXPECT_EQ(std::string(cwd()), before) << "directory seen by the library at load time";
        EXPECT_EQ(current_dir(), before);
        // The neighbour came from the library's own folder.
        void* dep = dlsym(lib.handle(), "tn_dep_marker");
        Dl_info info;
        ASSERT_TRUE(dep && dladdr(dep, &info));
        EXPECT_EQ(std::string(info.dli_fname).rfind(lib_dir, 0), 0u) << info.dli_fname;
    }
}

TEST(AutoLib, FailureLogsAndThrows) {
    temp_dir dir;
    tovu::errlog::enable_errlog_stderr(false);
    tovu::errlog::set_log_file(dir / "trace.out");
    const std::string missing = dir / "no-such-lib.so";
    EXPECT_EQ(error_of([&] { xstd::auto_lib lib(missing, true); }), ":Error in 'auto_lib'");
    tovu::errlog::wait_for_flush();
    const std::string log = read_file(dir / "trace.out");
    EXPECT_NE(log.find("dlopen: error loading " + missing + ": "), std::string::npos) << log;
    tovu::errlog::set_log_file("");
}

TEST(ObscureBuf, XorWithRunningSeed) {
    const std::string zeros(4, '\0');
    EXPECT_EQ(xstd::obscure_buf(zeros, 254), std::string("\xfe\xff\x00\x01", 4));
    EXPECT_EQ(xstd::obscure_buf(xstd::obscure_buf(zeros, 254), 254), zeros);
    const std::string text = "connection options \x01\x80\xff";
    EXPECT_EQ(xstd::obscure_buf(xstd::obscure_buf(text, 77), 77), text);
    EXPECT_NE(xstd::obscure_buf(text, 77), text);
    EXPECT_EQ(xstd::obscure_buf("", 9), "");
    EXPECT_EQ(xstd::obscure_buf(text.data(), 3, 0), xstd::obscure_buf(text.substr(0, 3), 0));
}

TEST(StaticNew, CreatesOnce) {
    int* p = nullptr;
    xstd::static_new(p);
    ASSERT_NE(p, nullptr);
    int* first = p;
    xstd::static_new(p);
    EXPECT_EQ(p, first);
    delete p;
    xstd::init once;
    (void)once;
}

}  // namespace
