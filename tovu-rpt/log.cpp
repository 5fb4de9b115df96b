#include "tovu-rpt/log.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/threads.h"

int g_run_report_level = 0;

namespace tovu {

void (*x_errlog_wait_for_flush)() = nullptr;
void (*x_errlog_log_line_direct)(const char*, size_t, size_t, errlog::release_fn) = nullptr;
void (*x_errlog_host_log)(const char*, size_t) = nullptr;

namespace {

// Every line of the system is logged at level 0 and nothing changes this.
const int g_level = 0;

std::atomic<uint64_t> g_cut_size{0};
std::atomic<int64_t> g_rotate_size{0};
std::atomic<int> g_rotate_count{0};
std::atomic<errlog::filter_fn> g_filter{nullptr};
std::atomic<errlog::sink_fn> g_sink{nullptr};
std::atomic<bool> g_stderr_echo{true};

// The writer outlives static destruction (the process may end while it
// runs), so its shared state lives on the heap and is never freed.
std::mutex& name_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::string& log_file_name() {  // under name_mutex()
    static std::string* name = new std::string;
    return *name;
}

const size_t repeat_tail = 17;  // " - %10u - " and a line feed
const size_t prev_floor = 65536;
const size_t out_limit = 1 << 20;
const size_t queue_reserve = 16384;

struct entry {
    const char* line;  // formatted line, or null for a direct line
    size_t line_length;
    const char* text;
    size_t length;
    size_t prefix;
    errlog::release_fn release;
};

// One queued line; a formatted line's bytes follow the node in the same
// allocation, so a caller allocates once and takes no lock.
struct node {
    node* next;
    entry e;
};

node* new_node(size_t text_bytes) { return static_cast<node*>(::operator new(sizeof(node) + text_bytes)); }
void free_node(node* n) { ::operator delete(n); }

// Whole-second UTC stamp; "N" when the clock fails.
struct stamp_cache {
    int64_t second = INT64_MIN;
    std::string text;

    const std::string& now() {
        int64_t s;
        try {
            s = absolute_time_t();
        } catch (...) {
            second = INT64_MIN;
            text = "N";
            return text;
        }
        if (s != second) {
            time_t t = time_t(s);
            struct tm tm;
            char buf[64];
            if (gmtime_r(&t, &tm)) {
                snprintf(buf, sizeof buf, "%d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
                text = buf;
                second = s;
            } else {
                text = "N";
                second = INT64_MIN;
            }
        }
        return text;
    }
};

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x60; }

// Control bytes and the backquote become "`" and two lower-case hex digits;
// bytes from 0x80 up (UTF-8) pass unchanged. Copies only when needed.
std::pair<const char*, size_t> escape(const char* line, size_t n, std::string& scratch) {
    size_t i = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line);
    while (i < n && !needs_escape(p[i]))
        ++i;
    if (i == n)
        return {line, n};
    static const char hex[] = "0123456789abcdef";
    scratch.assign(line, i);
    scratch.reserve(n + 16);
    for (; i < n; ++i) {
        unsigned char c = p[i];
        if (needs_escape(c)) {
            char e[3] = {'`', hex[c >> 4], hex[c & 15]};
            scratch.append(e, 3);
        } else {
            scratch.push_back(char(c));
        }
    }
    return {scratch.data(), scratch.size()};
}

std::atomic<bool> g_rotated{false};
// True on the writer thread while it runs a batch (a sink may set a sink).
thread_local bool t_in_writer = false;

class log_dumper : public thread {
public:
    explicit log_dumper(semaphore* startup)
        : thread(false, std::string(), 0), m_wake(2147483647, 0), m_startup(startup) {}

    // Queues one line without a lock (a push onto a list the writer takes
    // whole); wakes the writer only when it sleeps.
    void push(node* n) {
        node* head = m_head.load(std::memory_order_relaxed);
        do
            n->next = head;
        while (!m_head.compare_exchange_weak(head, n, std::memory_order_seq_cst, std::memory_order_relaxed));
        wake();
    }

    void add_waiter(semaphore* s) {
        {
            rec_lock l(m_mutex);
            m_waiters.push_back(s);
        }
        wake();
    }

    void wake() {
        if (m_idle.load(std::memory_order_seq_cst) && m_idle.exchange(false, std::memory_order_seq_cst))
            m_wake.post();
    }

    void run() override;

    rec_mutex m_mutex;
    // Held by the writer while it works on a batch: a new sink waits for the
    // batch that may still call the old one.
    std::mutex m_batch_mutex;
    std::atomic<node*> m_head{nullptr};  // newest first
    std::atomic<bool> m_idle{false};
    std::vector<semaphore*> m_waiters;
    semaphore m_wake;
    semaphore* m_startup;

private:
    void batch(std::vector<node*>& entries);
    void write_entry(const entry& e, errlog::sink_fn sink, bool file_open);
    void fold(const char* b, size_t n, size_t p);
    void emit(const char* data, size_t length, size_t back);
    void flush_out();
    void forget_previous() {
        m_prev_len = 0;
        m_prev_prefix = 0;
        m_repeat_count = 0;
        m_repeat.clear();
    }

    // Writer thread only.
    std::unique_ptr<xfile> m_file;
    std::string m_file_name;
    int64_t m_known_end = -1;  // the file's length when we last left it
    int64_t m_write_at = 0;    // where m_out goes in the file
    std::string m_out;         // bytes of this batch not yet written
    std::string m_line;
    std::string m_scratch;
    stamp_cache m_stamp;
    std::unique_ptr<char[]> m_prev;
    size_t m_prev_cap = 0, m_prev_len = 0, m_prev_prefix = 0;
    std::string m_repeat;
    uint32_t m_repeat_count = 0;
};

void log_dumper::run() {
    m_startup->post();
    m_startup = nullptr;
    std::vector<node*> entries;
    entries.reserve(queue_reserve);
    std::vector<semaphore*> waiters;
    for (;;) {
        // Waiters first: every line queued before a waiter came is on the
        // list taken next.
        {
            rec_lock l(m_mutex);
            waiters.swap(m_waiters);
        }
        for (node* n = m_head.exchange(nullptr, std::memory_order_seq_cst); n; n = n->next)
            entries.push_back(n);
        std::reverse(entries.begin(), entries.end());
        try {
            std::lock_guard<std::mutex> in_batch(m_batch_mutex);
            t_in_writer = true;
            batch(entries);
            t_in_writer = false;
        } catch (...) {
            t_in_writer = false;
        }
        entries.clear();
        try {
            rec_lock l(m_mutex);
            for (semaphore* s : waiters)
                s->post();
        } catch (...) {
            // The log has nowhere to report its own failure.
        }
        waiters.clear();
        // Sleep unless something came meanwhile; a producer that sees the
        // flag posts the wake.
        m_idle.store(true, std::memory_order_seq_cst);
        bool more = m_head.load(std::memory_order_seq_cst) != nullptr;
        {
            rec_lock l(m_mutex);
            more = more || !m_waiters.empty();
        }
        if (more) {
            m_idle.store(false, std::memory_order_seq_cst);
            continue;
        }
        try {
            m_wake.wait();
        } catch (...) {
            // Semaphores fail only with a broken mutex; the loop checks its state again.
        }
    }
}

void log_dumper::batch(std::vector<node*>& entries) {
    if (entries.empty())
        return;
    errlog::sink_fn sink = g_sink.load();
    bool file_open = false;
    if (!sink) {
        std::string name = errlog::get_log_file();
        if (!name.empty()) {
            m_file.reset(new xfile(name, xfile::mode::read_write_create, false));
            if (*m_file && fseeko(*m_file, 0, SEEK_END) == 0) {
                int64_t end = ftello(*m_file);
                // Counter lines are rewritten in place only in the file we
                // left: a new name, a rotated, replaced or appended file
                // starts folding afresh.
                if (name != m_file_name || end != m_known_end)
                    forget_previous();
                m_file_name = name;
                m_write_at = end;
                file_open = end >= 0;
            }
        }
    }
    m_out.clear();
    for (node* n : entries) {
        const entry& e = n->e;
        try {
            write_entry(e, sink, file_open);
        } catch (...) {
            // The log has nowhere to report its own failure.
        }
        try {
            if (!e.line && e.release)
                e.release(e.text);
        } catch (...) {
            // The log has nowhere to report its own failure.
        }
        free_node(n);
    }
    if (!m_file)
        return;
    if (file_open) {
        flush_out();
        fflush(*m_file);
        g_rotated = false;
        if (g_cut_size.load() != 0)
            errlog::check_log_cut(*m_file);
        else if (g_rotate_size.load() != 0 && g_rotate_count.load() != 0)
            errlog::check_log_rotate(*m_file);
        if (*m_file)
            fflush(*m_file);
        struct stat st;
        m_known_end = (!g_rotated && stat(m_file_name.c_str(), &st) == 0) ? st.st_size : -1;
    }
    try {
        m_file->close();
    } catch (...) {
        // The log has nowhere to report its own failure.
    }
    m_file.reset();
}

void log_dumper::write_entry(const entry& e, errlog::sink_fn sink, bool file_open) {
    if (e.line) {
        const std::pair<const char*, size_t> esc = escape(e.line, e.line_length, m_scratch);
        const char* line = esc.first;
        const size_t line_size = esc.second;
        if (sink) {
            sink(line, line_size);
            return;
        }
        if (file_open) {
            const std::string& ts = m_stamp.now();
            m_line.assign(ts);
            m_line.push_back(' ');
            m_line.append(line, line_size);
            m_line.push_back('\n');
            fold(m_line.data(), m_line.size(), ts.size());
        }
        if (g_stderr_echo.load()) {
            const std::string& ts = m_stamp.now();
            m_line.assign(ts);
            m_line.push_back(' ');
            m_line.append(line, line_size);
            m_line.push_back('\n');
            fwrite(m_line.data(), 1, m_line.size(), stderr);
        }
        return;
    }
    if (sink) {
        const char* p = e.text;
        size_t n = e.length;
        if (n > e.prefix + 1) {
            p += e.prefix + 1;
            n -= e.prefix + 1;
        }
        while (n && (p[n - 1] == '\n' || p[n - 1] == '\r'))
            --n;
        sink(p, n);
        return;
    }
    if (file_open)
        fold(e.text, e.length, e.prefix);
    if (g_stderr_echo.load())
        fwrite(e.text, 1, e.length, stderr);
}

void log_dumper::fold(const char* b, size_t n, size_t p) {
    bool repeat = m_prev_len == n && m_prev_prefix == p && n >= p + repeat_tail &&
                  memcmp(m_prev.get() + p, b + p, n - p) == 0;
    if (repeat) {
        ++m_repeat_count;
        char tail[32];
        snprintf(tail, sizeof tail, " - %10u - \n", m_repeat_count);
        m_repeat.assign(b, p);
        m_repeat.append(tail, repeat_tail);
        emit(m_repeat.data(), m_repeat.size(), m_repeat_count == 1 ? 0 : p + repeat_tail);
        return;
    }
    m_repeat.clear();
    if (!(m_prev_cap >= n && (m_prev_cap < prev_floor + 1 || n > prev_floor))) {
        m_prev_cap = std::max(n, prev_floor);
        m_prev.reset(new char[m_prev_cap]);
    }
    memcpy(m_prev.get(), b, n);
    m_prev_len = n;
    m_prev_prefix = p;
    m_repeat_count = 0;
    emit(b, n, 0);
}

// Appends to the batch's pending bytes after stepping back `back` bytes; a
// step back past what is pending moves the write position into the file.
void log_dumper::emit(const char* data, size_t length, size_t back) {
    if (back) {
        if (back <= m_out.size()) {
            m_out.resize(m_out.size() - back);
        } else {
            back -= m_out.size();
            m_out.clear();
            m_write_at = std::max<int64_t>(0, m_write_at - int64_t(back));
        }
    }
    m_out.append(data, length);
    if (m_out.size() >= out_limit)
        flush_out();
}

void log_dumper::flush_out() {
    if (m_out.empty() || !m_file || !*m_file)
        return;
    FILE* f = *m_file;
    if (fseeko(f, off_t(m_write_at), SEEK_SET) == 0 &&
        fwrite(m_out.data(), 1, m_out.size(), f) == m_out.size())
        m_write_at += int64_t(m_out.size());
    else if (fseeko(f, 0, SEEK_END) == 0)
        m_write_at = ftello(f);
    m_out.clear();
}

std::atomic<log_dumper*> g_writer{nullptr};
thread_local bool t_creating_writer = false;

// The writer, created by the first line that reaches the queue. Null only
// when it cannot be started (the line is then dropped) or while this thread
// is starting it (a line logged by the start itself).
log_dumper* get_writer() {
    log_dumper* w = g_writer.load(std::memory_order_acquire);
    if (w || t_creating_writer)
        return w;
    static std::mutex* create_mutex = new std::mutex;
    std::lock_guard<std::mutex> guard(*create_mutex);
    w = g_writer.load(std::memory_order_acquire);
    if (w)
        return w;
    t_creating_writer = true;
    try {
        semaphore startup(2147483647, 0);
        std::unique_ptr<log_dumper> made(new log_dumper(&startup));
        made->detach(thread::normal);
        w = made.release();
        g_writer.store(w, std::memory_order_release);
        startup.wait();
    } catch (...) {
        w = nullptr;
    }
    t_creating_writer = false;
    return w;
}

std::string run_report_prefix() {
    char buf[64];
    switch (g_run_report_level) {
    case 1:
        snprintf(buf, sizeof buf, "[%llu] ", (unsigned long long)getpid());
        return buf;
    case 2:
        snprintf(buf, sizeof buf, "[%llu:%llu] ", (unsigned long long)getpid(),
                 (unsigned long long)gettid());
        return buf;
    default:
        return std::string();
    }
}

}  // namespace

// ---- errlog ------------------------------------------------------------

void errlog::caught(const char* what) const noexcept {
    try {
        std::string text;
        try {
            throw;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "unknown";
        }
        log(0, std::string(what) + " failed: " + text);
    } catch (...) {
        // Nothing is left to report a failing log with.
    }
}

void errlog::log(int level, const char* text, size_t length) const {
    if (level > g_level)
        return;
    const size_t name_len = (m_name && *m_name) ? strlen(m_name) : 0;
    if (void (*host)(const char*, size_t) = x_errlog_host_log) {
        std::string line;
        line.reserve(name_len + 2 + length);
        if (name_len)
            line.append(m_name, name_len).append(": ", 2);
        line.append(text, length);
        host(line.data(), line.size());
        return;
    }
    const std::string prefix = run_report_prefix();
    const size_t total = prefix.size() + (name_len ? name_len + 2 : 0) + length;
    node* n = new_node(total);
    char* p = reinterpret_cast<char*>(n + 1);
    n->e = entry{p, total, nullptr, 0, 0, nullptr};
    std::memcpy(p, prefix.data(), prefix.size());
    p += prefix.size();
    if (name_len) {
        std::memcpy(p, m_name, name_len);
        std::memcpy(p + name_len, ": ", 2);
        p += name_len + 2;
    }
    if (length)
        std::memcpy(p, text, length);
    if (filter_fn filter = g_filter.load()) {
        if (filter(n->e.line + prefix.size(), total - prefix.size()) == 0) {
            free_node(n);
            return;
        }
    }
    log_dumper* w = get_writer();
    if (!w) {
        if (g_stderr_echo.load())
            fprintf(stderr, "%.*s\n", int(total), n->e.line);
        free_node(n);
        return;
    }
    w->push(n);
}

void errlog::log_line_direct(const char* text, size_t length, size_t prefix_length,
                             release_fn release) {
    if (auto host = x_errlog_log_line_direct) {
        host(text, length, prefix_length, release);
        return;
    }
    log_dumper* w = get_writer();
    if (!w) {
        if (release)
            release(text);
        return;
    }
    node* n;
    try {
        n = new_node(0);
    } catch (...) {
        if (release)
            release(text);
        throw;
    }
    n->e = entry{nullptr, 0, text, length, prefix_length, release};
    w->push(n);
}

void errlog::wait_for_flush() {
    if (auto host = x_errlog_wait_for_flush) {
        host();
        return;
    }
    log_dumper* w = g_writer.load(std::memory_order_acquire);
    if (!w)
        return;
    semaphore done(2147483647, 0);
    w->add_waiter(&done);
    done.wait();
    // The writer posts under its lock: once we hold it, it has left post().
    rec_lock l(w->m_mutex);
}

void errlog::set_log_file(std::string path) {
    try {
        std::string name = path.empty() ? std::string() : expand_filename(path);
        std::lock_guard<std::mutex> guard(name_mutex());
        log_file_name().swap(name);
    } catch (...) {
        // The log has nowhere to report its own failure.
    }
}

std::string errlog::get_log_file() {
    std::lock_guard<std::mutex> guard(name_mutex());
    return log_file_name();
}

void errlog::set_log_filter(filter_fn filter) { g_filter.store(filter); }
void errlog::enable_errlog_stderr(bool enable) { g_stderr_echo.store(enable); }

void errlog::set_log_rotate(uint64_t size, int count) {
    g_rotate_size.store(int64_t(size));
    g_rotate_count.store(count);
}

void errlog::set_log_cut(uint64_t size) { g_cut_size.store(size); }
void errlog::set_log_sink(sink_fn sink) {
    g_sink.store(sink);
    log_dumper* w = g_writer.load(std::memory_order_acquire);
    if (w && !t_in_writer)
        std::lock_guard<std::mutex> wait_for_batch(w->m_batch_mutex);
}

void errlog::import_log(std::string path) {
    try {
        const std::string name = get_log_file();
        if (name.empty())
            return;
        std::string content;
        get_file(content, path);
        xfile out(name, xfile::mode::append, true);
        out.write(content);
        out.write("\n--- log " + path + " ends ---\n");
        out.close();
    } catch (...) {
        // The log has nowhere to report its own failure.
    }
}

std::string errlog::guess_netstart_log(const char* dir) {
    std::string folder = dir ? std::string(dir) : dirname(get_exe_path()) + "/..";
    return folder + "/" + "vorq_network_start.log";
}

void errlog::check_log_cut(xfile& file) {
    FILE* f = file;
    const uint64_t cut = g_cut_size.load();
    if (!f || fflush(f) != 0 || fseeko(f, 0, SEEK_END) != 0)
        return;
    const int64_t pos = ftello(f);
    if (pos < 0 || uint64_t(pos) <= cut || file.path().empty())
        return;
    xfile reader(file.path(), xfile::mode::read, false);
    if (!reader)
        return;
    const uint64_t half = cut / 2;
    if (fseeko(f, 0, SEEK_SET) != 0 || fseeko(reader, off_t(uint64_t(pos) - half), SEEK_SET) != 0)
        return;
    std::unique_ptr<char[]> block(new char[65536]);
    uint64_t copied = 0;
    while (copied < half) {
        size_t want = size_t(std::min<uint64_t>(65536, half - copied));
        size_t n = fread(block.get(), 1, want, reader);
        if (n == 0 || fwrite(block.get(), 1, n, f) != n)
            break;
        copied += n;
    }
    file.truncate(int64_t(copied));
}

void errlog::check_log_rotate(xfile& file) {
    int64_t length = -1;
    if (FILE* f = file) {
        fflush(f);
        if (fseeko(f, 0, SEEK_END) == 0)
            length = ftello(f);
    }
    const std::string name = file.path();
    try {
        file.close();
    } catch (...) {
        // The log has nowhere to report its own failure.
    }
    const int64_t size = g_rotate_size.load();
    const int count = g_rotate_count.load();
    if (length < 0 || length < size || name.empty())
        return;
    auto backup = [&name](int k) { return k < 0 ? name : name + "." + std::to_string(k); };
    std::vector<std::pair<std::string, std::string>> moves;
    for (int k = 0;; ++k) {
        const std::string from = backup(k - 1);
        if (!file_exists(from))
            break;
        if (k < count) {
            moves.emplace_back(from, backup(k));
        } else {
            try {
                delete_file(from);
            } catch (...) {
                // The log has nowhere to report its own failure.
            }
        }
    }
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        try {
            move_file(it->first, it->second);
            if (it->first == name)
                g_rotated = true;
        } catch (...) {
            // The log has nowhere to report its own failure.
        }
    }
}

wait_for_flush_task::~wait_for_flush_task() {
    try {
        errlog::wait_for_flush();
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

std::string current_timestamp() {
    stamp_cache stamp;
    return stamp.now();
}

namespace {

void log_refused_thread_start(int error, int count) {
    const fmt_dbg log("thread startup", true);
    log.fmt_verbose("pthread_create failed: %1%", safe_strerror(error));
    log.fmt_verbose("error count: %1%", count);
}

}  // namespace

void init_errlog() { set_thread_start_failure_hook(&log_refused_thread_start); }

}  // namespace tovu
