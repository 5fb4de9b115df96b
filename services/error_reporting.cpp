#include "services/error_reporting.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "tovu-rpt/net/autotransport_c.h"
#include "tovu-rpt/clocks.h"
#include "tovu-rpt/config_store.h"
#include "common/configuration.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/net/crashdump_channel.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/zstream.h"

namespace tovu {

namespace {

typedef std::map<std::string, std::string> string_map;

// The crash command line, filled at arming time so that the crash path only
// forks and executes.
char g_executable[1024];
alignas(char*) char g_arguments[2048];
std::atomic<int> g_armed{0};

void crash_call() {
    if (!g_armed.load())
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        execv(g_executable, reinterpret_cast<char* const*>(g_arguments));
        _exit(127);
    }
}

// Lays the argument vector out in area: the pointer table, then the strings.
bool build_arguments(const std::vector<std::string>& args, char* area, size_t room) {
    const size_t table = (args.size() + 1) * sizeof(char*);
    size_t need = table;
    for (const std::string& a : args)
        need += a.size() + 1;
    if (need > room)
        return false;
    char** pointers = reinterpret_cast<char**>(area);
    char* text = area + table;
    for (size_t i = 0; i < args.size(); ++i) {
        pointers[i] = text;
        memcpy(text, args[i].c_str(), args[i].size() + 1);
        text += args[i].size() + 1;
    }
    pointers[args.size()] = nullptr;
    return true;
}

string_map pairs_of(const std::string& text) { return text.empty() ? string_map() : cgi_parse_param(text); }

// The pairs with secret values shown as "***".
std::string shown_pairs(const std::string& text) {
    string_map m = pairs_of(text);
    for (auto& entry : m)
        if (velmora::is_secret_key(entry.first))
            entry.second = "***";
    return cgi_get_param(m, urlencode_strict);
}

void put_u32le(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

std::string gzip_of(const std::string& bytes) {
    zlib_compress z(true);
    netbuf out;
    z.push(out, bytes.data(), bytes.size());
    z.finish(out);
    return out.to_string();
}

class error_reporting_core : public crashdumpChannelSink {
public:
    error_reporting_core(error_reporting_cb* record, const string_map& data, const std::vector<std::string>& files,
                         const std::string& small_info)
        : m_record(record), m_data(data), m_small(small_info) {
        list_files(files);
    }
    ~error_reporting_core() override {
        if (m_at)
            autotransport_delete(m_at);
        state(7);
    }

    void run() {
        if (m_local.empty()) {
            m_log.fmt_verbose("no files");
            return;
        }
        try {
            upload();
        } catch (...) {
            m_log.fmt_verbose("exception");
            state(6);
        }
        m_log.fmt_verbose("done");
        state(5);
        if (m_at) {
            autotransport_delete(m_at);
            m_at = nullptr;
        }
    }

    // How many files the server said it received.
    size_t received() const { return m_received.load(); }

    void crashdump_received(const uint64_t& id) override {
        m_log.fmt_verbose("file %1% received", id);
        ++m_received;
        m_sent += m_current_size;
        send_next();
    }
    void crashdump_error(const uint64_t& id) override {
        m_log.fmt_verbose("file %1% error", id);
        m_sent += m_current_size;
        send_next();
    }
    void accept_crashdumps(const uint64_t& age, const std::vector<uint64_t>& answers) override {
        m_log.fmt_verbose("got accept_crashdumps age=%1% ret size %2%", age, answers.size());
        if (answers.size() == m_offered.size() &&
            std::any_of(answers.begin(), answers.end(), [](uint64_t a) { return a != 0; })) {
            m_answers = answers;
            m_next = size_t(std::find_if(answers.begin(), answers.end(), [](uint64_t a) { return a != 0; }) -
                            answers.begin());
            m_state = 2;
            ask(2);
            // The loop asks again at once, not at its next 50 ms turn.
            m_wake.post();
            return;
        }
        if (answers.size() == m_offered.size())
            m_log.fmt_verbose("server doesnt accept any info");
        stop_running();
    }

private:
    bool ask(int32_t s) {
        try {
            return m_record->set_state && m_record->set_state(m_record, s);
        } catch (...) {
            return false;
        }
    }
    void state(int32_t s) { ask(s); }

    void stop_running() {
        m_record->running = 0;
        m_running = false;
        m_wake.post();
    }

    void list_files(const std::vector<std::string>& files) {
        uint64_t total = 0;
        for (const std::string& path : files) {
            if (m_local.size() >= 11)
                break;
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                unlink(path.c_str());
                continue;
            }
            const std::string size = std::to_string(int64_t(st.st_size));
            const std::string age = std::to_string(int64_t(time(nullptr) - st.st_mtime));
            m_offered.push_back({{"file", basename(path)}, {"size", size}, {"age", age}});
            m_local.push_back({{"file", path}, {"size", size}, {"age", age}});
            total += uint64_t(st.st_size);
        }
        m_total = uint32_t(std::min<uint64_t>(total, UINT32_MAX));
        m_log.fmt_verbose("total %1% to report of size %2%", m_local.size(), total);
    }

    void upload() {
        m_log.fmt_verbose("init");
        m_at = autotransport_new();
        autotransport_set_report(m_at, &report_line, this);
        string_map merged = pairs_of(m_data["connect_options"]);
        for (const auto& entry : pairs_of(m_data["reproduce"]))
            merged[entry.first] = entry.second;
        autotransport_set_no_read_options(m_at, 1);
        const std::string raw = cgi_get_param(merged, urlencode_strict);
        autotransport_set_raw_parameters(m_at, raw.data(), int(raw.size()));
        autotransport_set_target(m_at, m_data["connect"].c_str());
        m_log.fmt_verbose("connecting");
        if (!ask(0))
            return;
        m_last_heard = relative_time();
        if (!autotransport_connect(m_at, 20, this, &on_received, &on_broken, nullptr, &on_closed, &on_error,
                                   &on_pong)) {
            m_log.fmt_verbose("could not connect to server!");
            throw exception("connect");
        }
        if (!ask(1))
            return;
        m_channel = autotransport_open_channel_ssl(m_at, crashdumpChannel::proto());
        netbuf small;
        small.append(m_small);
        netbuf offer = crashdumpChannel::accept_crashdumps(m_offered, small);
        if (m_channel < 0 || !autotransport_send(m_at, m_channel, offer.get_ptr())) {
            m_log.fmt_verbose("could not connect to server!");
            throw exception("offer");
        }
        m_record->running = 1;
        m_running = true;
        m_log.fmt_verbose("running");
        int64_t last_ping = relative_time();
        const int64_t limit_ms = 20 * 1000, ping_ms = limit_ms / 3;
        while (m_running) {
            m_wake.wait_ms(50);
            if (m_state == 2) {
                if (ask(2)) {
                    if (ask(3)) {
                        m_state = 4;
                        state(4);
                        send_next();
                    } else {
                        stop_running();
                    }
                }
            } else if (m_state == 4 && m_record->set_progress) {
                const int64_t p = m_total ? int64_t(m_sent * 1000 / m_total) : 0;
                m_record->set_progress(m_record, int32_t(std::max<int64_t>(p, 10)));
            }
            const int64_t now = relative_time();
            if (now - m_last_heard.load() > limit_ms) {
                m_log.fmt_verbose("nothing heard for %1% ms", now - m_last_heard.load());
                throw exception("silence");
            }
            if (now - last_ping >= ping_ms) {
                if (!autotransport_ping(m_at, nullptr))
                    throw exception("ping");
                m_log.fmt_verbose("ping sent");
                last_ping = now;
            }
        }
        if (m_broken)
            throw exception("broken");
    }

    void send_next() {
        m_log.fmt_verbose("sending next file %1%", m_next);
        while (m_running && m_next < m_local.size()) {
            const size_t i = m_next++;
            const std::string path = m_local[i]["file"];
            if (m_answers[i] == 0) {
                unlink(path.c_str());
                continue;
            }
            netbuf bytes;
            try {
                // Read whole into one buffer: pieces would be joined again
                // on the way out, a copy of the file.
                const uint64_t listed = std::stoull(m_local[i]["size"]);
                get_file(bytes, path, size_t(std::max<uint64_t>(listed + 1, 65536)));
            } catch (...) {
                unlink(path.c_str());
                continue;
            }
            unlink(path.c_str());
            m_current_size = uint64_t(bytes.size());
            netbuf message = crashdumpChannel::send_crashdump(m_answers[i], bytes);
            if (!autotransport_send(m_at, m_channel, message.get_ptr()))
                stop_running();
            return;
        }
        stop_running();
    }

    static error_reporting_core* self(void* user) { return static_cast<error_reporting_core*>(user); }
    static void report_line(void* user, const char* text) { self(user)->m_log.fmt_verbose("log %1%", text); }
    static void on_received(void* user, long long channel, void* buffer) {
        error_reporting_core* c = self(user);
        c->m_last_heard = relative_time();
        if (channel != c->m_channel)
            return;
        netbuf message;
        message.assign_from_ptr(buffer);
        try {
            crashdumpChannel::received(message, c);
        } catch (...) {
            c->m_log.caught("received");
        }
    }
    static void on_broken(void* user) {
        self(user)->m_broken = true;
        self(user)->stop_running();
    }
    static void on_closed(void* user, long long channel) {
        if (channel == self(user)->m_channel) {
            self(user)->m_broken = true;
            self(user)->stop_running();
        }
    }
    static void on_error(void* user, long long channel, const char*) { on_closed(user, channel); }
    static void on_pong(void* user, void*) {
        self(user)->m_last_heard = relative_time();
        self(user)->m_log.fmt_verbose("received pong");
    }

    const errlog m_log{"error_reporting"};
    error_reporting_cb* m_record;
    string_map m_data;
    std::string m_small;
    autotransport* m_at = nullptr;
    long long m_channel = -1;
    size_t m_next = 0;
    uint64_t m_current_size = 0;
    uint64_t m_sent = 0;
    std::atomic<size_t> m_received{0};
    uint32_t m_total = 0;
    semaphore m_wake{1000000, 0};
    std::atomic<int64_t> m_last_heard{0};
    std::atomic<int32_t> m_state{0};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_broken{false};
    std::vector<uint64_t> m_answers;
    std::vector<string_map> m_offered;
    std::vector<string_map> m_local;
};

[[noreturn]] void nothing_sent() { throw 1; }

std::vector<std::string> split_extensions(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find('#', from);
        if (end == std::string::npos)
            end = text.size();
        if (end > from)
            out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

}  // namespace

std::vector<std::string> split_crash_arguments(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        if (i >= text.size())
            break;
        std::string arg;
        if (text[i] == '"' || text[i] == '\'') {
            const char quote = text[i++];
            while (i < text.size() && text[i] != quote)
                arg += text[i++];
            ++i;  // the closing quote
        } else {
            while (i < text.size() && text[i] != ' ') {
                if (text[i] != '"' && text[i] != '\'')
                    arg += text[i];
                ++i;
            }
        }
        out.push_back(arg);
    }
    return out;
}

void error_reporting_watch(const std::string& executable, const std::string& extra_arguments,
                           const std::string& server, const std::string& connect_options,
                           const std::string& reproduce, const std::string& report_id,
                           const std::string& crash_folder, const std::string& extensions) {
    g_armed = 0;
    if (executable.empty()) {
        set_crash_call(nullptr);
        return;
    }
    const std::string report = get_current_dir() + "/error_rpt.dat";
    std::vector<std::string> args{executable};
    for (const std::string& a : split_crash_arguments(extra_arguments))
        args.push_back(a);
    args.push_back("--upload-error-report");
    args.push_back(report);
    // Laid out aside first: a crash meanwhile finds the handler disarmed, and
    // an oversize line never touches the armed areas.
    alignas(char*) char area[sizeof g_arguments];
    if (executable.size() + 1 > sizeof g_executable || !build_arguments(args, area, sizeof area))
        throw exception("buffer_overflow");
    std::string info = report_id;
    for (char& c : info)
        if (c == '.' || c == '\\' || c == '/')
            c = '_';
    const string_map data{{"connect", server},
                          {"connect_options", connect_options},
                          {"reproduce", reproduce},
                          {"end", extensions},
                          {"info", info},
                          {"folder", crash_folder},
                          {"pid", std::to_string(getpid())}};
    std::string bytes;
    tovu_packet<string_map>::push(bytes, data);
    put_file_private(report, bytes);
    memcpy(g_executable, executable.c_str(), executable.size() + 1);
    // The table points into the area: rebase it on the armed copy.
    memcpy(g_arguments, area, sizeof area);
    char** pointers = reinterpret_cast<char**>(g_arguments);
    for (size_t i = 0; pointers[i]; ++i)
        pointers[i] = g_arguments + (pointers[i] - area);
    g_armed = 1;
    set_crash_call(&crash_call);
}

void error_reporting_clean() {
    g_armed = 0;
    set_crash_call(nullptr);
}

namespace {

// Core files (never offered: hundreds of MB each) of crashes before the
// newest few are deleted, so that crash after crash cannot fill the disk.
const size_t k_kept_cores = 2;
// How long the crashed program may go on writing its files (framework ms).
const int64_t k_crashed_end_wait_ms = 60000;

// The names the crash handler gives this program's cores (the crash run is
// the crashed program): "<program>.<number>.core".
bool is_crash_core(const std::string& name, const std::string& program) {
    const size_t end = name.size() - 5;
    return !program.empty() && name.size() > program.size() + 6 && name.compare(0, program.size(), program) == 0 &&
           name[program.size()] == '.' && name.compare(end, 5, ".core") == 0 &&
           name.find_first_not_of("0123456789", program.size() + 1) == end;
}

// The crashed program writes its files until it ends, and this run is its
// child: its end is waited for (a pidfd wakes at it), bounded, since a crash
// path that hangs must not hold the report back for good. A parent already
// gone (this run was handed to another) has nothing left to write.
void wait_for_crashed_end(const std::string& pid_text, const errlog& log) {
    char* end = nullptr;
    const long pid = strtol(pid_text.c_str(), &end, 10);
    if (pid_text.empty() || *end || pid <= 1 || getppid() != pid_t(pid))
        return;
    const int fd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0)
        return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(relative_to_real_ms(k_crashed_end_wait_ms))) == 0)
        log.fmt_verbose("the crashed program %1% has not ended; reporting what it wrote", int64_t(pid));
    close(fd);
}

void keep_newest_cores(const std::string& folder, const errlog& log) {
    std::string program;
    try {
        program = basename(get_exe_path());
    } catch (...) {
        return;
    }
    std::vector<std::pair<int64_t, std::string>> cores;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat st;
        const std::string path = folder + "/" + name;
        if (is_crash_core(name, program) && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            cores.emplace_back(int64_t(st.st_mtime), path);
    }
    if (cores.size() <= k_kept_cores)
        return;
    std::sort(cores.begin(), cores.end());
    for (size_t i = 0; i + k_kept_cores < cores.size(); ++i) {
        log.fmt_verbose("removing old core file %1%", cores[i].second);
        unlink(cores[i].second.c_str());
    }
}

}  // namespace

bool error_reporting_check(error_reporting_cb* (*make_record)(), const std::vector<std::string>& args) {
    if (args.size() < 3)
        return false;
    size_t at = 0;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--upload-error-report")
            at = i + 1;
    if (!at)
        return false;
    const errlog log("error_reporting_check");
    const std::string path = args[at];
    log.fmt_verbose("initiated");
    // The crash wrote its files in its current folder, which this run kept;
    // whether anything is sent or not.
    const std::string here = get_current_dir();
    keep_newest_cores(here, log);
    if (xstd::get_config_string_ex(xstd::storage_user, "report_errors") == "false") {
        log.fmt_verbose("error reporting disabled in configuration");
        nothing_sent();
    }
    log.fmt_verbose("reading error report data : %1%", path);
    string_map data;
    try {
        std::string bytes;
        get_file(bytes, path);
        unlink(path.c_str());
        tovu_packet<string_map>::pop(bytes, data);
    } catch (...) {
        log.caught("report data");
        nothing_sent();
    }
    log.fmt_verbose("error repoting options:");
    for (const auto& entry : data) {
        const bool pairs = entry.first == "connect_options" || entry.first == "reproduce";
        log.fmt_verbose("   [%1%] = [%2%]", entry.first, pairs ? shown_pairs(entry.second) : entry.second);
    }
    wait_for_crashed_end(data["pid"], log);
    const std::string folder = expand_filename(data["folder"]);
    if (folder != here)
        keep_newest_cores(folder, log);
    std::vector<std::string> found;
    for (const std::string& ext : split_extensions(data["end"])) {
        std::vector<std::string> these;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name[0] != '.' && name.size() > ext.size() + 1 &&
                name.compare(name.size() - ext.size() - 1, std::string::npos, "." + ext) == 0 &&
                it->is_regular_file(ec))
                these.push_back(folder + "/" + name);
        }
        std::sort(these.begin(), these.end());
        found.insert(found.end(), these.begin(), these.end());
    }
    if (data["info"].empty() || found.empty()) {
        log.fmt_verbose("empty");
        nothing_sent();
    }
    const errlog compact_log("error_reporting_compact");
    std::string archive, minicrash;
    for (const std::string& file : found) {
        std::string content;
        try {
            get_file(content, file);
        } catch (...) {
            continue;
        }
        compact_log.fmt_verbose("adding file %1%", file);
        put_u32le(archive, uint32_t(file.size()));
        archive += file;
        put_u32le(archive, uint32_t(content.size()));
        archive += content;
        if (file.size() > 10 && file.compare(file.size() - 10, 10, ".minicrash") == 0)
            minicrash += content;
    }
    std::string small;
    if (!minicrash.empty()) {
        small = gzip_of(minicrash);
        compact_log.fmt_verbose("smallinfo (compressed %1%)", small.size());
    }
    if (archive.empty()) {
        compact_log.fmt_verbose("culd not compact");
        nothing_sent();
    }
    const std::string compact = folder + "/" + data["info"] + ".gzt";
    const std::string packed = "ZIP" + gzip_of(archive);
    put_file_private(compact, packed);
    compact_log.fmt_verbose("saving %1% bytes (compressed %2%)", archive.size(), packed.size());
    log.fmt_verbose("running...");
    if (error_reporting_upload(make_record(), data, {compact}, small) == 1) {
        // The server holds them now: a core file is hundreds of MB.
        for (const std::string& file : found) {
            log.fmt_verbose("removing sent file %1%", file);
            unlink(file.c_str());
        }
    }
    return true;
}

size_t error_reporting_upload(error_reporting_cb* record, const string_map& data,
                              const std::vector<std::string>& files, const std::string& small) {
    error_reporting_core core(record, data, files, small);
    core.run();
    return core.received();
}

}  // namespace tovu

namespace velmora {

namespace {
bool print_state(tovu::error_reporting_cb* record, int32_t state) {
    printf("state %d\n", state);
    fflush(stdout);
    if (state == 7)
        delete record;
    return true;
}
void print_progress(tovu::error_reporting_cb*, int32_t value) {
    printf("progress %d\n", value);
    fflush(stdout);
}
}  // namespace

tovu::error_reporting_cb* quiet_error_reporting_cb() {
    tovu::error_reporting_cb* record = new tovu::error_reporting_cb;
    record->set_state = &print_state;
    record->set_progress = &print_progress;
    return record;
}

}  // namespace velmora
