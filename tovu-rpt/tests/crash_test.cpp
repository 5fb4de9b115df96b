#include "tovu-rpt/crash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::exists;
using velmora_test::mode_of;
using velmora_test::read_file;
using velmora_test::run;
using velmora_test::split_lines;
using velmora_test::temp_dir;

const std::string demo = CRASH_DEMO_PATH;

struct run_result {
    int status = -1;   // waitpid's status
    std::string out;
    std::string err;
};

// Runs program with args in folder dir and waits for it; standard output
// and error are collected through files in dir.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir) {
    const std::string out_path = dir + "/.stdout", err_path = dir + "/.stderr";
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    run_result r;
    waitpid(pid, &r.status, 0);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

struct frame {
    int number;
    uint64_t address;
    std::string image;
    uint64_t offset;
};

struct section {
    int index;
    bool crashed;
    std::string text;   // heading, frame lines, empty line
    std::vector<frame> frames;
};

struct report {
    std::vector<section> threads;
    std::vector<std::string> images;   // lines after "Binary Images:"
};

// "Thread N:" or "Thread N Crashed:".
bool parse_heading(const std::string& line, int& index, bool& crashed) {
    if (line.rfind("Thread ", 0) != 0 || line.empty() || line.back() != ':')
        return false;
    std::string rest = line.substr(7, line.size() - 8);
    crashed = rest.size() > 8 && rest.compare(rest.size() - 8, 8, " Crashed") == 0;
    if (crashed)
        rest.resize(rest.size() - 8);
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos)
        return false;
    index = std::stoi(rest);
    return true;
}

// "%3d - %#18llx [%s] +%llu".
bool parse_frame(const std::string& line, frame& f) {
    const size_t dash = line.find(" - "), open = line.find(" ["), close = line.rfind("] +");
    if (dash != 3 || open == std::string::npos || close == std::string::npos || close < open)
        return false;
    const std::string address = line.substr(dash + 3, open - dash - 3);
    const size_t hex = address.find("0x");
    if (hex == std::string::npos || address.find_first_not_of(' ') != hex || address.size() != 18)
        return false;
    f.number = std::stoi(line.substr(0, 3));
    f.address = std::stoull(address.substr(hex), nullptr, 16);
    f.image = line.substr(open + 2, close - open - 2);
    f.offset = std::stoull(line.substr(close + 3));
    return true;
}

report parse_report(const std::string& text) {
    report r;
    bool in_images = false;
    for (const std::string& line : split_lines(text)) {
        int index;
        bool crashed;
        frame f;
        if (in_images) {
            if (!line.empty())
                r.images.push_back(line);
        } else if (line == "Binary Images:") {
            in_images = true;
        } else if (parse_heading(line, index, crashed)) {
            r.threads.push_back(section{index, crashed, line + "\n", {}});
        } else if (!r.threads.empty() && parse_frame(line, f)) {
            r.threads.back().frames.push_back(f);
            r.threads.back().text += line + "\n";
        } else if (line.empty() && !r.threads.empty()) {
            r.threads.back().text += "\n";
        } else {
            ADD_FAILURE() << "unexpected report line: " << line;
        }
    }
    return r;
}

// The functions holding the frames' addresses, one addr2line run per image;
// frames after the first hold return addresses, which belong to the call
// before them.
std::vector<std::string> functions_at(const std::vector<frame>& frames) {
    std::vector<std::string> names(frames.size());
    std::map<std::string, std::vector<size_t>> by_image;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].image != "??")
            by_image[frames[i].image].push_back(i);
    for (const auto& [image, indexes] : by_image) {
        std::string command = "addr2line -f -C -e '" + image + "'";
        for (size_t i : indexes) {
            char offset[32];
            const frame& f = frames[i];
            snprintf(offset, sizeof offset, " 0x%llx",
                     (unsigned long long)(f.number > 1 ? f.offset - 1 : f.offset));
            command += offset;
        }
        const std::vector<std::string> lines = split_lines(run(command));
        for (size_t k = 0; k < indexes.size() && 2 * k < lines.size(); ++k)
            names[indexes[k]] = lines[2 * k];
    }
    return names;
}

std::string function_at(const frame& f) { return functions_at({f})[0]; }

struct demo_output {
    int pid = 0;
    uint64_t global = 0;
    int threads = 0;
};

demo_output parse_demo(const std::string& out) {
    demo_output d;
    for (const std::string& line : split_lines(out)) {
        if (line.rfind("pid=", 0) == 0)
            d.pid = std::stoi(line.substr(4));
        else if (line.rfind("global=", 0) == 0)
            d.global = std::stoull(line.substr(7), nullptr, 16);
        else if (line.rfind("threads=", 0) == 0)
            d.threads = std::stoi(line.substr(8));
    }
    return d;
}

const section* crashed_section(const report& r) {
    const section* found = nullptr;
    for (const section& s : r.threads)
        if (s.crashed) {
            EXPECT_EQ(found, nullptr) << "two crashed sections";
            found = &s;
        }
    return found;
}

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// llvm-objdump's view of a core: its header line and load commands as
// key/value maps, in file order.
struct objdump_core {
    int rc = -1;
    std::string header;
    std::vector<std::map<std::string, std::string>> commands;
};

objdump_core read_core(const std::string& path) {
    objdump_core c;
    const std::string out = run("llvm-objdump-14 --macho --private-headers '" + path +
                                  "' 2>&1; echo \"rc=$?\"");
    bool header_next = false;
    for (const std::string& line : split_lines(out)) {
        if (line.rfind("rc=", 0) == 0) {
            c.rc = std::stoi(line.substr(3));
            continue;
        }
        if (header_next) {
            c.header = line;
            header_next = false;
            continue;
        }
        if (line.find("magic") != std::string::npos && line.find("cputype") != std::string::npos) {
            header_next = true;
            continue;
        }
        if (line.rfind("Load command", 0) == 0) {
            c.commands.emplace_back();
            continue;
        }
        if (c.commands.empty())
            continue;
        c.commands.back()["text"] += line + "\n";
        std::istringstream in(line);
        std::string key, value;
        in >> key;
        std::getline(in, value);
        value.erase(0, value.find_first_not_of(' '));
        if (!key.empty() && !c.commands.back().count(key))
            c.commands.back()[key] = value;
    }
    return c;
}

uint64_t number(const std::string& text) { return std::stoull(text, nullptr, 0); }

TEST(CrashHandler, SegvWritesReportsCoreAndRunsTheFinalFunctionOnce) {
    temp_dir dir;
    auto r = run_program(demo, {"--threads", "1", "--final", dir / "marker", "segv"}, dir.path());
    EXPECT_TRUE(killed(r.status)) << r.status;
    EXPECT_NE(r.err.find("Application crash handler caught exception: 1\n"), std::string::npos) << r.err;
    const demo_output d = parse_demo(r.out);
    ASSERT_GT(d.pid, 0);
    const std::string base = dir / ("crash_demo." + std::to_string(d.pid));
    for (const char* suffix : {".crash", ".minicrash", ".core"})
        EXPECT_EQ(mode_of(base + suffix), 0600) << suffix;
    EXPECT_EQ(read_file(dir / "marker"), "ran\n");

    // Every thread once, numbered in order, one of them crashed; the short
    // report is that section alone.
    const report rep = parse_report(read_file(base + ".crash"));
    ASSERT_EQ(int(rep.threads.size()), d.threads);
    for (size_t i = 0; i < rep.threads.size(); ++i)
        EXPECT_EQ(rep.threads[i].index, int(i));
    const section* crashed = crashed_section(rep);
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(read_file(base + ".minicrash"), crashed->text);
    ASSERT_GE(crashed->frames.size(), 2u);
    EXPECT_EQ(crashed->frames[0].image, demo);
    EXPECT_EQ(function_at(crashed->frames[0]), "crash_here");
    EXPECT_EQ(function_at(crashed->frames[1]), "main");
    for (size_t i = 0; i < crashed->frames.size(); ++i)
        EXPECT_EQ(crashed->frames[i].number, int(i + 1));
    // The waiter on the scheduler pool wrote the report: it is listed with
    // its own state, inside the crash sequence.
    std::vector<frame> others;
    for (const section& s : rep.threads)
        if (!s.crashed)
            others.insert(others.end(), s.frames.begin(), s.frames.end());
    bool waiter_seen = false;
    for (const std::string& name : functions_at(others))
        if (name.find("waiter") != std::string::npos)
            waiter_seen = true;
    EXPECT_TRUE(waiter_seen) << read_file(base + ".crash");

    ASSERT_FALSE(rep.images.empty());
    // "%#18lx - %#18lx %s": load address, end of code, path.
    const std::string& first_image = rep.images[0];
    ASSERT_GT(first_image.size(), 40u);
    EXPECT_EQ(first_image.substr(18, 3), " - ") << first_image;
    EXPECT_EQ(first_image.substr(39), " " + demo);
    EXPECT_LT(std::stoull(first_image.substr(0, 18), nullptr, 16),
              std::stoull(first_image.substr(21, 18), nullptr, 16));

    // The core: recognised by file and llvm-objdump, one thread command per
    // thread, the crashed thread's registers where the report's first frame
    // is, and a known global's bytes where its segment says.
    EXPECT_NE(run("file -b '" + base + ".core'").find("Mach-O 64-bit x86_64 core"), std::string::npos);
    const objdump_core core = read_core(base + ".core");
    ASSERT_EQ(core.rc, 0);
    EXPECT_NE(core.header.find("MH_MAGIC_64"), std::string::npos) << core.header;
    EXPECT_NE(core.header.find("CORE"), std::string::npos) << core.header;
    std::vector<const std::map<std::string, std::string>*> threads;
    bool global_found = false;
    std::ifstream core_file(base + ".core", std::ios::binary);
    for (const auto& cmd : core.commands) {
        const std::string kind = cmd.at("cmd");
        if (kind == "LC_THREAD") {
            threads.push_back(&cmd);
            continue;
        }
        ASSERT_EQ(kind, "LC_SEGMENT_64");
        const uint64_t vmaddr = number(cmd.at("vmaddr")), vmsize = number(cmd.at("vmsize"));
        const uint64_t fileoff = number(cmd.at("fileoff"));
        EXPECT_EQ(number(cmd.at("filesize")), vmsize);
        if (d.global >= vmaddr && d.global + 32 <= vmaddr + vmsize) {
            global_found = true;
            std::string bytes(32, '\0');
            core_file.seekg(std::streamoff(fileoff + (d.global - vmaddr)));
            core_file.read(&bytes[0], 32);
            EXPECT_EQ(bytes, std::string("known-global:0123456789abcdefgh", 32));
        }
    }
    EXPECT_TRUE(global_found);
    ASSERT_EQ(int(threads.size()), d.threads);
    for (const auto* t : threads)
        EXPECT_EQ(t->at("cmdsize"), "748");   // thread, float and exception state
    char want[40];
    snprintf(want, sizeof want, "rip 0x%016llx", (unsigned long long)crashed->frames[0].address);
    const std::string& crashed_regs = threads[size_t(crashed->index)]->at("text");
    EXPECT_NE(crashed_regs.find(want), std::string::npos) << crashed_regs;
}

TEST(CrashHandler, StackOverflowOnAFrameworkThreadIsReported) {
    temp_dir dir;
    auto r = run_program(demo, {"overflow"}, dir.path());
    EXPECT_TRUE(killed(r.status)) << r.status << r.err;
    const demo_output d = parse_demo(r.out);
    const report rep = parse_report(read_file(dir / ("crash_demo." + std::to_string(d.pid) + ".crash")));
    const section* crashed = crashed_section(rep);
    ASSERT_NE(crashed, nullptr);
    bool recursion_seen = false;
    for (const std::string& name : functions_at(crashed->frames))
        if (name == "recurse_forever")
            recursion_seen = true;
    EXPECT_TRUE(recursion_seen) << crashed->text;
}

// An abort walks its own frames through the unwind tables. Once with
// another thread parked inside dl_iterate_phdr, holding the loader's lock:
// the walk must not need it (the program's alarm would end it otherwise).
class CrashAbort : public testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Actions, CrashAbort, testing::Values("abort", "abort-loader-held"));

TEST_P(CrashAbort, IsReportedFromTheAbortingThread) {
    temp_dir dir;
    auto r = run_program(demo, {"--threads", "1", GetParam()}, dir.path());
    EXPECT_TRUE(killed(r.status)) << r.status;
    EXPECT_NE(r.err.find("Application crash handler caught abort\n"), std::string::npos) << r.err;
    const demo_output d = parse_demo(r.out);
    const std::string base = dir / ("crash_demo." + std::to_string(d.pid));
    const report rep = parse_report(read_file(base + ".crash"));
    ASSERT_EQ(int(rep.threads.size()), d.threads);
    const section* crashed = crashed_section(rep);
    ASSERT_NE(crashed, nullptr);
    bool main_seen = false;
    for (const std::string& name : functions_at(crashed->frames))
        if (name.rfind("main", 0) == 0)   // main or its cold part
            main_seen = true;
    EXPECT_TRUE(main_seen) << crashed->text;

    // The aborting thread's state comes from its signal context: one entry.
    const objdump_core core = read_core(base + ".core");
    ASSERT_EQ(core.rc, 0);
    std::vector<std::string> sizes;
    for (const auto& cmd : core.commands)
        if (cmd.at("cmd") == "LC_THREAD")
            sizes.push_back(cmd.at("cmdsize"));
    ASSERT_EQ(int(sizes.size()), d.threads);
    for (size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], int(i) == crashed->index ? "184" : "748") << i;
}

// Other ways into the crash path, each with what it must show.
TEST(CrashHandler, EntryPointsAndNames) {
    struct row {
        std::vector<std::string> args;
        const char* message;
        bool limited;
    };
    const row rows[] = {
        {{"--limit", "deep"}, "Application crash handler caught exception: 1\n", true},
        {{"drop-dead"}, "Application crash handler caught exception: 2\n", false},
        {{"anon"}, "Application crash handler caught exception: 2\n", false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.args.back());
        temp_dir dir;
        auto r = run_program(demo, w.args, dir.path());
        EXPECT_TRUE(killed(r.status)) << r.status;
        EXPECT_NE(r.err.find(w.message), std::string::npos) << r.err;
        const demo_output d = parse_demo(r.out);
        const int number = w.limited ? d.pid % 10 : d.pid;
        const std::string base = dir / ("crash_demo." + std::to_string(number));
        for (const char* suffix : {".crash", ".minicrash", ".core"})
            EXPECT_TRUE(exists(base + suffix)) << suffix;
        if (w.limited) {
            EXPECT_FALSE(exists(dir / ("crash_demo." + std::to_string(d.pid) + ".crash")));
        }
        const report rep = parse_report(read_file(base + ".crash"));
        const section* crashed = crashed_section(rep);
        ASSERT_NE(crashed, nullptr);
        ASSERT_FALSE(crashed->frames.empty());
        const frame& first = crashed->frames[0];
        if (w.args.back() == "deep") {
            // 150 nested calls: frames 1 to 99 only.
            EXPECT_EQ(crashed->frames.size(), 99u);
            EXPECT_EQ(crashed->frames.back().number, 99);
            EXPECT_EQ(function_at(first), "crash_here");
            EXPECT_EQ(function_at(crashed->frames[1]), "recurse_then_crash");
        } else if (w.args.back() == "anon") {
            // Code in no image: "??" and the whole address.
            EXPECT_EQ(first.image, "??");
            EXPECT_EQ(first.offset, first.address);
        } else {
            EXPECT_EQ(function_at(first), "tovu::drop_dead()");
        }
    }
}

TEST(CrashHandler, TwoThreadsCrashingAtOnceRunTheFinalFunctionOnce) {
    temp_dir dir;
    auto r = run_program(demo, {"--final", dir / "marker", "two"}, dir.path());
    EXPECT_TRUE(killed(r.status)) << r.status;
    EXPECT_EQ(read_file(dir / "marker"), "ran\n");
    const demo_output d = parse_demo(r.out);
    const report rep = parse_report(read_file(dir / ("crash_demo." + std::to_string(d.pid) + ".crash")));
    EXPECT_NE(crashed_section(rep), nullptr);
}

TEST(CrashHandler, CoreWhoseMemoryCannotBeReadIsDeleted) {
    temp_dir dir;
    auto r = run_program(demo, {"--final", dir / "marker", "--truncated-map", dir / "shrunk", "segv"}, dir.path());
    EXPECT_TRUE(killed(r.status)) << r.status;
    const demo_output d = parse_demo(r.out);
    const std::string core = "crash_demo." + std::to_string(d.pid) + ".core";
    EXPECT_NE(r.err.find("TovuCoreDump: failed to read target's memory\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TovuCoreDump: Deleting corrupt core file " + core + "\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(dir / core));
    // The reports and the final step do not depend on the core.
    EXPECT_TRUE(exists(dir / ("crash_demo." + std::to_string(d.pid) + ".crash")));
    EXPECT_EQ(read_file(dir / "marker"), "ran\n");
}

TEST(CrashHandler, NoHandlerWithoutInstallation) {
    temp_dir dir;
    auto r = run_program(demo, {"--no-install", "segv"}, dir.path());
    EXPECT_FALSE(killed(r.status));
    EXPECT_EQ(r.err.find("Application crash handler"), std::string::npos);
}

// --- The writers called directly, in this process ---

std::atomic<bool> g_stop{false};

int thread_count() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(CrashDump, ReportsLiveThreadsAndNeverReplacesAFile) {
    temp_dir dir;
    g_stop = false;
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i)
        workers.emplace_back([] {
            while (!g_stop)
                usleep(1000);
        });
    const int32_t self = int32_t(syscall(SYS_gettid));
    const int before = thread_count();
    const std::string report_path = dir / "r.crash", short_path = dir / "r.minicrash";
    EXPECT_EQ(TovuCrashDump(report_path.c_str(), short_path.c_str(), self, nullptr), 0);
    const int after = thread_count();

    const std::string first = read_file(report_path);
    const report rep = parse_report(first);
    if (before == after) {
        EXPECT_EQ(int(rep.threads.size()), before);
    }
    const section* crashed = crashed_section(rep);
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(read_file(short_path), crashed->text);
    bool test_body_seen = false;
    for (const std::string& name : functions_at(crashed->frames))
        if (name.find("ReportsLiveThreadsAndNeverReplacesAFile_Test::TestBody") != std::string::npos)
            test_body_seen = true;
    EXPECT_TRUE(test_body_seen) << crashed->text;

    // A second report of the same names writes nothing.
    EXPECT_EQ(TovuCrashDump(report_path.c_str(), short_path.c_str(), self, nullptr), EEXIST);
    EXPECT_EQ(read_file(report_path), first);
    // The writer gives up as soon as either file exists.
    velmora_test::write_file(dir / "s.minicrash", "older");
    EXPECT_EQ(TovuCrashDump((dir / "s.crash").c_str(), (dir / "s.minicrash").c_str(), self, nullptr),
              EEXIST);
    EXPECT_EQ(read_file(dir / "s.crash"), "");
    EXPECT_EQ(read_file(dir / "s.minicrash"), "older");
    // Nor does the core writer replace a file.
    velmora_test::write_file(dir / "c.core", "older");
    EXPECT_EQ(TovuCoreDump((dir / "c.core").c_str(), nullptr), 0);
    EXPECT_EQ(read_file(dir / "c.core"), "older");

    // The other threads were sampled, not stopped: they still end.
    g_stop = true;
    for (auto& t : workers)
        t.join();
}

int g_enable_calls = 0;
void fake_enable() { ++g_enable_calls; }
void crash_function_a() {}
void crash_function_b() {}

TEST(CrashHandler, PlugInUsesTheHostsHolderAndHandler) {
    // A plug-in bound to a host: the host's holder and installer serve it.
    void (*host_holder)() = nullptr;
    tovu::x_final_crash_function = &host_holder;
    tovu::x_enable_debug_dump = fake_enable;
    struct sigaction before, after;
    sigaction(SIGSEGV, nullptr, &before);

    tovu::set_crash_call(crash_function_a);
    EXPECT_EQ(host_holder, &crash_function_a);
    EXPECT_EQ(tovu::x_final_crash_function_call, nullptr);
    tovu::enable_debug_dump();
    EXPECT_EQ(g_enable_calls, 1);
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(before.sa_sigaction, after.sa_sigaction);
    tovu::set_crash_call(nullptr);
    EXPECT_EQ(host_holder, nullptr);

    // Without a host, the framework's own holder.
    tovu::x_final_crash_function = nullptr;
    tovu::x_enable_debug_dump = nullptr;
    tovu::set_crash_call(crash_function_b);
    EXPECT_EQ(tovu::x_final_crash_function_call, &crash_function_b);
    tovu::set_crash_call(nullptr);
    EXPECT_EQ(tovu::x_final_crash_function_call, nullptr);
}

}  // namespace
