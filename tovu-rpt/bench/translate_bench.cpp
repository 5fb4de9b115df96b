// Conversions of 10,000 typical interface strings (the goal: well under
// 200 ms for the simplified form) beside the cost of one parse-and-write
// pass (xml_normalize) over the same strings, measured in the same run: the
// simplified form takes five passes, the null translation about ten.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tovu-rpt/translate.h"

namespace {

const std::vector<tovu::tr_cstring>& strings() {
    static std::vector<tovu::tr_cstring> all;
    if (!all.empty())
        return all;
    const char* shapes[] = {
        "Open <_arg _T=\"file\">%1</_arg> in the <b>viewer</b> number ",
        "Save <s/>all files and <_arg _TC=\"link\">read <i>more</i></_arg> about ",
        "Connection to <_arg _T=\"host\">%1</_arg> lost.<br/>Retrying in ",
        "<font color=\"red\">Warning:</font> the session ends in ",
    };
    for (int i = 0; i < 10000; ++i)
        all.emplace_back(std::string(shapes[i % 4]) + std::to_string(i));
    return all;
}

void simplified(benchmark::State& state) {
    tovu::init_translate();
    for (auto _ : state) {
        for (const auto& s : strings()) {
            tovu::tr_simplified out;
            benchmark::DoNotOptimize(tovu::cstring_to_simplified(out, s));
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}

void null_translation(benchmark::State& state) {
    tovu::init_translate();
    for (auto _ : state) {
        for (const auto& s : strings()) {
            std::string out;
            benchmark::DoNotOptimize(tovu::null_translation(out, s, "gui", false));
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}

void reference_one_pass(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& s : strings()) {
            std::string text = s.text;
            benchmark::DoNotOptimize(tovu::xml_normalize(text));
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}

}  // namespace

BENCHMARK(simplified)->Unit(benchmark::kMillisecond);
BENCHMARK(null_translation)->Unit(benchmark::kMillisecond);
BENCHMARK(reference_one_pass)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
