// vorqjson: text writer and reader on a 10 MB tree beside python's
// C-accelerated json on the same text ("ref_" rows, measured by running
// python3 from here), the binary form, the dumps, deep copies, and a document set with
// 1,000 registered sinks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/vorqjson.h"
#include "tovu-rpt/vorqjson_dom.h"

namespace {

using vorqjson::element;

const velmora_test::netbuf_start g_start;

std::string word(std::mt19937& rng, int n) {
    static const char* const pieces[] = {"id", "name", "state", "value", "host", "port", "user",
                                         "session", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                         "a<b", "path/to", "x\"y", " ", "-", "_"};
    std::string s;
    for (int i = 0; i < n; ++i)
        s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    return s;
}

// Records like those of the state tree and the web services: objects of
// numbers, short strings, lists and nested records.
element record(std::mt19937& rng, int depth) {
    element e;
    vorqjson::object_type* o = e.make_object();
    for (int i = 0; i < 8; ++i) {
        element& v = (*o)[word(rng, 1) + std::to_string(i)];
        switch (rng() % 5) {
        case 0: *v.make_number() = (long long)rng() * (long long)rng() - (1LL << 40); break;
        case 1: *v.make_number() = rng() % 1000; break;
        case 2: *v.make_string() = word(rng, 1 + int(rng() % 6)); break;
        case 3: {
            vorqjson::array_type* a = v.make_array();
            for (int k = int(rng() % 6); k > 0; --k)
                a->emplace_back().make_string()->assign(word(rng, 2));
            break;
        }
        default:
            if (depth < 3)
                v = record(rng, depth + 1);
            break;
        }
    }
    return e;
}

const element& big_tree() {
    static element tree = [] {
        std::mt19937 rng(42);
        element t;
        vorqjson::array_type* a = t.make_array();
        size_t size = 0;
        while (size < 10 * 1000 * 1000) {
            a->push_back(record(rng, 0));
            size += a->back().to_javascript().size() + 1;
        }
        return t;
    }();
    return tree;
}

const std::string& big_text() {
    static std::string text = big_tree().to_javascript();
    return text;
}

void BM_to_javascript(benchmark::State& state) {
    const element& t = big_tree();
    for (auto _ : state) {
        std::string s = t.to_javascript();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_text().size()));
}
BENCHMARK(BM_to_javascript)->Unit(benchmark::kMillisecond);

void BM_to_javascript_netbuf(benchmark::State& state) {
    const element& t = big_tree();
    for (auto _ : state) {
        netbuf out;
        t.to_javascript(out);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_text().size()));
}
BENCHMARK(BM_to_javascript_netbuf)->Unit(benchmark::kMillisecond);

void BM_parse_json(benchmark::State& state) {
    const std::string& text = big_text();
    for (auto _ : state) {
        element e;
        element::parse_json(e, text.data(), int(text.size()));
        benchmark::DoNotOptimize(e.type());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_parse_json)->Unit(benchmark::kMillisecond);

// Parsing alone: each result is freed outside the timed region (freeing a
// 10 MB tree of small allocations costs about as much as building it).
void BM_parse_json_without_free(benchmark::State& state) {
    const std::string& text = big_text();
    for (auto _ : state) {
        auto* e = new element;
        element::parse_json(*e, text.data(), int(text.size()));
        state.PauseTiming();
        delete e;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_parse_json_without_free)->Unit(benchmark::kMillisecond);

// Runs python3 over the same text: json.loads and json.dumps (sorted keys,
// compact, ASCII), best of three, with the C accelerator required.
void python_reference(benchmark::State& state, bool loads) {
    const velmora_test::temp_dir dir("vorqjson-bench");
    const std::string path = dir / "tree.json";
    velmora_test::write_file(path, big_text());
    std::string cmd = std::string("python3 -c '\n"
                                  "import json, sys, time\n"
                                  "assert json.decoder.c_scanstring and json.encoder.c_make_encoder\n"
                                  "data = open(sys.argv[1], \"rb\").read().decode(\"ascii\")\n"
                                  "obj = json.loads(data)\n"
                                  "best = 1e9\n"
                                  "for _ in range(3):\n"
                                  "    t = time.perf_counter()\n") +
                      (loads ? "    json.loads(data)\n"
                             : "    json.dumps(obj, sort_keys=True, ensure_ascii=True, separators=(\",\", \":\"))\n") +
                      "    best = min(best, time.perf_counter() - t)\n"
                      "print(best)\n' " + velmora_test::quote(path);
    for (auto _ : state) {
        int status = -1;
        const std::string out = velmora_test::run(cmd, &status);
        const double seconds = status == 0 ? std::atof(out.c_str()) : -1;
        if (seconds <= 0) {
            state.SkipWithError("python3 reference failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_text().size()));
}

void BM_ref_python_json_dumps(benchmark::State& state) { python_reference(state, false); }
BENCHMARK(BM_ref_python_json_dumps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ref_python_json_loads(benchmark::State& state) { python_reference(state, true); }
BENCHMARK(BM_ref_python_json_loads)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int64_t binary_size() {
    static int64_t size = [] {
        netbuf b;
        big_tree().push(b);
        return int64_t(b.size());
    }();
    return size;
}

void BM_push(benchmark::State& state) {
    const element& t = big_tree();
    for (auto _ : state) {
        netbuf b;
        t.push(b);
        benchmark::DoNotOptimize(b.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * binary_size());
}
BENCHMARK(BM_push)->Unit(benchmark::kMillisecond);

void BM_pop(benchmark::State& state) {
    netbuf message;
    big_tree().push(message);
    for (auto _ : state) {
        netbuf b = message;
        element e;
        e.pop(b, state.range(0) != 0);
        benchmark::DoNotOptimize(e.type());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * binary_size());
}
BENCHMARK(BM_pop)->Arg(0)->Arg(1)->ArgNames({"as_binary"})->Unit(benchmark::kMillisecond);

// Decoding alone: the tree is freed outside the timed region.
void BM_pop_without_free(benchmark::State& state) {
    netbuf message;
    big_tree().push(message);
    for (auto _ : state) {
        netbuf b = message;
        auto* e = new element;
        e->pop(b, state.range(0) != 0);
        state.PauseTiming();
        delete e;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * binary_size());
}
BENCHMARK(BM_pop_without_free)->Arg(0)->Arg(1)->ArgNames({"as_binary"})->Unit(benchmark::kMillisecond);

void BM_copy_10k_object(benchmark::State& state) {
    std::mt19937 rng(3);
    element o;
    vorqjson::object_type* m = o.make_object();
    for (int i = 0; i < 10000; ++i) {
        element& v = (*m)["key" + std::to_string(i)];
        if (i % 3 == 0)
            *v.make_number() = i;
        else
            *v.make_string() = word(rng, 3);
    }
    for (auto _ : state) {
        element copy = o;
        benchmark::DoNotOptimize(copy.type());
    }
}
BENCHMARK(BM_copy_10k_object)->Unit(benchmark::kMicrosecond);

// Freeing a copy of the big tree alone.
void BM_free_big_tree(benchmark::State& state) {
    const element& t = big_tree();
    for (auto _ : state) {
        state.PauseTiming();
        auto* copy = new element(t);
        state.ResumeTiming();
        delete copy;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_text().size()));
}
BENCHMARK(BM_free_big_tree)->Unit(benchmark::kMillisecond);

void BM_copy_big_tree(benchmark::State& state) {
    const element& t = big_tree();
    for (auto _ : state) {
        element copy = t;
        benchmark::DoNotOptimize(copy.type());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_text().size()));
}
BENCHMARK(BM_copy_big_tree)->Unit(benchmark::kMillisecond);

// The readable dumps of the same tree (rates over its JSON text's size).
void BM_dump_element(benchmark::State& state) {
    const element& t = big_tree();
    for (auto _ : state) {
        std::string s = vorqjson::dump_element(t);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_text().size()));
}
BENCHMARK(BM_dump_element)->Unit(benchmark::kMillisecond);

void BM_dump_element_html(benchmark::State& state) {
    // An object of the records, so the lists nest as deep as they go.
    static const element tree = [] {
        element t;
        vorqjson::object_type* o = t.make_object();
        const vorqjson::array_type& records = *big_tree().c_array();
        for (size_t i = 0; i < records.size(); ++i)
            (*o)[std::to_string(i)] = records[i];
        return t;
    }();
    for (auto _ : state) {
        std::string s = vorqjson::dump_element_html(tree);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big_text().size()));
}
BENCHMARK(BM_dump_element_html)->Unit(benchmark::kMillisecond);

class counting_sink : public vorqjson::i_dom_notify_sink {
public:
    void notify(const std::vector<vorqjson::modify>& changes) override { calls += changes.size(); }
    size_t calls = 0;
};

// 1,000 sinks, one per record of a table, plus 10 watching the whole table;
// each set changes one record's field.
void BM_dom_set_1000_sinks(benchmark::State& state) {
    element initial;
    for (int i = 0; i < 1000; ++i)
        *initial.get("table.r" + std::to_string(i) + ".value").make_number() = i;
    tovu::refc_obj<vorqjson::i_dom> dom = vorqjson::create_dom(initial);
    std::vector<tovu::refc_obj<counting_sink>> sinks;
    for (int i = 0; i < 1000; ++i) {
        sinks.emplace_back(new counting_sink);
        dom->add_notify("table.r" + std::to_string(i), sinks.back(), false);
    }
    for (int i = 0; i < 10; ++i) {
        sinks.emplace_back(new counting_sink);
        dom->add_notify("table", sinks.back(), false);
    }
    long long n = 0;
    for (auto _ : state) {
        dom->set_number("table.r" + std::to_string(n % 1000) + ".value", n);
        ++n;
    }
    size_t calls = 0;
    for (auto& s : sinks)
        calls += s->calls;
    state.counters["deliveries_per_set"] = double(calls) / double(state.iterations());
}
BENCHMARK(BM_dom_set_1000_sinks);

// The same with every sink at the root path, so that each set reaches all.
void BM_dom_set_1000_sinks_all_hear(benchmark::State& state) {
    tovu::refc_obj<vorqjson::i_dom> dom = vorqjson::create_dom(element());
    std::vector<tovu::refc_obj<counting_sink>> sinks;
    for (int i = 0; i < 1000; ++i) {
        sinks.emplace_back(new counting_sink);
        dom->add_notify("", sinks.back(), false);
    }
    long long n = 0;
    for (auto _ : state)
        dom->set_number("a.b", n++);
}
BENCHMARK(BM_dom_set_1000_sinks_all_hear)->Unit(benchmark::kMicrosecond);

}  // namespace

// The closing table: the text forms beside python's json, the binary
// reader beside the binary writer (the goal for the reader is 300 MB/s)
// and, freeing counted, beside our own text reader of the same tree (goal
// 1.5x; rates over each form's own size, so the binary form, the smaller,
// is the one this understates).
int main(int argc, char** argv) {
    velmora_bench::keep_freed_memory_mapped();
    return velmora_bench::run_with_rate_ratios(
        argc, argv,
        {{"BM_parse_json", "BM_ref_python_json_loads/iterations:1/manual_time"},
         {"BM_to_javascript", "BM_ref_python_json_dumps/iterations:1/manual_time"},
         {"BM_pop/as_binary:0", "BM_push"},
         {"BM_pop/as_binary:1", "BM_push"},
         {"BM_pop/as_binary:0", "BM_parse_json"},
         {"BM_pop/as_binary:1", "BM_parse_json"},
         {"BM_pop_without_free/as_binary:0", "BM_push"},
         {"BM_pop_without_free/as_binary:1", "BM_push"}});
}
