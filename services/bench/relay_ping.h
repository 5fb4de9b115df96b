// The reference of the web API benchmarks: the control channel's ping
// ("result 0") through the local relay, which answers it in kind, one at a
// time over a plain channel of the same kind of connection.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tovu-rpt/net/autotransport_c.h"
#include "tovu-rpt/netbuf.h"

namespace velmora_bench {

struct echoes {
    std::mutex m;
    std::condition_variable cv;
    long long count = 0;
    static void received(void* user, long long, void* buffer) {
        netbuf message;
        message.assign_from_ptr(buffer);
        echoes* e = static_cast<echoes*>(user);
        std::lock_guard<std::mutex> l(e->m);
        // Each answer is "10\nresult 0\n", in one piece on loopback.
        e->count += message.to_string().find("result 0") != std::string::npos;
        e->cv.notify_all();
    }
};

// times (when given) gets each round trip in microseconds.
inline void relay_ping(benchmark::State& state, const std::string& address, std::vector<double>* times = nullptr) {
    autotransport* at = autotransport_new();
    autotransport_set_target(at, address.c_str());
    autotransport_set_force_transport(at, "direct");
    echoes e;
    if (!autotransport_connect(at, 30, &e, &echoes::received, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        state.SkipWithError("no relay");
        autotransport_delete(at);
        return;
    }
    const long long channel = autotransport_open_channel(at, "VORQRPC");
    netbuf ping = netbuf::from_string("9\nresult 0\n");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> l(e.m);
        const long long want = e.count + 1;
        l.unlock();
        autotransport_send(at, channel, ping.get_ptr());
        l.lock();
        e.cv.wait(l, [&] { return e.count >= want; });
        if (times)
            times->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    autotransport_delete(at);
}

}  // namespace velmora_bench
