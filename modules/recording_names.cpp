#include "modules/recording_names.h"

#include <errno.h>

#include <mutex>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"

namespace vorq_recording {

namespace {

std::mutex g_counter_mutex;
int64_t g_file_counter = 1;

const tovu::errlog g_log("recording");

}  // namespace

std::string safe_component(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '/' || c == '\\' || c == '\0')
            out.push_back('_');
        else if (c == '$' && i + 1 < value.size() && value[i + 1] == '[')
            out.push_back('_');
        else
            out.push_back(c);
    }
    if (!out.empty() && out.find_first_not_of('.') == std::string::npos)
        out = "_";
    return out;
}

std::string expand_template(std::string text, const std::map<std::string, std::string>& names,
                            const std::set<std::string>* untrusted) {
    for (int pass = 0; pass < 20 && text.size() >= 2; ++pass) {
        const size_t open = text.find("$[");
        if (open == std::string::npos)
            break;
        size_t close = text.find(']', open);
        if (close == std::string::npos) {
            text.push_back(']');
            close = text.size() - 1;
        }
        const std::string name = text.substr(open + 2, close - open - 2);
        std::string value;
        auto it = names.find(name);
        if (it != names.end())
            value = untrusted && untrusted->count(name) ? safe_component(it->second) : it->second;
        text.replace(open, close - open + 1, value);
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_' && i + 1 < text.size() && text[i + 1] == '_')
            ++i;
        out.push_back(text[i]);
    }
    return out;
}

void reset_file_counter() {
    std::lock_guard<std::mutex> l(g_counter_mutex);
    g_file_counter = 1;
}

std::unique_ptr<tovu::xfile> open_numbered(const std::string& base, std::string& path) {
    const int64_t now = tovu::absolute_time_t();
    // One search at a time in the process; the exclusive create keeps other
    // processes (and a name taken between test and open) from being
    // overwritten.
    std::lock_guard<std::mutex> l(g_counter_mutex);
    for (int attempt = 0;; ++attempt) {
        int64_t number = g_file_counter;
        bool timed = false;
        for (;;) {
            const std::string name = base + "-" + std::to_string(number) + ".vqz";
            if (!tovu::file_exists(name))
                break;
            if (number >= 100 && !timed) {
                g_file_counter = number + 1;
                number = now;
                timed = true;
                continue;
            }
            ++number;
        }
        if (!timed)
            g_file_counter = number;
        path = base + "-" + std::to_string(number) + ".vqz";
        try {
            std::unique_ptr<tovu::xfile> f(new tovu::xfile(path, tovu::xfile::mode::create_new));
            g_log.fmt_verbose("using %1%", path);
            return f;
        } catch (const tovu::exception& e) {
            g_log.fmt_verbose("retrying ... %1%", e.description());
        }
        ++g_file_counter;
        if (tovu::absolute_time_t() - now >= 21) {
            g_log.fmt_verbose("was not able to open recording in 15s!!");
            break;
        }
        if (attempt + 1 > 9)
            break;
    }
    path.clear();
    return nullptr;
}

}  // namespace vorq_recording
