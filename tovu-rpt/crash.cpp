// Crash handler, crash reports and core files: see crash.h.
#include "tovu-rpt/crash.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <string>

#include "tovu-rpt/files.h"
#include "tovu-rpt/fut.h"
#include "platform/crash_capture.h"
#include "platform/loaded_images.h"
#include "platform/vm_regions.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"

namespace tovu {

bool g_limit_debug_dumps = false;
void (*x_final_crash_function_call)() = nullptr;
void (**x_final_crash_function)() = nullptr;
void (*x_drop_dead)() = nullptr;
void (*x_enable_debug_dump)() = nullptr;

}  // namespace tovu

namespace {

using platform::thread_state;

constexpr int max_threads = 1024;
constexpr int max_regions = 65536;
constexpr int max_images = 2048;
constexpr size_t copy_size = 1 << 20;
constexpr size_t line_size = 4096;
constexpr uint64_t page_size = 4096;
// Waits for other threads' answers and for the waiter to take over.
constexpr int capture_timeout_ms = 1000;
constexpr int waiter_take_over_ms = 2000;

// Everything the crash path needs, mapped before it is needed and left out
// of our own core file.
struct workspace {
    thread_state states[max_threads];
    int thread_count = 0;
    int snapshot_active = 0;
    thread_state fault_state;   // the crashed thread's registers at the fault
    int32_t tids[max_threads];
    platform::vm_region regions[max_regions];
    platform::loaded_image images[max_images];
    char names[256 * 1024];
    char line[line_size];
    uint64_t unwound[128];
    unsigned char copy[copy_size];
};

workspace* g_workspace = nullptr;

workspace* get_workspace() {
    workspace* w = __atomic_load_n(&g_workspace, __ATOMIC_ACQUIRE);
    if (w)
        return w;
    void* p = mmap(nullptr, sizeof(workspace), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    madvise(p, sizeof(workspace), MADV_DONTDUMP);
    // Fresh anonymous pages are zeros, which is what every member starts
    // as; constructing would touch (and commit) all of the 4 MiB.
    w = static_cast<workspace*>(p);
    workspace* expected = nullptr;
    if (!__atomic_compare_exchange_n(&g_workspace, &expected, w, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        munmap(p, sizeof(workspace));
        return expected;
    }
    return w;
}

// --- Formatting without the C library's stdio (not async-signal-safe) ---

struct out_buf {
    char* p;
    size_t cap;
    size_t len = 0;
    void put(char c) {
        if (len + 1 < cap)
            p[len++] = c;
    }
    void put(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i)
            put(s[i]);
    }
};

// printf's %d %u %x %s with the flag "#", a width and the l/ll lengths: the
// conversions the report lines use, with printf's results ("%#x" of 0 is
// "0"). Lines longer than cap - 1 are cut.
size_t format_line(char* buffer, size_t cap, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    out_buf out{buffer, cap};
    for (; *f; ++f) {
        if (*f != '%') {
            out.put(*f);
            continue;
        }
        ++f;
        bool alt = false;
        if (*f == '#') {
            alt = true;
            ++f;
        }
        unsigned width = 0;
        while (*f >= '0' && *f <= '9')
            width = width * 10 + unsigned(*f++ - '0');
        int longs = 0;
        while (*f == 'l') {
            ++longs;
            ++f;
        }
        char digits[32];
        size_t nd = 0;
        const char* prefix = "";
        const char* text = digits;
        if (*f == 's') {
            text = va_arg(ap, const char*);
            if (!text)
                text = "(null)";
            nd = strlen(text);
        } else if (*f == 'd' || *f == 'u' || *f == 'x') {
            unsigned long long v;
            bool negative = false;
            if (*f == 'd') {
                long long s = longs ? va_arg(ap, long long) : va_arg(ap, int);
                negative = s < 0;
                v = negative ? 0ull - static_cast<unsigned long long>(s)
                             : static_cast<unsigned long long>(s);
            } else {
                v = longs ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned);
            }
            const unsigned base = *f == 'x' ? 16 : 10;
            char rev[32];
            size_t n = 0;
            do {
                rev[n++] = "0123456789abcdef"[v % base];
                v /= base;
            } while (v);
            if (*f == 'x' && alt && !(n == 1 && rev[0] == '0'))
                prefix = "0x";
            if (negative)
                prefix = "-";
            while (n)
                digits[nd++] = rev[--n];
        } else if (*f == '%') {
            digits[nd++] = '%';
        } else {
            break;
        }
        const size_t total = strlen(prefix) + nd;
        for (size_t i = total; i < width; ++i)
            out.put(' ');
        out.put(prefix, strlen(prefix));
        out.put(text, nd);
    }
    va_end(ap);
    out.p[out.len < cap ? out.len : cap - 1] = 0;
    return out.len;
}

// Signal-safe: the framework's descriptor writer allocates nothing.
using tovu::write_all;

void say(const char* text) { write_all(2, text, strlen(text)); }

// "<call>: <system message>", as perror writes it.
void say_error(const char* call, int err) {
    say(call);
    say(": ");
    const char* desc = strerrordesc_np(err);
    say(desc ? desc : "Unknown error");
    say("\n");
}

// --- Process-wide handler state ---

struct crash_locations {
    // [0] with the pid, [1] with the pid modulo 10.
    char crash[2][512];
    char minicrash[2][512];
    char core[2][512];
};

crash_locations* g_locations = nullptr;
struct sigaction* g_saved_abort = nullptr;
struct sigaction* g_saved_fatal = nullptr;
const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr int fatal_count = sizeof fatal_signals / sizeof fatal_signals[0];

int g_installed = 0;
int g_pipe[2] = {-1, -1};
int g_waiter_ready = 0;
int32_t g_waiter_tid = 0;
int g_waiter_took_over = 0;
// The thread that crashed first, and the one writing its reports; 0 until
// a crash.
int32_t g_crash_tid = 0;
int32_t g_crash_worker_tid = 0;
int g_crash_signal = 0;

void make_locations() {
    if (g_locations)
        return;
    crash_locations* l = new crash_locations();
    std::string base;
    try {
        base = tovu::basename(tovu::get_exe_path());
    } catch (...) {
        base = "unknown";
    }
    const int pid = int(getpid());
    const char* suffix[3] = {"crash", "minicrash", "core"};
    char(*names[3])[512] = {l->crash, l->minicrash, l->core};
    for (int k = 0; k < 3; ++k) {
        format_line(names[k][0], 512, "%s.%d.%s", base.c_str(), pid, suffix[k]);
        format_line(names[k][1], 512, "%s.%d.%s", base.c_str(), pid % 10, suffix[k]);
    }
    g_locations = l;
}

// The exception type a Mach system reports for the signal.
int exception_type(int sig) {
    switch (sig) {
        case SIGSEGV:
        case SIGBUS:
            return 1;   // bad access
        case SIGILL:
            return 2;   // bad instruction
        case SIGFPE:
            return 3;   // arithmetic
        case SIGTRAP:
            return 6;   // breakpoint
        default:
            return 0;
    }
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void park_forever() {
    for (;;)
        sleep_ms(1000);
}

// Lists the threads and fills their states: the one in the signal context
// from it, the faulted one from the fault, the caller from its own
// registers, every other by asking it (and with park, stopping it).
void take_snapshot(workspace& w, const void* context, int32_t fault_tid, bool park) {
    int n = platform::list_threads(w.tids, max_threads);
    if (n < 0)
        n = 0;
    const int32_t self = platform::current_tid();
    for (int i = 0; i < n; ++i) {
        thread_state& s = w.states[i];
        s = thread_state();   // one that does not answer keeps zeros
        s.tid = w.tids[i];
        if (fault_tid && s.tid == fault_tid && w.fault_state.captured) {
            s = w.fault_state;
            s.tid = fault_tid;
        } else if (s.tid == self) {
            if (context) {
                platform::state_from_context(context, nullptr, s);
                s.captured = 1;
            } else {
                platform::state_of_caller(s);
            }
        }
    }
    w.thread_count = n;
    platform::capture_threads(w.states, n, park, capture_timeout_ms);
    w.snapshot_active = 1;
}

struct report_files {
    int report = -1;
    int brief = -1;
    char* line;
    void both(bool crashed, size_t n) {
        if (report >= 0)
            write_all(report, line, n);
        if (crashed && brief >= 0)
            write_all(brief, line, n);
    }
};

void write_frame(workspace& w, int image_count, int frame, uint64_t address, bool crashed,
                 report_files& files) {
    const platform::loaded_image* img = platform::image_for_address(w.images, image_count, address);
    const size_t n = format_line(files.line, line_size, "%3d - %#18llx [%s] +%llu\n", frame,
                                 (unsigned long long)address, img ? img->path : "??",
                                 (unsigned long long)(img ? address - img->bias : address));
    files.both(crashed, n);
}

// The frame-pointer chain from the thread's registers: up to 99 frames.
void write_frames(workspace& w, int image_count, const thread_state& s, bool crashed,
                  report_files& files) {
    uint64_t fp = s.fp();
    uint64_t address = s.ip();
    if (fp == 0)
        return;
    bool last = false;
    for (int frame = 1;; ++frame) {
        write_frame(w, image_count, frame, address, crashed, files);
        if (frame >= 99 || last)
            return;
        uint64_t pair[2];
        // A zero return address ends a chain too (a thread's first frame).
        if (!platform::read_memory(fp, pair, sizeof pair) || pair[0] == 0 || pair[1] == 0)
            return;
        // A chain runs towards older frames, up the stack. A saved value that
        // does not is no frame pointer (code built without them): its return
        // address is still good, the chain ends there.
        last = pair[0] <= fp;
        fp = pair[0];
        address = pair[1];
    }
}

struct unwind_walk {
    uint64_t* out;
    int capacity;
    int count;
    uint64_t start;
    bool started;
};

_Unwind_Reason_Code unwind_step(_Unwind_Context* context, void* arg) {
    unwind_walk& walk = *static_cast<unwind_walk*>(arg);
    int before = 0;
    const uint64_t ip = _Unwind_GetIPInfo(context, &before);
    if (!walk.started) {
        if (ip != walk.start)
            return _URC_NO_REASON;   // the handler's own frames
        walk.started = true;
    }
    if (ip == 0 || walk.count >= walk.capacity)
        return _URC_END_OF_STACK;
    walk.out[walk.count++] = ip;
    return _URC_NO_REASON;
}

// The calling thread's frames from the interrupted instruction on, through
// the unwind tables: the C library keeps no frame pointers, so an abort's
// chain breaks in its first frame. 0 when the walk does not reach it.
int unwind_from_signal(workspace& w, uint64_t interrupted_ip) {
    unwind_walk walk{w.unwound, 99, 0, interrupted_ip, false};
    _Unwind_Backtrace(unwind_step, &walk);
    return walk.count;
}

_Unwind_Reason_Code warm_step(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

// The unwinder prepares its register table once and binds its entry points
// on first use: done here, outside any signal handler.
void warm_up_unwinder() { _Unwind_Backtrace(warm_step, nullptr); }

// The float state travels in the x86_FLOAT_STATE wrapper (flavour 8: a
// flavour/count header, here 5 and 131, then the 131 words): LLVM's Mach-O
// reader refuses a bare flavour 5 in an x86-64 thread command, debuggers
// read both.
constexpr uint32_t float_wrapper_flavor = 8;
constexpr uint32_t float_wrapper_count = 2 + thread_state::float_count;

// One thread's state list in the core: one entry from a signal context, or
// the thread, float and exception states.
uint32_t state_list_size(bool from_context) {
    return from_context ? 8 + 4 * thread_state::thread_count
                        : 3 * 8 + 4 * (thread_state::thread_count + float_wrapper_count +
                                       thread_state::exception_count);
}

bool pwrite_all(int fd, const void* p, size_t n, uint64_t at) {
    const char* c = static_cast<const char*>(p);
    while (n) {
        ssize_t w = pwrite(fd, c, n, off_t(at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= size_t(w);
        at += uint64_t(w);
    }
    return true;
}

struct le_writer {
    unsigned char* p;
    size_t n = 0;
    void u32(uint32_t v) {
        memcpy(p + n, &v, 4);
        n += 4;
    }
    void u64(uint64_t v) {
        memcpy(p + n, &v, 8);
        n += 8;
    }
    void bytes(const void* b, size_t len) {
        memcpy(p + n, b, len);
        n += len;
    }
};

void final_step() {
    void (**holder)() = tovu::x_final_crash_function ? tovu::x_final_crash_function
                                                     : &tovu::x_final_crash_function_call;
    void (*f)() = __atomic_exchange_n(holder, static_cast<void (*)()>(nullptr), __ATOMIC_ACQ_REL);
    tovu::x_final_crash_function = nullptr;
    __atomic_store_n(&tovu::x_final_crash_function_call, static_cast<void (*)()>(nullptr),
                     __ATOMIC_RELEASE);
    if (f)
        f();
    kill(getpid(), SIGKILL);
    park_forever();
}

// The crash sequence: states of every thread (with park_others the others
// stop), then the message, the two reports, the core file and the final
// step, which ends the process.
[[noreturn]] void crash_sequence(int32_t crashed, const void* context, bool park_others,
                                 const char* message) {
    __atomic_store_n(&g_crash_worker_tid, platform::current_tid(), __ATOMIC_RELEASE);
    workspace* w = get_workspace();
    if (w)
        take_snapshot(*w, context, crashed, park_others);
    if (message)
        say(message);
    const int k = tovu::g_limit_debug_dumps ? 1 : 0;
    if (g_locations) {
        TovuCrashDump(g_locations->crash[k], g_locations->minicrash[k], crashed, context);
        TovuCoreDump(g_locations->core[k], context);
    }
    final_step();
    park_forever();
}

// Entry gate: the first crash goes on; another thread crashing meanwhile
// stops there; a crash inside the crash path itself skips to the end.
void enter_crash(int32_t tid) {
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(&g_crash_tid, &expected, tid, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return;
    if (expected == tid || __atomic_load_n(&g_crash_worker_tid, __ATOMIC_ACQUIRE) == tid)
        final_step();
    park_forever();
}

void fatal_handler(int sig, siginfo_t* info, void* context) {
    const int32_t tid = platform::current_tid();
    enter_crash(tid);
    __atomic_store_n(&g_crash_signal, sig, __ATOMIC_RELEASE);
    workspace* w = get_workspace();
    if (w) {
        platform::state_from_context(context, info, w->fault_state);
        w->fault_state.tid = tid;
        __atomic_store_n(&w->fault_state.captured, 1, __ATOMIC_RELEASE);
    }
    if (__atomic_load_n(&g_waiter_ready, __ATOMIC_ACQUIRE) && tid != g_waiter_tid && g_pipe[1] >= 0) {
        const char c = 1;
        if (write(g_pipe[1], &c, 1) == 1) {
            for (int waited = 0; waited < waiter_take_over_ms; waited += 5) {
                if (__atomic_load_n(&g_waiter_took_over, __ATOMIC_ACQUIRE))
                    park_forever();
                sleep_ms(5);
            }
        }
    }
    // No waiter took over: stop the others and write from here.
    if (!__atomic_exchange_n(&g_waiter_took_over, 1, __ATOMIC_ACQ_REL)) {
        char line[96];
        format_line(line, sizeof line, "Application crash handler caught exception: %d\n",
                    exception_type(sig));
        crash_sequence(tid, nullptr, true, line);
    }
    park_forever();
}

void abort_handler(int, siginfo_t*, void* context) {
    const int32_t tid = platform::current_tid();
    enter_crash(tid);
    __atomic_store_n(&g_waiter_took_over, 1, __ATOMIC_RELEASE);
    say("Application crash handler caught abort\n");
    crash_sequence(tid, context, false, nullptr);
}

void waiter() {
    g_waiter_tid = platform::current_tid();
    __atomic_store_n(&g_waiter_ready, 1, __ATOMIC_RELEASE);
    for (;;) {
        char c;
        const ssize_t n = read(g_pipe[0], &c, 1);
        if (n == 0)
            return;   // the write end is gone: no crash can reach us
        if (n != 1)
            continue;
        const int32_t crashed = __atomic_load_n(&g_crash_tid, __ATOMIC_ACQUIRE);
        if (!crashed || __atomic_exchange_n(&g_waiter_took_over, 1, __ATOMIC_ACQ_REL))
            continue;
        char line[96];
        format_line(line, sizeof line, "Application crash handler caught exception: %d\n",
                    exception_type(__atomic_load_n(&g_crash_signal, __ATOMIC_ACQUIRE)));
        crash_sequence(crashed, nullptr, true, line);
    }
}

}  // namespace

namespace tovu {

void install_crash_stack_if_handled() {
    struct sigaction current;
    if (sigaction(SIGSEGV, nullptr, &current) != 0 || !(current.sa_flags & SA_ONSTACK))
        return;
    // A stack someone else gave this thread (a sanitizer's) stays theirs.
    stack_t existing;
    if (sigaltstack(nullptr, &existing) == 0 && !(existing.ss_flags & SS_DISABLE))
        return;
    install_crash_stack();
}

void install_crash_stack() {
    struct holder {
        void* memory = nullptr;
        size_t size = 0;
        ~holder() {
            if (!memory)
                return;
            stack_t ss;
            memset(&ss, 0, sizeof ss);
            ss.ss_flags = SS_DISABLE;
            sigaltstack(&ss, nullptr);
            munmap(memory, size);
        }
    };
    static thread_local holder stack;
    if (stack.memory)
        return;
    const size_t size = 256 * 1024 + page_size;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED)
        return;
    mprotect(p, page_size, PROT_NONE);   // guard below the stack
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = static_cast<char*>(p) + page_size;
    ss.ss_size = size - page_size;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(p, size);
        return;
    }
    stack.memory = p;
    stack.size = size;
}

void enable_debug_dump() {
    // Also in a plug-in whose host handles crashes: its threads need stacks
    // too.
    set_thread_start_hook(&install_crash_stack_if_handled);
    if (x_enable_debug_dump) {
        x_enable_debug_dump();
        return;
    }
    if (__atomic_exchange_n(&g_installed, 1, __ATOMIC_ACQ_REL))
        return;
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
        // Without the right to raise the hard limit, take what is allowed.
        rlimit current;
        if (getrlimit(RLIMIT_CORE, &current) == 0) {
            current.rlim_cur = current.rlim_max;
            setrlimit(RLIMIT_CORE, &current);
        }
    }
    // What the crash path needs: its memory, the waiter's wake-up pipe and
    // an alternate stack for this thread.
    if (!get_workspace() || pipe2(g_pipe, O_CLOEXEC) != 0)
        return;
    install_crash_stack();
    platform::install_capture_handler();
    make_locations();
    warm_up_unwinder();

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = abort_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGABRT);
    g_saved_abort = new struct sigaction();
    if (sigaction(SIGABRT, &sa, g_saved_abort) != 0) {
        delete g_saved_abort;
        g_saved_abort = nullptr;
        return;
    }

    g_saved_fatal = new struct sigaction[fatal_count]();
    for (int i = 0; i < fatal_count; ++i)
        if (sigaction(fatal_signals[i], nullptr, &g_saved_fatal[i]) != 0)
            return;
    sa.sa_sigaction = fatal_handler;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < fatal_count; ++i)
        if (sigaction(fatal_signals[i], &sa, nullptr) != 0)
            return;

    try {
        pcall_(scheduler_pool(), &waiter);
    } catch (...) {
        // No waiter: a crashing thread writes its own reports.
    }
}

void limit_debug_dumps() { g_limit_debug_dumps = true; }

void set_crash_call(void (*function)()) {
    void (**holder)() = x_final_crash_function ? x_final_crash_function : &x_final_crash_function_call;
    __atomic_store_n(holder, function, __ATOMIC_RELEASE);
}

void drop_dead() {
    if (x_drop_dead)
        x_drop_dead();
    if (signal(SIGSEGV, SIG_DFL) == SIG_ERR)
        abort();
    __builtin_trap();
}

}  // namespace tovu

int TovuCrashDump(const char* report_path, const char* short_path, int32_t crashed_thread,
                  const void* context) {
    workspace* w = get_workspace();
    if (!w)
        return ENOMEM;
    platform::loaded_image failed;
    uint32_t detail = 0;
    const int image_count =
        platform::list_images(w->images, max_images, w->names, sizeof w->names, &failed, &detail);
    if (image_count < 0) {
        if (image_count == -platform::image_bad_magic) {
            format_line(w->line, line_size, "TovuCrashDump: Unknown Mach-O header magic: %x\n", detail);
            say(w->line);
            return -1;
        }
        if (image_count == -platform::image_no_text) {
            format_line(w->line, line_size,
                        "TovuCrashDump: Image [%s] has no __TEXT segment in %d commands\n",
                        failed.path, int(detail));
            say(w->line);
            return -1;
        }
        return EFAULT;
    }

    report_files files;
    files.line = w->line;
    if (report_path) {
        files.report = open(report_path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (files.report < 0)
            return errno;
    }
    if (short_path) {
        files.brief = open(short_path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (files.brief < 0) {
            const int err = errno;
            if (files.report >= 0)
                close(files.report);
            return err;
        }
    }

    const bool own_snapshot = !w->snapshot_active;
    if (own_snapshot)
        take_snapshot(*w, context, 0, false);
    const int32_t self = platform::current_tid();
    for (int i = 0; i < w->thread_count; ++i) {
        const thread_state& s = w->states[i];
        const bool crashed = s.tid == crashed_thread || (context && s.tid == self);
        size_t n = format_line(w->line, line_size, crashed ? "Thread %d Crashed:\n" : "Thread %d:\n", i);
        files.both(crashed, n);
        // A thread that did not answer (it blocks the capture signal) is
        // listed without frames.
        // This thread's own interrupted state (an abort, or a fault handled
        // without the waiter) is walked through the unwind tables.
        const bool interrupted_here =
            s.tid == self && (context || (s.tid == w->fault_state.tid && w->fault_state.captured));
        const int unwound = interrupted_here ? unwind_from_signal(*w, s.ip()) : 0;
        for (int f = 0; f < unwound; ++f)
            write_frame(*w, image_count, f + 1, w->unwound[f], crashed, files);
        if (!unwound && __atomic_load_n(&s.captured, __ATOMIC_ACQUIRE))
            write_frames(*w, image_count, s, crashed, files);
        files.both(crashed, format_line(w->line, line_size, "\n"));
    }
    if (files.report >= 0) {
        write_all(files.report, "Binary Images:\n", 15);
        for (int i = 0; i < image_count; ++i) {
            const platform::loaded_image& img = w->images[i];
            size_t n = format_line(w->line, line_size, "%#18lx - %#18lx %s\n", (unsigned long)img.start,
                                   (unsigned long)img.text_end, img.path);
            write_all(files.report, w->line, n);
        }
        write_all(files.report, "\n", 1);
        close(files.report);
    }
    if (files.brief >= 0)
        close(files.brief);
    if (own_snapshot)
        w->snapshot_active = 0;
    return 0;
}

int TovuCoreDump(const char* path, const void* context) {
    workspace* w = get_workspace();
    if (!w)
        return -1;
    const int fd = open(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        say_error("open", errno);
        return 0;
    }
    if (fchown(fd, geteuid(), getegid()) != 0)
        say("TovuCoreDump: failed to set core file ownership\n");

    const bool own_snapshot = !w->snapshot_active;
    if (own_snapshot)
        take_snapshot(*w, context, 0, false);
    if (w->thread_count == 0)
        say("TovuCoreDump: failed to retrieve threads for target task\n");
    const int32_t self = platform::current_tid();

    int region_count = platform::list_regions(w->regions, max_regions);
    if (region_count < 0) {
        say_error("vm_region", -region_count);
        region_count = 0;
    }
    if (region_count > max_regions)
        region_count = max_regions;

    uint64_t reserved = 32 + 72 * uint64_t(region_count);
    for (int i = 0; i < w->thread_count; ++i)
        reserved += 8 + state_list_size(context && w->states[i].tid == self);
    uint64_t data_at = (reserved + page_size - 1) / page_size * page_size;
    uint64_t command_at = 32;
    uint32_t commands = 0, command_bytes = 0;
    bool read_failed = false, write_failed = false;

    for (int i = 0; i < region_count && !read_failed && !write_failed; ++i) {
        const platform::vm_region& r = w->regions[i];
        // Linux cannot make a region readable for a read from outside the
        // mapping's rights, and what is not readable holds no data worth a
        // dump (guards, reservations).
        if (r.size == 0 || !(r.protection & platform::vm_region::prot_read) ||
            !(r.max_protection & platform::vm_region::prot_read) ||
            (r.flags & platform::vm_region::no_dump))
            continue;
        for (uint64_t done = 0; done < r.size;) {
            size_t piece = size_t(r.size - done < copy_size ? r.size - done : copy_size);
            if (!platform::read_memory(r.start + done, w->copy, piece)) {
                read_failed = true;
                break;
            }
            // Pages of zeros stay holes in the file.
            bool zero = true;
            for (size_t k = 0; k < piece && zero; k += 8) {
                uint64_t v;
                memcpy(&v, w->copy + k, 8);
                zero = v == 0;
            }
            if (!zero && !pwrite_all(fd, w->copy, piece, data_at + done)) {
                write_failed = true;
                break;
            }
            done += piece;
        }
        if (read_failed || write_failed)
            break;
        unsigned char cmd[72];
        le_writer c{cmd};
        c.u32(25);   // LC_SEGMENT_64
        c.u32(72);
        c.bytes("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
        c.u64(r.start);
        c.u64(r.size);
        c.u64(data_at);
        c.u64(r.size);
        c.u32(r.max_protection);
        c.u32(r.protection);
        c.u32(0);
        c.u32(0);
        if (!pwrite_all(fd, cmd, sizeof cmd, command_at)) {
            write_failed = true;
            break;
        }
        command_at += 72;
        data_at += r.size;
        ++commands;
        command_bytes += 72;
    }

    for (int i = 0; i < w->thread_count && !read_failed && !write_failed; ++i) {
        const thread_state& s = w->states[i];
        const bool from_context = context && s.tid == self;
        unsigned char cmd[8 + 3 * 8 + 4 * (42 + 133 + 4)];
        le_writer c{cmd};
        const uint32_t size = 8 + state_list_size(from_context);
        c.u32(4);   // LC_THREAD
        c.u32(size);
        // A thread that did not answer keeps zeros (its state is unknown).
        c.u32(thread_state::thread_flavor);
        c.u32(thread_state::thread_count);
        c.bytes(s.regs, sizeof s.regs);
        if (!from_context) {
            c.u32(float_wrapper_flavor);
            c.u32(float_wrapper_count);
            c.u32(thread_state::float_flavor);
            c.u32(thread_state::float_count);
            c.bytes(s.float_words, sizeof s.float_words);
            c.u32(thread_state::exception_flavor);
            c.u32(thread_state::exception_count);
            c.bytes(s.exception_words, sizeof s.exception_words);
        }
        if (!pwrite_all(fd, cmd, c.n, command_at)) {
            write_failed = true;
            break;
        }
        command_at += size;
        ++commands;
        command_bytes += size;
    }

    bool header_failed = false;
    if (!read_failed && !write_failed) {
        unsigned char header[32];
        le_writer h{header};
        h.u32(0xfeedfacf);
        h.u32(0x01000007);
        h.u32(3);
        h.u32(4);   // MH_CORE
        h.u32(commands);
        h.u32(command_bytes);
        h.u32(0);
        h.u32(0);
        header_failed = !pwrite_all(fd, header, sizeof header, 0) || ftruncate(fd, off_t(data_at)) != 0;
    }
    if (read_failed)
        say("TovuCoreDump: failed to read target's memory\n");
    if (write_failed)
        say("TovuCoreDump: failed to write to core file\n");
    const int rc = close(fd);
    if (read_failed || write_failed || header_failed) {
        format_line(w->line, line_size, "TovuCoreDump: Deleting corrupt core file %s\n", path);
        say(w->line);
        unlink(path);
    }
    if (own_snapshot)
        w->snapshot_active = 0;
    return rc;
}
