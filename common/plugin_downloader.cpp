#include "common/plugin_downloader.h"

#include <cstdlib>

#include "common/configuration.h"
#include "tovu-rpt/log.h"

namespace velmora {

download_channel::~download_channel() = default;

namespace {

const tovu::errlog g_log("downloader");

// What a transfer that can be resumed ends with.
const std::string k_broken = "Connection broken";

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
    bool running = false;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_downloads.find(ticket);
        running = it != m_downloads.end() && it->second.def;
    }
    // A new start of the ticket cancels the one running, before the new
    // entry takes its place.
    if (running)
        finish(ticket, -1, nullptr);
    int32_t id = 0;
    int32_t skip = 0;
    {
        tovu::rec_lock l(m_mutex);
        // The cancel above may have been of this package's earlier try (the
        // manager restarting it after a broken connection, before that try's
        // entry was gone): its result is not this one's.
        def->download_result = 0;
        netbuf& kept = m_resume_data[full];
        def->downloaded.swap(kept);
        kept.clear();
        m_resume_data.erase(full);
        // Kept bytes beyond the announced size cannot be a prefix of it.
        if (def->downloaded.size() > size)
            def->downloaded.clear();
        skip = def->downloaded.size();
        id = m_next_id++;
        // Entered before the request goes out: the first bytes (or the whole
        // package) can arrive before download returns.
        m_downloads[ticket] = dl_item{id, def, size, skip, true};
        m_total_all += size;
        m_current_all += skip;
    }
    g_log.fmt_verbose("downloading plugin %1% (skip:%2%)", full, skip);
    try {
        m_channel->download(ticket, size, skip);
        tovu::rec_lock l(m_mutex);
        auto it = m_downloads.find(ticket);
        if (it != m_downloads.end() && it->second.id == id)
            it->second.requesting = false;
    } catch (...) {
        // The bytes wait for the next start, as after a broken transfer.
        {
            tovu::rec_lock l(m_mutex);
            auto it = m_downloads.find(ticket);
            if (it != m_downloads.end() && it->second.id == id) {
                m_total_all -= it->second.total;
                m_current_all -= it->second.current;
                m_downloads.erase(it);
            }
            m_resume_data[full].swap(def->downloaded);
            def->downloaded.clear();
        }
        throw;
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

// Only the entry of the try that ended: the manager may have started the
// next try of the ticket already, whose request must stay.
void downloader::remove_download(const std::string& ticket, int32_t id) {
    std::string path;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_downloads.find(ticket);
        if (it == m_downloads.end() || it->second.id != id) {
            id = 0;
        } else {
            m_total_all -= it->second.total;
            m_current_all -= it->second.current;
            path = "plugins_dl." + std::to_string(id);
            m_downloads.erase(it);
        }
    }
    if (id) {
        try {
            m_channel->cancel(ticket);
        } catch (...) {
            // Best effort: it is being given up either way.
        }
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
    int32_t id = 0;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_downloads.find(ticket);
        if (it != m_downloads.end() && it->second.def) {
            // The channel replacing a request it still held (one of a broken
            // connection) reports that one cancelled; the new one goes on.
            if (result == -1 && !error && it->second.requesting) {
                g_log.fmt_verbose("earlier request of %1% cancelled", ticket);
                return;
            }
            def = it->second.def;
            id = it->second.id;
            // Complete with bytes missing is a broken transfer, not a package.
            if (result == 1 && it->second.current != it->second.total) {
                g_log.fmt_verbose("download of %1% ended at %2% of %3% bytes", def->get_full_name(),
                                  it->second.current, it->second.total);
                result = -2;
                error = &k_broken;
            }
            if (error) {
                const std::string full = def->get_full_name();
                if (*error == k_broken) {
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
    remove_download(ticket, id);
}

void downloader::download_error(const std::string& ticket, const std::string& text) {
    finish(ticket, -2, &text);
}

void downloader::download_cancelled(const std::string& ticket) { finish(ticket, -1, nullptr); }

void downloader::download_complete(const std::string& ticket) { finish(ticket, 1, nullptr); }

}  // namespace velmora
