#include "plugin_downloader.h"

#include <cstdlib>

#include "configuration.h"
#include "log.h"

namespace velmora {

download_channel::~download_channel() = default;
download_sink::~download_sink() = default;

namespace {

const tovu::errlog g_log("downloader");

int32_t parse_size(const std::string& text) {
    char* end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    return v < 0 || v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

std::string value_of(const kv_map& p, const char* key) {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
}

}  // namespace

downloader::downloader(tovu::rec_mutex& mutex, download_channel* channel,
                       std::function<void(const plugin_def_ptr&)> check)
    : m_mutex(mutex), m_channel(channel), m_check(std::move(check)) {}

void downloader::start_download(const plugin_def_ptr& def) {
    const std::string ticket = value_of(def->properties, "download_ticket");
    const int32_t size = parse_size(value_of(def->properties, "size"));
    const std::string full = def->get_full_name();
    int32_t id = 0;
    int32_t skip = 0;
    {
        tovu::rec_lock l(m_mutex);
        netbuf& kept = m_resume_data[full];
        def->downloaded.swap(kept);
        kept.clear();
        m_resume_data.erase(full);
        // Kept bytes beyond the announced size cannot be a prefix of it.
        if (def->downloaded.size() > size)
            def->downloaded.clear();
        skip = def->downloaded.size();
        id = m_next_id++;
    }
    g_log.fmt_verbose("downloading plugin %1% (skip:%2%)", full, skip);
    m_channel->download(ticket, size, skip);
    {
        tovu::rec_lock l(m_mutex);
        m_downloads[ticket] = dl_item{id, def, size, skip};
        m_total_all += size;
        m_current_all += skip;
    }
    notify(ticket, true);
}

void downloader::notify(const std::string& ticket, bool full) {
    std::map<std::string, std::string> fields, summary;
    std::string path;
    {
        tovu::rec_lock l(m_mutex);
        dl_item& item = m_downloads[ticket];
        fields["current"] = std::to_string(item.current);
        if (full) {
            fields["total"] = std::to_string(item.total);
            if (item.id && item.def) {
                fields["full_name"] = item.def->get_full_name();
                fields["name"] = item.def->get_name();
            }
        }
        if (item.id)
            path = "plugins_dl." + std::to_string(item.id);
        summary["current"] = std::to_string(m_current_all);
        if (full)
            summary["total"] = std::to_string(m_total_all);
        if (!item.id)
            m_downloads.erase(ticket);
    }
    configuration_ptr root = configuration_simple("");
    if (!path.empty())
        root->append(path, fields);
    root->append("plugins_dl.all", summary);
}

void downloader::remove_download(const std::string& ticket) {
    std::string path;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_downloads.find(ticket);
        if (it != m_downloads.end()) {
            m_total_all -= it->second.total;
            m_current_all -= it->second.current;
            if (it->second.id)
                path = "plugins_dl." + std::to_string(it->second.id);
            m_downloads.erase(it);
        }
    }
    try {
        m_channel->cancel(ticket);
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    if (!path.empty())
        configuration_simple("")->set_element(path, vorqjson::element());
    notify(ticket, true);
}

void downloader::download_packet(const std::string& ticket, const netbuf& data) {
    g_log.fmt_verbose("got %1%", data.size());
    plugin_def_ptr def;
    bool too_much = false;
    try {
        tovu::rec_lock l(m_mutex);
        auto it = m_downloads.find(ticket);
        if (it == m_downloads.end() || !it->second.def)
            return;
        dl_item& item = it->second;
        def = item.def;
        // More bytes than announced is a broken or hostile transfer.
        if (item.current + data.size() > item.total) {
            too_much = true;
        } else {
            def->downloaded.append(data);
            item.current += data.size();
            m_current_all += data.size();
        }
    } catch (...) {
        return;
    }
    if (too_much) {
        g_log.fmt_verbose("more data than announced for %1%", def->get_full_name());
        const std::string text = "too much data";
        finish(ticket, -2, &text);
        return;
    }
    if (m_check)
        m_check(def);
    notify(ticket, false);
}

void downloader::finish(const std::string& ticket, int32_t result, const std::string* error) {
    plugin_def_ptr def;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_downloads.find(ticket);
        if (it != m_downloads.end() && it->second.def) {
            def = it->second.def;
            if (error) {
                const std::string full = def->get_full_name();
                if (*error == "Connection broken") {
                    m_resume_data[full].swap(def->downloaded);
                    def->downloaded.clear();
                } else {
                    m_resume_data.erase(full);
                    def->downloaded.clear();
                }
                def->download_error = *error;
            }
            def->download_result = result;
        }
    }
    if (def && m_check)
        m_check(def);
    remove_download(ticket);
}

void downloader::download_error(const std::string& ticket, const std::string& text) {
    finish(ticket, -2, &text);
}

void downloader::download_cancelled(const std::string& ticket) { finish(ticket, -1, nullptr); }

void downloader::download_complete(const std::string& ticket) { finish(ticket, 1, nullptr); }

}  // namespace velmora
