// The log: named log contexts and the one writer thread per process.
//
// Callers format a line and queue it; they never touch the file. The writer
// takes the queue in batches, stamps each line with the UTC time at which it
// writes it, escapes control bytes and the backquote ("`" + two hex digits),
// folds runs of identical lines into one counter line that it rewrites in
// place, appends the batch to the log file and then cuts or rotates it.
//
// A plug-in started by a host hands its lines to the host's log: start-up
// installs a filter that forwards and drops, and sets the x_errlog_* hooks so
// that wait_for_flush and log_line_direct reach the host's writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/fmt.h"

// 0: no prefix; 1: "[pid] " before every queued line; 2: "[pid:tid] ".
extern __attribute__((visibility("default"))) int g_run_report_level;

namespace tovu {

class xfile;

class errlog {
public:
    // Sees every line first (context name, ": ", text); 0 drops it here.
    typedef int (*filter_fn)(const char* text, size_t length);
    // Receives every line instead of the file and the standard error stream.
    typedef void (*sink_fn)(const char* text, size_t length);
    // Gives a direct line's bytes back to whoever queued them.
    typedef void (*release_fn)(const char* text);

    // The name is not copied: it must outlive the context. Null or empty
    // means lines carry no "name: " in front. The flag is not read.
    explicit errlog(const char* name, bool flag = true) : m_name(name) { (void)flag; }

    // Queues one line; lines above the process level (0) are dropped.
    void log(int level, const char* text, size_t length) const;
    void log(int level, const std::string& text) const { log(level, text.data(), text.size()); }

    // Fills "%1%", "%2%", ... with the arguments (a null C string shows as
    // "(null)") and logs the result at level 0.
    template <typename... Args>
    void fmt_verbose(const std::string& format, const Args&... args) const;

    // Inside a catch block that goes on: one line "<what> failed: <text>"
    // for the exception being handled (its what(), else "unknown"). Never
    // throws.
    void caught(const char* what) const noexcept;

    // The path is made absolute first; a path that cannot be expanded keeps
    // the old name. Lines are written to whatever name is set when their
    // batch is taken.
    static void set_log_file(std::string path);
    static std::string get_log_file();
    static void set_log_filter(filter_fn filter);
    static void enable_errlog_stderr(bool enable);
    // With both non-zero: after a batch that leaves the file at size bytes or
    // more it becomes name.0, name.0 becomes name.1, ... up to count backups.
    static void set_log_rotate(uint64_t size, int count);
    // Non-zero: a file longer than size is cut to its newest size/2 bytes.
    static void set_log_cut(uint64_t size);
    // Returns once no batch can call the previous sink any more (at once
    // when called from a sink).
    static void set_log_sink(sink_fn sink);

    // Returns once the writer has finished a batch taken after this call, so
    // every line queued before it is in the file. Returns at once when
    // nothing was ever logged.
    static void wait_for_flush();
    // Queues finished bytes (time stamp of prefix_length bytes, text, line
    // feed) as they are; release is called with text when the writer is done.
    static void log_line_direct(const char* text, size_t length, size_t prefix_length,
                                release_fn release);
    // Appends another log file and "\n--- log <path> ends ---\n" to the log
    // file, from the calling thread; any failure is swallowed.
    static void import_log(std::string path);
    // dir (or the executable's folder + "/..") + "/vorq_network_start.log".
    static std::string guess_netstart_log(const char* dir);

    // Run by the writer on the open log file after each batch.
    static void check_log_cut(xfile& file);
    static void check_log_rotate(xfile& file);

    const char* m_name;
};

// The same context, used for formatted logging.
class fmt_dbg : public errlog {
public:
    using errlog::errlog;
    fmt_dbg(const errlog& other) : errlog(other) {}
};

// Scope guard for main(): flushes the log on every way out.
struct wait_for_flush_task {
    wait_for_flush_task() = default;
    wait_for_flush_task(const wait_for_flush_task&) = delete;
    wait_for_flush_task& operator=(const wait_for_flush_task&) = delete;
    ~wait_for_flush_task();
};

// "YYYY-MM-DDTHH:MM:SSZ" from the wall clock, or "N" when the clock fails.
std::string current_timestamp();
// Start-up step: installs the report of refused thread starts (threads.h).
void init_errlog();

// Set by a plug-in's start-up to the host's operations; null in a host.
extern __attribute__((visibility("default"))) void (*x_errlog_wait_for_flush)();
extern __attribute__((visibility("default"))) void (*x_errlog_log_line_direct)(
    const char* text, size_t length, size_t prefix_length, errlog::release_fn release);
// For a deliverable built without a writer of its own: when set, log() hands
// every line ("name: text") to the host's log operation and nothing else
// runs here (no filter, writer, file or echo).
extern __attribute__((visibility("default"))) void (*x_errlog_host_log)(const char* text,
                                                                        size_t length);

namespace log_detail {
inline void add(fmt& f, const char* s) { f.add(s ? std::string(s) : std::string("(null)")); }
inline void add(fmt& f, char* s) { add(f, static_cast<const char*>(s)); }
inline void add(fmt& f, const std::string& s) { f.add(s); }
template <typename T>
inline void add(fmt& f, const T& v) { f._add_arg(v, 0, 0); }
}  // namespace log_detail

template <typename... Args>
void errlog::fmt_verbose(const std::string& format, const Args&... args) const {
    fmt f(format);
    (log_detail::add(f, args), ...);
    const std::string line = f.str();
    log(0, line.data(), line.size());
}

}  // namespace tovu
