/*
 * Checks the log from the logging call to the bytes in the file. Lines are handed to a writer that
 * stamps, folds repeats and appends them in batches, so a test logs, calls wait_for_flush() and
 * only then reads the file. File, size limits, filter, sink and host hooks are settings of the
 * whole process; the fixture or the test itself sets them back. The tests cover text and direct
 * lines, folding, rotation, cutting, several threads, sinks, the echo to standard error and the
 * forwarding to a plug-in's host.
 */
#include "tovu-rpt/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/tests/test_support.h"

using velmora_test::read_file;
using velmora_test::split_lines;
using velmora_test::temp_dir;
using velmora_test::write_file;
using tovu::errlog;

namespace {

const size_t stamp_len = 20;  // "2024-01-31T12:34:56Z"

bool is_stamp(const std::string& s) {
    // A "d" stands for any digit; every other character must match as it is.
    static const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (s.size() != stamp_len)
        return false;
    for (size_t i = 0; i < stamp_len; ++i) {
        // isdigit is undefined for negative values, which a plain char above 0x7f can be; hence
        // the cast.
        if (shape[i] == 'd' ? !isdigit((unsigned char)s[i]) : s[i] != shape[i])
            return false;
    }
    return true;
}

// The text after "<stamp> ", checking the stamp.
std::string body(const std::string& line) {
    // ASSERT macros need a function returning void, so a bad line is only recorded here and the
    // function still returns a string.
    EXPECT_GT(line.size(), stamp_len) << line;
    EXPECT_TRUE(is_stamp(line.substr(0, stamp_len))) << line;
    EXPECT_EQ(line[stamp_len], ' ') << line;
    return line.size() > stamp_len ? line.substr(stamp_len + 1) : std::string();
}

std::vector<std::string> bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : split_lines(read_file(path)))
        out.push_back(body(line));
    return out;
}

// Every test gets its own log file and a writer that has finished earlier
// work; sizes and hooks are back to their defaults.
class LogTest : public ::testing::Test {
protected:
    // The first flush waits for work queued by an earlier test, so none of it is mixed into this
    // one.
    void SetUp() override {
        errlog::enable_errlog_stderr(false);
        errlog::set_log_file(m_dir / "trace.out");
        errlog::wait_for_flush();
    }
    // These settings outlive the test object. The file is let go first and the final flush comes
    // before m_dir is destroyed.
    void TearDown() override {
        errlog::set_log_file("");
        errlog::set_log_cut(0);
        errlog::set_log_rotate(0, 0);
        errlog::set_log_filter(nullptr);
        errlog::set_log_sink(nullptr);
        g_run_report_level = 0;
        errlog::wait_for_flush();
    }
    std::string log_path() const { return m_dir / "trace.out"; }

    temp_dir m_dir;
};

// The buffer comes from new[], so it needs delete[].
void release_copy(const char* text) { delete[] text; }

// A direct line: the caller's own bytes, released by the writer.
void log_direct(const std::string& bytes, size_t prefix) {
    // Exactly the bytes, without a closing NUL: the writer has to rely on the length it is given.
    char* copy = new char[bytes.size()];
    memcpy(copy, bytes.data(), bytes.size());
    // The buffer now belongs to the log, which calls release_copy when done; nothing here may
    // touch it afterwards.
    errlog::log_line_direct(copy, bytes.size(), prefix, release_copy);
}

TEST(LogStart, WaitForFlushBeforeAnyLineReturnsAtOnce) {
    // In a fresh process of its own, where no line was ever logged.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the program again for this test, so no writer exists yet. Exit
    // code 7 is reached only if both calls return, while a wait that hangs would never get there.
    EXPECT_EXIT(
        {
            errlog::wait_for_flush();
            errlog::wait_for_flush();
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(LogTest, LinesCarryStampNameAndEscapedText) {
    // Bytes below 0x20 become a backtick and two hex digits, a line feed for instance `0a. The
    // backtick itself becomes `60, so that an escape cannot be confused with plain text. 0x7f and
    // UTF-8 bytes pass unchanged, and an empty or null name leaves out the "name: " part.
    struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"main", "plain text", "main: plain text"},
        {"", "no name", "no name"},
        {nullptr, "null name", "null name"},
        {"esc", "a\nb", "esc: a`0ab"},
        {"esc", "back`quote", "esc: back`60quote"},
        {"esc", "tab\there\r", "esc: tab`09here`0d"},
        {"esc", std::string("nul\0x\x1f\x7f", 7), "esc: nul`00x`1f\x7f"},
        {"utf8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "utf8: gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
    };
    for (const auto& c : cases)
        errlog(c.name, true).log(0, c.text.data(), c.text.size());
    // A line of level 1 is dropped at the default report level; were it written, there would be
    // nine lines instead of eight.
    errlog("dropped", true).log(1, "level one", 9);
    errlog::wait_for_flush();

    std::vector<std::string> got = bodies(log_path());
    ASSERT_EQ(got.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], cases[i].expected);
}

TEST_F(LogTest, FormattedLinesFillPlaceholders) {
    // The number in a placeholder picks the argument, so they may appear in any order. A null text
    // prints as (null), true as 1, and a doubled percent sign as one.
    tovu::fmt_dbg log("fmt", true);
    const char* none = nullptr;
    log.fmt_verbose("opening page: %2% state: %1%", 3, std::string("x"));
    log.fmt_verbose("name=%1% flag=%2% n=%3%", none, true, -12LL);
    log.fmt_verbose("100%% done %1%", "lit");
    errlog::wait_for_flush();
    EXPECT_EQ(bodies(log_path()), (std::vector<std::string>{
                                      "fmt: opening page: x state: 3",
                                      "fmt: name=(null) flag=1 n=-12",
                                      "fmt: 100% done lit",
                                  }));
}

TEST_F(LogTest, RepeatsFoldIntoOneCounterLineRewrittenInPlace) {
    errlog log("repeat", true);
    const std::string msg = "the same message again";

    // Within one batch or across batches, the result is the same.
    log.log(0, msg);
    log.log(0, msg);
    errlog::wait_for_flush();
    std::vector<std::string> got = bodies(log_path());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "repeat: " + msg);
    EXPECT_EQ(got[1], "-          1 - ");
    // The counter is padded to a fixed width, so "1" and "12" give lines of equal length. The
    // writer can then overwrite the old line, and the file does not grow with further repeats.
    const auto size_after_first_repeat = read_file(log_path()).size();

    log.log(0, msg);
    errlog::wait_for_flush();
    got = bodies(log_path());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "-          2 - ");
    EXPECT_EQ(read_file(log_path()).size(), size_after_first_repeat);

    // Two repeats are already counted, so ten more make 12. The different line after them ends the
    // run, and its own repeat is counted from 1 again.
    for (int i = 0; i < 10; ++i)
        log.log(0, msg);
    log.log(0, "something else");
    log.log(0, "something else");
    errlog::wait_for_flush();
    got = bodies(log_path());
    EXPECT_EQ(got, (std::vector<std::string>{"repeat: " + msg, "-         12 - ",
                                             "repeat: something else", "-          1 - "}));
}

TEST_F(LogTest, ShortLinesAreNeverFolded) {
    // Stamp, blank, "x: ab" and the line feed stay below stamp + 17 bytes.
    errlog log("x", true);
    // Here 20 + 1 + 5 + 1 = 27 bytes. A counter line takes 20 + 1 + 15 + 1 = 37, so folding would
    // make the log longer.
    for (int i = 0; i < 3; ++i)
        log.log(0, "ab", 2);
    errlog::wait_for_flush();
    EXPECT_EQ(bodies(log_path()), (std::vector<std::string>(3, "x: ab")));
}

TEST_F(LogTest, DirectLinesAreWrittenAsGivenAndFold) {
    log_direct("STAMP direct line one\n", 5);
    // The first 5 bytes are left out of the comparison. This line makes the counter 1; the next,
    // with another stamp but the same text, makes it 2 and puts its own stamp on the counter line.
    log_direct("STAMP direct line one\n", 5);
    log_direct("OTHER direct line one\n", 5);
    log_direct("S2 tiny\n", 2);
    errlog::wait_for_flush();
    // The prefix is the line's own stamp: only what follows it must repeat,
    // and the counter line shows the latest stamp.
    EXPECT_EQ(read_file(log_path()),
              "STAMP direct line one\n"
              "OTHER -          2 - \n"
              "S2 tiny\n");
}

TEST_F(LogTest, CounterLineIsNotRewrittenOverTextAppendedMeanwhile) {
    // Another log is imported between two repeats: the counter line left in
    // the file is no longer at its end, so the repeat is written in full.
    errlog log("imp", true);
    const std::string msg = "a message long enough to fold";
    log.log(0, msg);
    log.log(0, msg);
    // The counter line has to be in the file before the import, or the appended text would not
    // come after it.
    errlog::wait_for_flush();
    write_file(m_dir / "start.log", "imported line\n");
    errlog::import_log(m_dir / "start.log");
    log.log(0, msg);
    errlog::wait_for_flush();

    std::vector<std::string> lines = split_lines(read_file(log_path()));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(body(lines[0]), "imp: " + msg);
    EXPECT_EQ(body(lines[1]), "-          1 - ");
    EXPECT_EQ(lines[2], "imported line");
    // The imported text ends in a line feed and the closing line begins with one, which leaves an
    // empty line between them.
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "--- log " + (m_dir / "start.log") + " ends ---");
    EXPECT_EQ(body(lines[5]), "imp: " + msg);
}

TEST_F(LogTest, EightThreadsLoseAndReorderNoLine) {
    const int threads = 8, per_thread = 25000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            errlog log("worker", true);
            char text[64];
            for (int i = 0; i < per_thread; ++i) {
                // Thread and line number make each text unique, so no line can be folded away and
                // the count stays exact.
                int n = snprintf(text, sizeof text, "t%d line %d", t, i);
                log.log(0, text, size_t(n));
            }
        });
    }
    for (auto& w : workers)
        w.join();
    errlog::wait_for_flush();

    // Holds the next number expected of each thread. Threads may mix freely, but a lost, doubled
    // or swapped line within one thread fails at once; the total at the end catches lines missing
    // from a thread's tail.
    std::vector<int> next(threads, 0);
    size_t count = 0;
    for (const std::string& line : split_lines(read_file(log_path()))) {
        ++count;
        ASSERT_TRUE(is_stamp(line.substr(0, stamp_len))) << line;
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str() + stamp_len, " worker: t%d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
    EXPECT_EQ(count, size_t(threads * per_thread));
}

TEST_F(LogTest, WaitForFlushWithoutLogFileStillReturns) {
    // Without a file the line is discarded, but the writer must still take it off its queue, or
    // the wait would not end.
    errlog::set_log_file("");
    errlog("nofile", true).log(0, "goes nowhere");
    errlog::wait_for_flush();
    EXPECT_TRUE(errlog::get_log_file().empty());
    EXPECT_FALSE(tovu::file_exists(log_path()));
}

TEST_F(LogTest, SetLogFileMakesThePathAbsolute) {
    ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
    errlog::set_log_file("rel.out");
    char real[4096];
    // The temporary folder's path may contain links, while the working directory is reported with
    // links resolved, so the expected path is resolved too.
    ASSERT_NE(realpath(m_dir.path().c_str(), real), nullptr);
    EXPECT_EQ(errlog::get_log_file(), std::string(real) + "/rel.out");
    errlog("rel", true).log(0, "here");
    errlog::wait_for_flush();
    EXPECT_EQ(bodies(m_dir / "rel.out"), std::vector<std::string>{"rel: here"});
}

TEST_F(LogTest, RotationMovesTheFullFileToBackups) {
    // With one backup, .0 is replaced and a left-over .1 is deleted. With two, the old .0 moves on
    // to .1 and no .2 appears.
    struct {
        int count;
        std::vector<std::string> left_over;  // backups present before
        std::vector<std::string> gone;       // backups that must be gone after
    } cases[] = {
        {1, {".0", ".1"}, {".1"}},
        {2, {".0"}, {".2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        temp_dir dir;
        const std::string path = dir / "velmora_helper.out";
        for (const std::string& suffix : c.left_over)
            write_file(path + suffix, "older backup " + suffix + "\n");
        errlog::set_log_file(path);
        errlog::set_log_rotate(1048576, c.count);

        errlog log("rot", true);
        const std::string filler(1000, 'r');
        // Just over 1 MiB in one go: the batch that crosses the size rotates.
        const int lines = 1048576 / 1000 + 50;
        for (int i = 0; i < lines; ++i)
            log.log(0, std::to_string(i) + " " + filler);
        errlog::wait_for_flush();
        log.log(0, "after rotation");
        errlog::wait_for_flush();

        const std::string backup = read_file(path + ".0");
        // The file is moved only once it has reached the limit, so the backup is at least that
        // large.
        EXPECT_GE(backup.size(), 1048576u);
        EXPECT_EQ(backup.find("older backup"), std::string::npos);
        std::vector<std::string> current = bodies(path);
        ASSERT_FALSE(current.empty());
        EXPECT_EQ(current.back(), "rot: after rotation");
        // Backup and current file together hold all 1098 lines and the last one, so rotation loses
        // nothing.
        EXPECT_EQ(split_lines(backup).size() + current.size(), size_t(lines) + 1);
        if (c.count == 2) {
            EXPECT_EQ(read_file(path + ".1"), "older backup .0\n");
        }
        for (const std::string& suffix : c.gone)
            EXPECT_FALSE(tovu::file_exists(path + suffix)) << suffix;
        // dir ends with this round of the loop, so the log has to leave its file first.
        errlog::set_log_rotate(0, 0);
        errlog::set_log_file("");
        errlog::wait_for_flush();
    }
}

TEST_F(LogTest, RepeatAfterRotationStartsTheNewFileWithTheLine) {
    // The stamped line is about 93 bytes, under the limit of 100, and the counter line's 37 bytes
    // take the file past it. So the first two calls fill one file, which is then rotated.
    errlog::set_log_rotate(100, 1);
    errlog log("rot", true);
    const std::string msg = "long enough to pass the rotation size of one hundred bytes........";
    log.log(0, msg);
    log.log(0, msg);
    errlog::wait_for_flush();
    // The same text again, but the new file has no line that a counter could refer to, so it is
    // written in full.
    log.log(0, msg);
    errlog::wait_for_flush();
    EXPECT_EQ(bodies(log_path() + ".0"), (std::vector<std::string>{"rot: " + msg, "-          1 - "}));
    EXPECT_EQ(bodies(log_path()), std::vector<std::string>{"rot: " + msg});
}

TEST_F(LogTest, CutKeepsTheNewestHalfOfTheCutSize) {
    // Once the file passes 524288 bytes, only its last 262144 stay.
    errlog::set_log_cut(524288);
    std::string big(600000, 0);
    // A running alphabet instead of one letter, so that a cut at a slightly wrong place shows.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    big.back() = '\n';
    log_direct(big, 0);
    errlog::wait_for_flush();
    std::string kept = read_file(log_path());
    // The cut goes by bytes and may begin in the middle of a line.
    EXPECT_EQ(kept, big.substr(big.size() - 262144));

    // Two lines that together pass the size, in one batch or two.
    std::string a(300000, 'A'), b(300000, 'B');
    a.back() = '\n';
    b.back() = '\n';
    // If each line is its own batch, 262144 + 300000 passes the limit both times and the file is
    // cut twice. In one batch it is cut once. Both ways end with the last 262144 bytes of b.
    log_direct(a, 0);
    log_direct(b, 0);
    errlog::wait_for_flush();
    const std::string all = kept + a + b;
    EXPECT_EQ(read_file(log_path()), all.substr(all.size() - 262144));

    // Below the size nothing is cut.
    log_direct("short\n", 0);
    errlog::wait_for_flush();
    EXPECT_EQ(read_file(log_path()).size(), 262144u + 6);
}

std::mutex g_sink_mutex;
// Points to a local variable of the running test, so the sink has to be removed before that test
// returns.
std::vector<std::string>* g_sunk = nullptr;
void collect(const char* text, size_t length) {
    // The sink is called by the writer and not by the test that logged the line, so access to the
    // list is guarded.
    std::lock_guard<std::mutex> l(g_sink_mutex);
    g_sunk->emplace_back(text, length);
}

TEST_F(LogTest, SinkReceivesLinesInsteadOfTheFile) {
    std::vector<std::string> sunk;
    g_sunk = &sunk;
    errlog::set_log_sink(collect);
    // A sink gets the name and the escaped text but no time stamp.
    errlog("sink", true).log(0, "to the\nsink");
    // The 5 prefix bytes and the blank after them are removed, as are all line ends at the close.
    log_direct("STAMP direct\r\n\n", 5);
    // Three bytes cannot hold a prefix of 5, so the text is passed on whole.
    log_direct("abc", 5);  // not longer than the prefix and its blank
    errlog::wait_for_flush();
    errlog::set_log_sink(nullptr);
    EXPECT_EQ(sunk, (std::vector<std::string>{"sink: to the`0asink", "direct", "abc"}));
    EXPECT_FALSE(tovu::file_exists(log_path()));
}

TEST_F(LogTest, CaughtNamesTheExceptionBeingHandled) {
    std::vector<std::string> sunk;
    g_sunk = &sunk;
    errlog::set_log_sink(collect);
    const errlog log("caught", true);
    try {
        throw tovu::exception("disk full");
    } catch (...) {
        // The message is taken from the exception being handled, so this call belongs inside a
        // catch block. An exception without a known text, like the int below, is logged as
        // "unknown".
        log.caught("save");
    }
    try {
        throw 7;
    } catch (...) {
        log.caught("close");
    }
    errlog::wait_for_flush();
    errlog::set_log_sink(nullptr);
    EXPECT_EQ(sunk, (std::vector<std::string>{"caught: save failed: disk full", "caught: close failed: unknown"}));
}

// A sink held inside a batch: swapping it waits until that call is over.
std::atomic<bool> g_slow_entered{false}, g_slow_release{false}, g_slow_returned{false};
// Reports that it was entered, spins until released and notes last of all that it is about to
// return.
void slow_sink(const char*, size_t) {
    g_slow_entered = true;
    while (!g_slow_release)
        std::this_thread::yield();
    g_slow_returned = true;
}

TEST_F(LogTest, SwappingTheSinkWaitsForTheBatchInFlight) {
    errlog::set_log_sink(slow_sink);
    errlog("sink", true).log(0, "held");
    // Swapping before the sink has been entered would prove nothing, as no call would be in
    // flight.
    while (!g_slow_entered)
        std::this_thread::yield();
    std::atomic<bool> swapped{false};
    bool old_sink_done_first = false;
    // The swap needs a thread of its own: it blocks until the sink returns, and only this test can
    // release the sink.
    std::thread swapper([&] {
        errlog::set_log_sink(nullptr);
        // Read right after the swap returns: false here would mean that the old sink was still
        // running.
        old_sink_done_first = g_slow_returned.load();
        swapped = true;
    });
    // The swap cannot finish while the old sink runs (this only lets a
    // broken swap show itself; a correct one passes however it is timed).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(swapped.load());
    g_slow_release = true;
    // Joining first makes it valid to read the plain bool that the other thread wrote.
    swapper.join();
    EXPECT_TRUE(old_sink_done_first);
    errlog::wait_for_flush();
}

int g_filtered = 0;
int drop_secret(const char* text, size_t length) {
    ++g_filtered;
    // Zero drops the line, any other value keeps it.
    return std::string(text, length).find("secret") == std::string::npos;
}

TEST_F(LogTest, FilterSeesTheNamedLineAndCanDropIt) {
    errlog::set_log_filter(drop_secret);
    errlog log("flt", true);
    log.log(0, "keep this");
    log.log(0, "a secret here");
    errlog::wait_for_flush();
    // The filter was asked about both lines, the dropped one included.
    EXPECT_EQ(g_filtered, 2);
    EXPECT_EQ(bodies(log_path()), std::vector<std::string>{"flt: keep this"});
}

TEST_F(LogTest, RunReportLevelPrefixesProcessAndThread) {
    errlog log("ctx", true);
    // No flush between the changes: the prefix depends on the level at the time of the call, not
    // on the level when the writer gets to the line. Level 1 adds the process, 2 the thread as
    // well, and 3 adds neither.
    g_run_report_level = 1;
    log.log(0, "one");
    g_run_report_level = 2;
    log.log(0, "two");
    g_run_report_level = 3;
    log.log(0, "three");
    g_run_report_level = 0;
    errlog::wait_for_flush();
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(bodies(log_path()),
              (std::vector<std::string>{"[" + pid + "] ctx: one",
                                        "[" + pid + ":" + std::to_string(gettid()) + "] ctx: two",
                                        "ctx: three"}));
}

TEST_F(LogTest, EchoToStandardErrorWhenEnabled) {
    temp_dir dir;
    const std::string err_path = dir / "stderr.txt";
    // Text still buffered belongs to the old target, so it is written out before descriptor 2 is
    // exchanged.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    errlog::enable_errlog_stderr(true);
    errlog("echo", true).log(0, "to both\n");
    log_direct("DIRECT as is\n", 6);
    // The writer must be done while descriptor 2 still points to the file, or the echo would go to
    // the real standard error.
    errlog::wait_for_flush();
    errlog::enable_errlog_stderr(false);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);

    std::vector<std::string> echoed = split_lines(read_file(err_path));
    ASSERT_EQ(echoed.size(), 2u);
    // A line feed inside the text is escaped and the log adds its own line end. The direct line
    // brings its own and gets no second one.
    EXPECT_EQ(body(echoed[0]), "echo: to both`0a");
    EXPECT_EQ(echoed[1], "DIRECT as is");
    std::vector<std::string> written = split_lines(read_file(log_path()));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(body(written[0]), "echo: to both`0a");
    EXPECT_EQ(written[1], "DIRECT as is");
}

TEST_F(LogTest, ImportLogAppendsAFileAndItsClosingLine) {
    errlog("imp", true).log(0, "before");
    errlog::wait_for_flush();
    const std::string before = read_file(log_path());

    // A missing file adds nothing, not even the closing line.
    errlog::import_log(m_dir / "missing.log");
    EXPECT_EQ(read_file(log_path()), before);

    // The last line has no line feed; the one that starts the closing line ends it.
    write_file(m_dir / "net.log", "net 1\nnet 2");
    errlog::import_log(m_dir / "net.log");
    EXPECT_EQ(read_file(log_path()),
              before + "net 1\nnet 2" + "\n--- log " + (m_dir / "net.log") + " ends ---\n");
}

TEST(LogPaths, GuessNetstartLog) {
    EXPECT_EQ(errlog::guess_netstart_log("/opt/x"), "/opt/x/vorq_network_start.log");
    // With no folder given, the path is built from the folder above the program's own.
    EXPECT_EQ(errlog::guess_netstart_log(nullptr),
              tovu::dirname(tovu::get_exe_path()) + "/../vorq_network_start.log");
}

TEST(LogPaths, CurrentTimestampIsUtcNow) {
    // The stamp's own clock: time() reads a coarser one, which can still
    // show the last second just after the stamp's clock has moved on.
    const time_t before = time_t(tovu::absolute_time_t());
    const std::string stamp = tovu::current_timestamp();
    ASSERT_TRUE(is_stamp(stamp)) << stamp;
    struct tm tm = {};
    ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
    // timegm reads the fields as UTC, where mktime would apply the local time zone. Stamps hold
    // whole seconds, so both bounds include equality.
    const time_t parsed = timegm(&tm);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, time_t(tovu::absolute_time_t()));
}

// The plug-in hooks: with them set, this deliverable's writer is bypassed.
std::vector<std::string>* g_forwarded = nullptr;
int g_forwarded_flushes = 0;
void host_flush() { ++g_forwarded_flushes; }
void host_direct(const char* text, size_t length, size_t prefix, errlog::release_fn release) {
    g_forwarded->push_back(std::string(text, length) + "|" + std::to_string(prefix));
    // With the hook set, the buffer is the host's to release; without this call it would leak.
    release(text);
}
void host_log(const char* text, size_t length) { g_forwarded->emplace_back(text, length); }

TEST_F(LogTest, HostHooksReceiveLinesOfAPluginCopy) {
    std::vector<std::string> forwarded;
    g_forwarded = &forwarded;
    tovu::x_errlog_wait_for_flush = host_flush;
    tovu::x_errlog_log_line_direct = host_direct;
    tovu::x_errlog_host_log = host_log;
    log_direct("T line\n", 1);
    errlog("plug", true).log(0, "hello");
    errlog(nullptr, true).log(0, "bare");
    errlog::wait_for_flush();
    // Taken out before the checks, since TearDown and later tests need the program's own writer
    // again and g_forwarded points to a local list.
    tovu::x_errlog_wait_for_flush = nullptr;
    tovu::x_errlog_log_line_direct = nullptr;
    tovu::x_errlog_host_log = nullptr;

    EXPECT_EQ(g_forwarded_flushes, 1);
    // The direct line arrives unchanged with its prefix length, the others without a stamp, and a
    // null name adds nothing.
    EXPECT_EQ(forwarded, (std::vector<std::string>{"T line\n|1", "plug: hello", "bare"}));
    // Flushes the own writer this time, so the missing file shows that no line reached it.
    errlog::wait_for_flush();
    EXPECT_FALSE(tovu::file_exists(log_path()));
}

TEST_F(LogTest, ScopeGuardFlushes) {
    {
        // Flushes in its destructor at the end of the block, so no explicit wait is needed before
        // the file is read.
        tovu::wait_for_flush_task guard;
        errlog("guard", true).log(0, "flushed on the way out");
    }
    EXPECT_EQ(bodies(log_path()), std::vector<std::string>{"guard: flushed on the way out"});
}

}  // namespace
