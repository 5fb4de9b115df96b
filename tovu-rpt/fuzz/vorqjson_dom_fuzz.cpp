// Document batches from outside: lines "path=json" (a null value deletes)
// applied alone and in batches, with sinks at a few paths that read the
// document back while they hear the change.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/vorqjson.h"
#include "tovu-rpt/vorqjson_dom.h"

namespace {

// Turns the input into a list of path and value pairs, then applies them to a document with four
// sinks attached, so each change can trigger reads from inside a notification. Every list index
// starts either a single set or a batch, which makes lines take part in several overlapping
// changes. There is no result to compare: the run looks for crashes, and tovu::exception counts as
// a refusal.
const velmora_test::netbuf_start g_start;

// Reads each changed path back from inside notify, so the document is re-entered while it reports
// a change.
class reading_sink : public vorqjson::i_dom_notify_sink {
public:
    explicit reading_sink(vorqjson::i_dom* dom) : m_dom(dom) {}
    void notify(const std::vector<vorqjson::modify>& changes) override {
        for (const vorqjson::modify& m : changes)
            m_dom->get(m.path);
    }

private:
    // Plain pointer that takes no reference; the document must outlive the calls to notify.
    vorqjson::i_dom* m_dom;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tovu::refc_obj<vorqjson::i_dom> dom = vorqjson::create_dom(vorqjson::element());
    std::vector<tovu::refc_obj<reading_sink>> sinks;
    for (const char* path : {"", "a", "a.b", "l[0]"}) {
        sinks.emplace_back(new reading_sink(dom.get()));
        dom->add_notify(path, sinks.back(), true);
    }
    std::vector<std::pair<std::string, vorqjson::element>> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        vorqjson::element value;
        // Without '=' the whole line is the path, since substr(0, npos) takes it all, and value
        // stays default-built.
        if (eq != std::string::npos) {
            try {
                vorqjson::element::parse_json(value, line.data() + eq + 1, int(line.size() - eq - 1));
            } catch (const tovu::exception&) {
                continue;
            }
        }
        lines.emplace_back(line.substr(0, eq), value);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        try {
            if (i % 3 == 0) {
                dom->set(lines[i].first, lines[i].second);
                continue;
            }
            std::unique_ptr<vorqjson::i_dom::i_modify> batch(dom->create_modify(i % 2 ? "" : "a"));
            for (size_t k = i; k < lines.size() && k < i + 4; ++k)
                batch->get(lines[k].first) = lines[k].second;
            batch->commit();
        } catch (const tovu::exception&) {
        }
    }
    std::string html;
    dom->dump_html(html);
    return 0;
}
