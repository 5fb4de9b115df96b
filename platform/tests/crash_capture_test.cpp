// The crash handler's views of the own process: threads and their
// registers, memory regions and fault-free reads, loaded images.
#include "platform/crash_capture.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/loaded_images.h"
#include "platform/vm_regions.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

std::atomic<bool> g_stop{false};
unsigned char g_known[64] = "a writable global";

struct worker {
    std::thread thread;
    std::atomic<int32_t> tid{0};
    std::atomic<uintptr_t> local{0};
};

void run_worker(worker* w, bool block_capture) {
    if (block_capture) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, platform::capture_signal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    volatile int on_stack = 0;
    w->local = reinterpret_cast<uintptr_t>(&on_stack);
    w->tid = platform::current_tid();
    while (!g_stop)
        usleep(1000);
}

TEST(CrashCapture, ThreadsAnswerWithTheirRegisters) {
    g_stop = false;
    worker workers[3];
    for (int i = 0; i < 3; ++i)
        workers[i].thread = std::thread(run_worker, &workers[i], i == 2);
    for (auto& w : workers)
        while (!w.tid)
            usleep(1000);

    int32_t tids[256];
    const int n = platform::list_threads(tids, 256);
    int listed = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++listed;
    }
    ASSERT_EQ(n, listed);
    EXPECT_NE(std::find(tids, tids + n, platform::current_tid()), tids + n);

    platform::thread_state states[3];
    for (int i = 0; i < 3; ++i)
        states[i].tid = workers[i].tid;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::capture_threads(states, 3, false, 2000), 2);
    // The thread that blocks the signal is not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(states[i].captured, 1);
        // Its stack pointer lies just below the local the thread wrote.
        const uint64_t rsp = states[i].regs[platform::thread_state::reg_rsp];
        EXPECT_LT(rsp, workers[i].local.load());
        EXPECT_GT(rsp + 65536, workers[i].local.load());
        EXPECT_NE(states[i].ip(), 0u);
        // The FXSAVE image holds the MXCSR control word (default 0x1f80).
        EXPECT_EQ(states[i].float_words[2 + 6] & 0xffc0, 0x1f80u);
    }
    EXPECT_EQ(states[2].captured, 0);
    // Sampled, not stopped: they all end.
    g_stop = true;
    for (auto& w : workers)
        w.thread.join();
}

TEST(CrashCapture, NoAnswerLandsAfterTheWaitEnds) {
    // Threads busy without system calls take the signal at once, while the
    // asking thread may already have given up: with no wait at all, every
    // answer is late. Whatever was filled when capture_threads returned is
    // all there ever is, since the caller then reuses or frees the states.
    std::atomic<bool> stop{false};
    std::atomic<int32_t> tids[4] = {};
    std::vector<std::thread> spinners;
    for (auto& tid : tids)
        spinners.emplace_back([&stop, &tid] {
            tid = platform::current_tid();
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    for (auto& tid : tids)
        while (!tid)
            usleep(1000);
    int late = 0;
    for (int round = 0; round < 200 && !late; ++round) {
        platform::thread_state states[4];
        for (int i = 0; i < 4; ++i)
            states[i].tid = tids[i];
        const int answered = platform::capture_threads(states, 4, false, 0);
        int filled = 0;
        for (const auto& s : states)
            filled += __atomic_load_n(&s.captured, __ATOMIC_ACQUIRE);
        EXPECT_EQ(filled, answered);
        // Long enough for a straggler on another processor to have written.
        usleep(2000);
        int now = 0;
        for (const auto& s : states)
            now += __atomic_load_n(&s.captured, __ATOMIC_ACQUIRE);
        late = now - filled;
    }
    EXPECT_EQ(late, 0);
    stop = true;
    for (auto& t : spinners)
        t.join();
}

TEST(CrashCapture, RegionsAndFaultFreeReads) {
    const size_t page = 4096;
    char* guarded = static_cast<char*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(guarded, MAP_FAILED);
    mprotect(guarded + page, page, PROT_NONE);
    madvise(guarded + 2 * page, page, MADV_DONTDUMP);
    memset(guarded, 'x', page);

    static platform::vm_region regions[65536];
    const int n = platform::list_regions(regions, 65536);
    ASSERT_GT(n, 0);
    auto region_of = [&](const void* p) -> const platform::vm_region* {
        const uint64_t a = reinterpret_cast<uintptr_t>(p);
        for (int i = 0; i < n; ++i)
            if (a >= regions[i].start && a < regions[i].start + regions[i].size)
                return &regions[i];
        return nullptr;
    };
    for (int i = 1; i < n; ++i)
        EXPECT_GE(regions[i].start, regions[i - 1].start + regions[i - 1].size);
    const auto* global = region_of(g_known);
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global->protection & 3u, 3u);
    EXPECT_EQ(global->flags & platform::vm_region::no_dump, 0u);
    const auto* none = region_of(guarded + page);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->protection, 0u);
    EXPECT_NE(none->max_protection & platform::vm_region::prot_read, 0u);
    const auto* no_dump = region_of(guarded + 2 * page);
    ASSERT_NE(no_dump, nullptr);
    EXPECT_NE(no_dump->flags & platform::vm_region::no_dump, 0u);

    char copy[64];
    EXPECT_TRUE(platform::read_memory(reinterpret_cast<uintptr_t>(g_known), copy, sizeof copy));
    EXPECT_STREQ(copy, "a writable global");
    // Reads into a guard page, from an unmapped address or from nowhere
    // fail without a signal.
    char big[2 * 4096];
    EXPECT_TRUE(platform::read_memory(reinterpret_cast<uintptr_t>(guarded), big, page));
    EXPECT_FALSE(platform::read_memory(reinterpret_cast<uintptr_t>(guarded), big, 2 * page));
    EXPECT_FALSE(platform::read_memory(8, copy, 8));
    munmap(guarded, 3 * page);
}

__attribute__((noinline)) int marker_function(int x) { return x * 3 + 1; }

TEST(CrashCapture, LoadedImagesInLoaderOrder) {
    static platform::loaded_image images[1024];
    static char names[256 * 1024];
    platform::loaded_image failed;
    uint32_t detail = 0;
    const int n = platform::list_images(images, 1024, names, sizeof names, &failed, &detail);
    ASSERT_GT(n, 1);
    EXPECT_EQ(std::string(images[0].path), std::filesystem::read_symlink("/proc/self/exe").string());
    bool libc = false;
    for (int i = 0; i < n; ++i) {
        EXPECT_LT(images[i].start, images[i].text_end) << images[i].path;
        if (std::string(images[i].path).find("libc.so") != std::string::npos)
            libc = true;
    }
    EXPECT_TRUE(libc);
    // An address inside our code maps to our image, at the offset addr2line
    // reads.
    const uint64_t address = reinterpret_cast<uintptr_t>(&marker_function);
    const platform::loaded_image* img = platform::image_for_address(images, n, address);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img, &images[0]);
    char offset[32];
    snprintf(offset, sizeof offset, "0x%llx", (unsigned long long)(address - img->bias));
    const std::string name = velmora_test::run(std::string("addr2line -f -C -e '") + img->path + "' " + offset);
    EXPECT_EQ(name.substr(0, name.find('\n')), "(anonymous namespace)::marker_function(int)");
    EXPECT_EQ(platform::image_for_address(images, n, 8), nullptr);
    EXPECT_EQ(marker_function(1), 4);
}

}  // namespace
