// XML push parser throughput beside `xmllint --stream` on the same 10 MB
// document ("ref_" row: the tool's wall time, process start included), and
// normalisation (parse plus writer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/xml.h"

namespace {

const velmora_test::netbuf_start g_start;

// Runs the parser's initialisation during static construction, after g_start, because
// BENCHMARK_MAIN leaves no place for it in main.
struct setup {
    setup() { tovu::init_xml_sax(); }
} g_setup;

// Dialog-like markup: nested elements with attributes, text with entities
// and line ends, comments.
const std::string& document() {
    // Built once from a fixed seed, so each benchmark and each run parses the same bytes.
    static std::string doc = [] {
        std::mt19937 rng(9);
        std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dialogs>\n";
        int n = 0;
        // The size is checked between dialogs only, so the text ends slightly above 10,000,000
        // bytes and no dialog is cut.
        while (d.size() < 10 * 1000 * 1000) {
            d += "  <dialog id=\"d" + std::to_string(n++) + "\" title=\"Settings &amp; more\" width=\"" +
                 std::to_string(rng() % 800) + "\">\n";
            // Gives 1 to 8 items, numbered downwards: a draw of 2 writes field2, field1 and
            // field0.
            for (int i = int(rng() % 8); i >= 0; --i) {
                d += "    <item name=\"field" + std::to_string(i) + "\" type=\"text\"><label>Enter the " +
                     "value for field " + std::to_string(i) + " &lt;required&gt;: caf\xc3\xa9 &#x20AC;</label>" +
                     "<hint>Line one\r\nline two</hint><empty/></item>\n";
            }
            d += "    <!-- end of dialog -->\n  </dialog>\n";
        }
        d += "</dialogs>\n";
        return d;
    }();
    return doc;
}

// Adds up element starts, attributes and texts, which gives the parse a result that can be
// observed.
class counting_events : public tovu::xml_sax_events {
public:
    size_t events = 0;
    void xml_sax_element_begin(const std::string&) override { ++events; }
    void xml_sax_element_attribute(const std::string&, const std::string&) override { ++events; }
    void xml_sax_text(const std::string&) override { ++events; }
};

void BM_xml_parse(benchmark::State& state) {
    const std::string& d = document();
    for (auto _ : state) {
        counting_events ev;
        bool ok = tovu::xml_sax_parser::parse_memory(&ev, d);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(ev.events);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_xml_parse)->Unit(benchmark::kMillisecond);

// Fed in network-sized pieces.
void BM_xml_parse_pieces(benchmark::State& state) {
    const std::string& d = document();
    for (auto _ : state) {
        counting_events ev;
        tovu::xml_sax_parser p;
        // The cuts ignore the markup and can fall inside a tag, an entity or a multi-byte
        // character, so one parser object must serve the whole document. That makes 153 pushes,
        // the last one shortened by std::min to what is left.
        for (size_t at = 0; at < d.size(); at += 65535)
            p.push(&ev, d.data() + at, std::min(d.size() - at, size_t(65535)));
        // Tells the parser that the input has ended, so it comes after the last piece.
        p.finish(&ev);
        benchmark::DoNotOptimize(ev.events);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_xml_parse_pieces)->Unit(benchmark::kMillisecond);

void BM_xml_normalize(benchmark::State& state) {
    const std::string& d = document();
    for (auto _ : state) {
        // xml_normalize takes a modifiable string and the document is shared and const, so each
        // pass gets a copy. The copying counts in the measured time.
        std::string copy = d;
        bool ok = tovu::xml_normalize(copy);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(document().size()));
}
BENCHMARK(BM_xml_normalize)->Unit(benchmark::kMillisecond);

// Only the seconds passed to SetIterationTime count, so writing the document to the temporary
// directory is not measured.
void BM_ref_xmllint_stream(benchmark::State& state) {
    const velmora_test::temp_dir dir("xml-bench");
    const std::string path = dir / "dialogs.xml";
    velmora_test::write_file(path, document());
    for (auto _ : state) {
        const double seconds = velmora_bench::process_seconds({"xmllint", "--stream", "--noout", path});
        // A negative time stands for a failed run.
        if (seconds < 0) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("xmllint failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(document().size()));
}
// Manual time makes the tool's own duration the result, and the fixed count limits the run to
// three processes.
BENCHMARK(BM_ref_xmllint_stream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
