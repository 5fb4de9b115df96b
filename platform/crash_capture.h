// Threads of the own process and their register states, for the crash
// handler: what task_threads, thread_suspend and thread_get_state give on a
// Mach system.
//
// Linux cannot read another thread's registers from inside the process, so a
// thread is asked for them: it receives capture_signal(), its handler copies
// the interrupted context into the requested slot and then either returns
// (a snapshot) or parks for the rest of the process (a stopped thread).
//
// Everything here is async-signal-safe: it runs inside fatal signal handlers
// and in the crash waiter while other threads may hold any lock.
#pragma once

#include <signal.h>

#include <cstdint>

namespace platform {

// A thread's registers in the layouts of a Mach-O core's thread command
// (x86-64): thread state (flavour 4, 42 words), float state (flavour 5,
// 131 words) and exception state (flavour 6, 4 words).
struct thread_state {
    enum : uint32_t {
        thread_flavor = 4, thread_count = 42,
        float_flavor = 5, float_count = 131,
        exception_flavor = 6, exception_count = 4,
    };
    // Indexes into regs: rax rbx rcx rdx rdi rsi rbp rsp r8-r15 rip rflags cs fs gs.
    enum { reg_rbp = 6, reg_rsp = 7, reg_rip = 16 };

    int32_t tid = 0;
    // Non-zero once the state below was filled.
    volatile int32_t captured = 0;
    uint64_t regs[21] = {};
    uint32_t float_words[float_count] = {};
    uint32_t exception_words[exception_count] = {};

    uint64_t ip() const { return regs[reg_rip]; }
    uint64_t fp() const { return regs[reg_rbp]; }
};
static_assert(sizeof(((thread_state*)nullptr)->regs) == 4 * thread_state::thread_count,
              "thread state is 42 words");

// The signal that asks a thread for its registers.
int capture_signal();

// Installs the capture handler once; capture_threads installs it as well.
void install_capture_handler();

// The kernel's thread id of the caller.
int32_t current_tid();

// Fills out from a signal handler's context (ucontext_t*) and, for a fault,
// its signal information (the faulting address); info may be null.
void state_from_context(const void* context, const siginfo_t* info, thread_state& out);

// The calling thread's own registers, as getcontext sees them.
void state_of_caller(thread_state& out);

// The ids of this process's threads in the order /proc/self/task lists
// them; returns how many were found (at most capacity), -errno on failure.
int list_threads(int32_t* tids, int capacity);

// Asks every listed thread (except the caller) for its registers and waits
// up to timeout_ms for the answers; states[i].tid must be set and captured
// clear for every thread to ask. With park the answering threads never
// return from their handler. Returns how many answered. One capture runs at
// a time.
int capture_threads(thread_state* states, int count, bool park, int timeout_ms);

}  // namespace platform
