#include "common/notification.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "tovu-rpt/log.h"
#include "tovu-rpt/url.h"

namespace velmora {

namespace {

const tovu::errlog g_log("notifications");

class notification_impl : public notification_i {
public:
    ~notification_impl() override {
        report_state(0, 0);
        notify_slot({{"status", "quit"}});
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_file)
            fclose(m_file);
        m_file = nullptr;
        m_slot_open = false;
        m_params.clear();
    }

    // Reports arrive from several session executors: one lock keeps each
    // line whole and the slot parameters consistent.
    void report_state(unsigned long state, unsigned long value) override {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_file)
            return;
        fprintf(m_file, "%lu %lu\n", state, value);
        fflush(m_file);
    }

    bool slot_enabled() override {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_slot_open;
    }

    void notify_slot(const std::map<std::string, std::string>& fields) override {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_slot_open)
            return;
        url_params line = m_params;
        line["time"] = std::to_string(static_cast<long long>(time(nullptr)));
        for (const auto& f : fields)
            line.emplace(f.first, f.second);
        const std::string text = cgi_get_param(line, urlencode_strict) + "\n";
        FILE* f = fopen(m_slot_path.c_str(), "w");
        if (!f) {
            m_params.clear();
            return;
        }
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    // Returns false when the scan of the arguments must end.
    bool open_file(const std::string& path) {
        g_log.fmt_verbose("using file %1%", path);
        if (m_file)
            fclose(m_file);
        m_file = fopen(path.c_str(), "w");
        if (!m_file)
            g_log.fmt_verbose("failed to open file");
        return true;
    }

    bool open_slot(const std::string& spec) {
        g_log.fmt_verbose("checking slot %1%", spec);
        m_params = cgi_parse_param(spec);
        const std::string name = m_params.count("name") ? m_params["name"] : std::string();
        if (name.empty()) {
            m_params.clear();
            return false;
        }
        m_params["pid"] = std::to_string(static_cast<long long>(getpid()));
        g_log.fmt_verbose("using slot file %1%", name);
        FILE* f = fopen(name.c_str(), "w");
        if (!f) {
            g_log.fmt_verbose("failed to open file");
            m_params.clear();
            return false;
        }
        fclose(f);
        m_slot_path = name;
        m_slot_open = true;
        m_params.erase("name");
        return true;
    }

private:
    std::mutex m_mutex;
    url_params m_params;
    std::string m_slot_path;
    FILE* m_file = nullptr;
    bool m_slot_open = false;
};

}  // namespace

tovu::refc_obj<notification_i> create_notification(const std::vector<std::string>& args) {
    notification_impl* sink = new notification_impl();
    tovu::refc_obj<notification_i> handle(sink);
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--notification-file") {
            sink->open_file(args[i + 1]);
        } else if (args[i] == "--notification-slot") {
            if (!sink->open_slot(args[i + 1]))
                return handle;
        }
    }
    sink->notify_slot({{"status", "start"}});
    return handle;
}

}  // namespace velmora
