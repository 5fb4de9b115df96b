// Register capture by signal: see crash_capture.h.
#include "platform/crash_capture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

struct capture_request {
    thread_state* states = nullptr;
    int count = 0;
    int park = 0;
};

capture_request g_request_storage;
capture_request* volatile g_request = nullptr;
int g_capture_busy = 0;
// Capture handlers between reading g_request and being done with it.
int g_handlers_in = 0;
int g_handler_installed = 0;

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether the thread blocks sig (its "SigBlk:" mask in /proc): such a
// thread never answers, so it is not asked.
bool blocks_signal(int32_t tid, int sig) {
    char path[64] = "/proc/self/task/";
    size_t n = strlen(path);
    char digits[16];
    int nd = 0;
    for (int32_t v = tid; v > 0 && nd < 15; v /= 10)
        digits[nd++] = char('0' + v % 10);
    while (nd)
        path[n++] = digits[--nd];
    memcpy(path + n, "/status", 8);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    ssize_t len = read(fd, text, sizeof text - 1);
    close(fd);
    if (len <= 0)
        return false;
    text[len] = 0;
    const char* at = strstr(text, "SigBlk:");
    if (!at)
        return false;
    at += 7;
    while (*at == ' ' || *at == '\t')
        ++at;
    uint64_t mask = 0;
    for (; (*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f'); ++at)
        mask = mask << 4 | uint64_t(*at <= '9' ? *at - '0' : *at - 'a' + 10);
    return (mask >> (sig - 1)) & 1;
}

[[noreturn]] void park_forever() {
    for (;;)
        sleep_ms(1000);
}

void capture_handler(int, siginfo_t*, void* context) {
    const int saved = errno;
    // Counted in before the request is read, so that the asking thread,
    // having withdrawn it, knows when nobody can still write into it.
    __atomic_add_fetch(&g_handlers_in, 1, __ATOMIC_SEQ_CST);
    bool park = false;
    capture_request* r = __atomic_load_n(&g_request, __ATOMIC_SEQ_CST);
    if (r) {
        const int32_t tid = current_tid();
        for (int i = 0; i < r->count; ++i) {
            thread_state& s = r->states[i];
            if (s.tid != tid || __atomic_load_n(&s.captured, __ATOMIC_ACQUIRE))
                continue;
            state_from_context(context, nullptr, s);
            __atomic_store_n(&s.captured, 1, __ATOMIC_RELEASE);
            park = r->park != 0;
            break;
        }
    }
    __atomic_sub_fetch(&g_handlers_in, 1, __ATOMIC_SEQ_CST);
    if (park)
        park_forever();
    errno = saved;
}

}  // namespace

int capture_signal() { return SIGRTMIN + 9; }

void install_capture_handler() {
    if (__atomic_load_n(&g_handler_installed, __ATOMIC_ACQUIRE))
        return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = capture_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (sigaction(capture_signal(), &sa, nullptr) == 0)
        __atomic_store_n(&g_handler_installed, 1, __ATOMIC_RELEASE);
}

int32_t current_tid() { return int32_t(syscall(SYS_gettid)); }

void state_from_context(const void* context, const siginfo_t* info, thread_state& out) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    static const int order[17] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI,
                                  REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                  REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (int i = 0; i < 17; ++i)
        out.regs[i] = uint64_t(g[order[i]]);
    out.regs[17] = uint64_t(g[REG_EFL]);
    const uint64_t csgsfs = uint64_t(g[REG_CSGSFS]);
    out.regs[18] = csgsfs & 0xffff;           // cs
    out.regs[19] = (csgsfs >> 32) & 0xffff;   // fs
    out.regs[20] = (csgsfs >> 16) & 0xffff;   // gs

    // Float state: two reserved words, the 512-byte FXSAVE image, one
    // reserved word.
    memset(out.float_words, 0, sizeof out.float_words);
    if (uc->uc_mcontext.fpregs)
        memcpy(&out.float_words[2], uc->uc_mcontext.fpregs, 512);

    uint64_t fault = uint64_t(g[REG_CR2]);
    if (info && (info->si_signo == SIGSEGV || info->si_signo == SIGBUS))
        fault = uint64_t(reinterpret_cast<uintptr_t>(info->si_addr));
    out.exception_words[0] = uint32_t(g[REG_TRAPNO]) & 0xffff;   // trapno, cpu 0
    out.exception_words[1] = uint32_t(g[REG_ERR]);
    out.exception_words[2] = uint32_t(fault);
    out.exception_words[3] = uint32_t(fault >> 32);
}

__attribute__((noinline)) void state_of_caller(thread_state& out) {
    ucontext_t uc;
    getcontext(&uc);
    state_from_context(&uc, nullptr, out);
    // getcontext's own frame is gone: start the walk in our caller.
    out.regs[thread_state::reg_rip] = uint64_t(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    // Our frame holds the caller's frame pointer (frame pointers are kept).
    const char* frame = static_cast<const char*>(__builtin_frame_address(0));
    uint64_t caller_fp;
    memcpy(&caller_fp, frame, sizeof caller_fp);
    out.regs[thread_state::reg_rbp] = caller_fp;
    out.regs[thread_state::reg_rsp] = uint64_t(reinterpret_cast<uintptr_t>(frame)) + 16;
    out.tid = current_tid();
    __atomic_store_n(&out.captured, 1, __ATOMIC_RELEASE);
}

int list_threads(int32_t* tids, int capacity) {
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    alignas(8) char buffer[4096];
    int found = 0;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n < 0) {
            const int err = errno;
            close(fd);
            return -err;
        }
        if (n == 0)
            break;
        for (long at = 0; at < n;) {
            struct entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const entry* e = reinterpret_cast<const entry*>(buffer + at);
            at += e->reclen;
            int32_t tid = 0;
            const char* p = e->name;
            if (*p < '0' || *p > '9')
                continue;
            for (; *p >= '0' && *p <= '9'; ++p)
                tid = tid * 10 + (*p - '0');
            if (found < capacity)
                tids[found++] = tid;
        }
    }
    close(fd);
    return found;
}

int capture_threads(thread_state* states, int count, bool park, int timeout_ms) {
    install_capture_handler();
    while (__atomic_exchange_n(&g_capture_busy, 1, __ATOMIC_ACQ_REL))
        sleep_ms(1);
    g_request_storage.states = states;
    g_request_storage.count = count;
    g_request_storage.park = park ? 1 : 0;
    __atomic_store_n(&g_request, &g_request_storage, __ATOMIC_RELEASE);

    const pid_t pid = getpid();
    const int32_t self = current_tid();
    int asked = 0, before = 0;
    for (int i = 0; i < count; ++i)
        if (states[i].tid != self && __atomic_load_n(&states[i].captured, __ATOMIC_ACQUIRE))
            ++before;
    for (int i = 0; i < count; ++i) {
        thread_state& s = states[i];
        if (s.tid == self || __atomic_load_n(&s.captured, __ATOMIC_ACQUIRE) ||
            blocks_signal(s.tid, capture_signal()))
            continue;
        if (syscall(SYS_tgkill, pid, s.tid, capture_signal()) == 0)
            ++asked;
    }
    auto answered = [&] {
        int n = 0;
        for (int i = 0; i < count; ++i)
            if (states[i].tid != self && __atomic_load_n(&states[i].captured, __ATOMIC_ACQUIRE))
                ++n;
        return n - before;
    };
    const int64_t deadline = monotonic_ms() + timeout_ms;
    while (answered() < asked && monotonic_ms() < deadline)
        sleep_ms(1);
    // A thread that read the request just before it is withdrawn would
    // otherwise write into states after the caller has moved on (and, for
    // a later capture, read a request being rewritten). Such a handler only
    // copies its registers, so the wait is short; the bound merely keeps a
    // thread stopped by a debugger in mid-handler from holding up a crash.
    __atomic_store_n(&g_request, static_cast<capture_request*>(nullptr), __ATOMIC_SEQ_CST);
    const int64_t drained = monotonic_ms() + 1000;
    while (__atomic_load_n(&g_handlers_in, __ATOMIC_SEQ_CST) != 0 && monotonic_ms() < drained)
        sched_yield();
    const int n = answered();
    __atomic_store_n(&g_capture_busy, 0, __ATOMIC_RELEASE);
    return n;
}

}  // namespace platform
