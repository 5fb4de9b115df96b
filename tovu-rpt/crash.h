// The crash handler: on a fatal signal or an abort it writes a text crash
// report of every thread, a short report of the crashed thread and a core
// file in the Mach-O layout, calls the final crash function once and ends
// the process with SIGKILL.
//
// Bad memory access, bad instructions, arithmetic faults and breakpoints
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) are caught on an alternate
// stack; the faulting thread hands the work to the crash waiter, a task that
// occupies one scheduler-pool thread, and parks. The waiter stops every
// other thread with its registers captured and writes the files. When there
// is no waiter (or the waiter itself crashed) the faulting thread does the
// same work itself. An abort is handled in the aborting thread; the other
// threads are sampled, not stopped.
//
// Files are named "<executable>.<pid>.crash|.minicrash|.core" (the pid
// modulo 10 with g_limit_debug_dumps), in the current directory at the time
// of the crash, each created exclusively with mode 0600: an existing file is
// never replaced. Messages of the crash path go to the standard error stream
// only; nothing on that path allocates or takes a lock. Frames come from
// frame-pointer chains, except the interrupted frames of the thread running
// the handler (an abort, or a fault without the waiter), which come from the
// unwind tables since the C library keeps no frame pointers: libgcc finds
// those tables through the loader's lock-free _dl_find_object (never
// dl_iterate_phdr, which takes the loader's lock), and enable_debug_dump runs
// one walk beforehand so no lazy set-up is left for the crash. A test aborts
// while another thread holds the loader's lock.
#pragma once

#include <cstdint>

namespace tovu {

// With it the pid modulo 10 names the files, so at most ten of each kind
// pile up in one folder.
extern __attribute__((visibility("default"))) bool g_limit_debug_dumps;
// This framework's holder of the final crash function.
extern __attribute__((visibility("default"))) void (*x_final_crash_function_call)();
// The holder in use when set: a plug-in bound to a host points it at the
// host's holder (runtime table slot 19), so one function serves the process.
extern __attribute__((visibility("default"))) void (**x_final_crash_function)();
// A plug-in's start-up sets these to the host's drop_dead and
// enable_debug_dump (slots 11 and 14); null in the host.
extern __attribute__((visibility("default"))) void (*x_drop_dead)();
extern __attribute__((visibility("default"))) void (*x_enable_debug_dump)();

// Installs the crash handling once per process (or calls the host's).
void enable_debug_dump();
// Sets g_limit_debug_dumps.
void limit_debug_dumps();
// Stores the final crash function (null removes it) into the holder in use.
void set_crash_call(void (*function)());
// Ends the program as a crash: the host's drop_dead first when set, then an
// illegal instruction with SIGSEGV back at its default action (abort() when
// that cannot be set).
[[noreturn]] void drop_dead();

// Gives the calling thread an alternate signal stack (once; freed when the
// thread ends), so a stack overflow there still reaches the crash handler.
// enable_debug_dump does this for its own thread.
void install_crash_stack();

// install_crash_stack for a framework thread, when a crash handler that
// runs on alternate stacks is installed in this process (whichever copy of
// the framework installed it). enable_debug_dump, and a plug-in's binding to
// its host, make it the thread-start hook (threads.h).
void install_crash_stack_if_handled();

}  // namespace tovu

// Writes the text report to report_path and the short report to short_path
// (either may be null). crashed_thread is the kernel's thread id of the
// crashed thread; context the signal context (ucontext_t*) when called from
// a signal handler, whose thread then also counts as crashed. Returns 0, an
// error number, or -1 for an image it cannot read.
int TovuCrashDump(const char* report_path, const char* short_path, int32_t crashed_thread,
                  const void* context);
// Writes the core file; returns 0 when no file was opened, else the result
// of closing it (a file left incomplete is deleted).
int TovuCoreDump(const char* path, const void* context);
