// tovu_packet against a plain fixed-width layout written with memcpy into a
// std::string, the floor of any serializer. Every "tovu_packet/X" benchmark
// has a "reference/X" twin measured in the same run; the table at the end
// prints the ratio.

#include "tovu-rpt/tovu_packet.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovu-rpt/bench/bench_support.h"

namespace {

// Namespace-scope objects are constructed in order of definition, so this one exists before
// g_registrar and before any benchmark builds a netbuf.
const velmora_test::netbuf_start g_start;

constexpr int kInts = 1000000;

// A fixed seed makes the sequence the same on each run and for both twins, so the ratio compares
// equal work.
std::vector<int> make_ints() {
    std::vector<int> v(kInts);
    uint32_t x = 12345;
    for (int& i : v) {
        x = x * 1664525u + 1013904223u;
        // The shift is 0 to 30 bits and keeps the sign; at 30 only -2 to 1 remain. The first draw
        // is x = 87628868, x % 31 = 21, and 87628868 >> 21 stores 41.
        i = int(x) >> (x % 31);  // all magnitudes, both signs
    }
    return v;
}

// Built on the first call. The benchmarks call it ahead of their timing loop, so generation is not
// measured.
const std::vector<int>& ints() {
    static std::vector<int> v = make_ints();
    return v;
}

// One iteration: push 1M ints, then pop them all.
void packet_ints_netbuf(benchmark::State& state) {
    const std::vector<int>& v = ints();
    for (auto _ : state) {
        // A new buffer for each iteration, so its growth and its destruction are part of the
        // measured time.
        netbuf b;
        for (int i : v)
            tovu_packet<int>::push(b, i);
        int x, sum = 0;
        for (size_t k = 0; k < v.size(); ++k) {
            // Values come off the end, so the ints return in reverse order; the sum does not
            // depend on that.
            tovu_packet<int>::pop(b, x);
            sum += x;
        }
        // Without a use of the sum the compiler could drop the pops.
        benchmark::DoNotOptimize(sum);
    }
    // One item is a push together with its pop.
    state.SetItemsProcessed(int64_t(state.iterations()) * kInts);
}

void packet_ints_string(benchmark::State& state) {
    const std::vector<int>& v = ints();
    for (auto _ : state) {
        std::string s;
        for (int i : v)
            tovu_packet<int>::push(s, i);
        int x, sum = 0;
        for (size_t k = 0; k < v.size(); ++k) {
            tovu_packet<int>::pop(s, x);
            sum += x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kInts);
}

// The twin of both int benchmarks: each int is appended as its raw bytes and taken back from the
// end, as the packet versions do.
void raw_ints(benchmark::State& state) {
    const std::vector<int>& v = ints();
    for (auto _ : state) {
        std::string s;
        for (int i : v)
            s.append(reinterpret_cast<const char*>(&i), sizeof i);
        int x, sum = 0;
        for (size_t k = 0; k < v.size(); ++k) {
            // With 4-byte ints the string starts the loop at 4,000,000 bytes, so the first read is
            // at offset 3,999,996 and the resize then drops those four bytes. Shrinking a string
            // does not reallocate.
            std::memcpy(&x, s.data() + s.size() - sizeof x, sizeof x);
            s.resize(s.size() - sizeof x);
            sum += x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kInts);
}

// A 1,000-field message: ints, 64-bit values, bools, short strings and a
// 4 KiB buffer every 100 fields; written and read back whole.
struct message {
    // One list per field type, each in field order. A field's number decides its list, so a reader
    // or writer needs one running index per list. The 1,000 fields give 250 ints, 250 longs, 250
    // flags, 240 texts and 10 blobs.
    std::vector<int> ints;
    std::vector<long long> longs;
    std::vector<bool> flags;
    std::vector<std::string> texts;
    std::vector<netbuf> blobs;
};

const message& fields() {
    static message m = [] {
        message r;
        for (int i = 0; i < 1000; ++i) {
            switch (i % 4) {
            case 0: r.ints.push_back(i * 7919); break;
            // The shift puts even the smallest value, 1 << 33 = 8589934592, beyond 32 bits.
            case 1: r.longs.push_back((long long)i << 33); break;
            case 2: r.flags.push_back(i % 3 == 0); break;
            case 3:
                // True for 3, 103, 203 and so on up to 903. As 100 is a multiple of 4, each of
                // these numbers does reach case 3.
                if (i % 100 == 3)
                    r.blobs.push_back(netbuf::from_string(std::string(4096, 'b')));
                else
                    r.texts.push_back("field " + std::to_string(i));
                break;
            }
        }
        return r;
    }();
    return m;
}

void packet_message(benchmark::State& state) {
    const message& m = fields();
    for (auto _ : state) {
        netbuf b;
        // The indexes restart for each iteration, and the switch below must choose types exactly
        // as fields() did, or an index would run past its list.
        size_t ii = 0, li = 0, fi = 0, ti = 0, bi = 0;
        for (int i = 0; i < 1000; ++i) {
            switch (i % 4) {
            case 0: tovu_packet<int>::push(b, m.ints[ii++]); break;
            case 1: tovu_packet<long long>::push(b, m.longs[li++]); break;
            case 2: tovu_packet<bool>::push(b, m.flags[fi++]); break;
            case 3:
                if (i % 100 == 3)
                    tovu_packet<netbuf>::push(b, m.blobs[bi++]);
                else
                    tovu_packet<std::string>::push(b, m.texts[ti++]);
                break;
            }
        }
        int iv = 0;
        long long lv = 0;
        bool fv = false;
        std::string tv;
        netbuf bv;
        // Fields come back last in, first out, so the loop counts down and picks each pop's type
        // from the same field number that chose the push.
        for (int i = 999; i >= 0; --i) {
            switch (i % 4) {
            case 0: tovu_packet<int>::pop(b, iv); break;
            case 1: tovu_packet<long long>::pop(b, lv); break;
            case 2: tovu_packet<bool>::pop(b, fv); break;
            case 3:
                if (i % 100 == 3)
                    tovu_packet<netbuf>::pop(b, bv);
                else
                    tovu_packet<std::string>::pop(b, tv);
                break;
            }
        }
        // Each variable holds its lowest-numbered field by now: iv 0, lv 8589934592, fv false, tv
        // "field 7" and bv the 4096-byte buffer.
        benchmark::DoNotOptimize(iv + lv + fv + tv.size() + bv.size());
    }
}

// Copies the object's own bytes, so T must be trivially copyable; strings and buffers are appended
// by the caller instead.
template <class T>
void raw_put(std::string& s, const T& v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The reverse of raw_put. T must be the type that was put last, since the string carries no type
// marks, and the string must hold at least sizeof v bytes.
template <class T>
void raw_take(std::string& s, T& v) {
    std::memcpy(&v, s.data() + s.size() - sizeof v, sizeof v);
    s.resize(s.size() - sizeof v);
}

// The same fields as flat bytes: the buffers' bytes are copied in and out.
void raw_message(benchmark::State& state) {
    const message& m = fields();
    for (auto _ : state) {
        std::string s;
        size_t ii = 0, li = 0, fi = 0, ti = 0, bi = 0;
        for (int i = 0; i < 1000; ++i) {
            switch (i % 4) {
            case 0: raw_put(s, m.ints[ii++]); break;
            case 1: raw_put(s, m.longs[li++]); break;
            // Stored as one char to match the char that the reading loop takes back.
            case 2: raw_put(s, char(m.flags[fi++])); break;
            case 3:
                if (i % 100 == 3) {
                    // Bytes first, length after: the reader works from the end and needs the
                    // length before it can find where the bytes start.
                    s += m.blobs[bi].to_string();
                    // Only this second use advances bi, so the bytes and the length come from the
                    // same buffer.
                    raw_put(s, uint32_t(m.blobs[bi++].size()));
                } else {
                    s += m.texts[ti];
                    raw_put(s, uint32_t(m.texts[ti++].size()));
                }
                break;
            }
        }
        int iv = 0;
        long long lv = 0;
        char fv = 0;
        uint32_t n;
        std::string tv;
        for (int i = 999; i >= 0; --i) {
            switch (i % 4) {
            case 0: raw_take(s, iv); break;
            case 1: raw_take(s, lv); break;
            case 2: raw_take(s, fv); break;
            case 3:
                // Buffers and texts share one layout, so one path reads both. For "field 7" the
                // length 7 comes off first, then tv takes the last 7 bytes and the resize removes
                // them.
                raw_take(s, n);
                tv.assign(s, s.size() - n, n);
                s.resize(s.size() - n);
                break;
            }
        }
        benchmark::DoNotOptimize(iv + lv + fv + tv.size());
    }
}

// The constructor registers everything during static initialisation, so the list is complete when
// main starts. The part of a name after the slash must be the same in both twins for them to pair
// up. raw_ints is registered twice so that each int benchmark has its own reference row.
struct registrar {
    registrar() {
        benchmark::RegisterBenchmark("tovu_packet/1M_ints_netbuf", packet_ints_netbuf)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("reference/1M_ints_netbuf", raw_ints)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("tovu_packet/1M_ints_string", packet_ints_string)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("reference/1M_ints_string", raw_ints)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("tovu_packet/1000_field_message", packet_message)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("reference/1000_field_message", raw_message)
            ->Unit(benchmark::kMicrosecond);
    }
} g_registrar;

}  // namespace

int main(int argc, char** argv) {
    // Called ahead of run_benchmarks so that it applies to all the timings.
    velmora_bench::keep_freed_memory_mapped();
    velmora_bench::twin_reporter reporter("tovu_packet", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
