// Downloads of plug-in packages over a session's download channel: resume
// after a broken transfer, progress under "plugins_dl." in the
// configuration tree, and a check handed to the plug-in manager when a
// download ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tovu-rpt/net/downloader.h"
#include "common/plugin_def.h"
#include "tovu-rpt/threads.h"

namespace velmora {

// What the downloader needs of the session's download channel (the mux's
// plug-in download service). download throws when the start is refused.
class download_channel {
public:
    virtual ~download_channel();
    virtual void download(const std::string& ticket, int32_t size, int32_t skip) = 0;
    virtual void cancel(const std::string& ticket) = 0;
};

// The receiver side the channel calls, on its own threads: the session's
// sink of its "PLUGINS" downloads.
typedef tovu::SRDownloaderSink download_sink;

class downloader : public download_sink {
public:
    struct dl_item {
        int32_t id = 0;
        plugin_def_ptr def;
        int64_t total = 0;
        int64_t current = 0;
        // While the channel takes the request: a cancel it reports then is
        // of its earlier request of the ticket, not of this one.
        bool requesting = false;
    };

    // mutex: the session's; check: the manager's download check, called
    // outside the mutex with the record whose download ended or moved.
    downloader(tovu::rec_mutex& mutex, download_channel* channel,
               std::function<void(const plugin_def_ptr&)> check);

    void start_download(const plugin_def_ptr& def);

    void download_packet(const std::string& ticket, const netbuf& data) override;
    void download_error(const std::string& ticket, const std::string& text) override;
    void download_cancelled(const std::string& ticket) override;
    void download_complete(const std::string& ticket) override;

private:
    void notify(const std::string& ticket, bool full);
    void remove_download(const std::string& ticket, int32_t id);
    void finish(const std::string& ticket, int32_t result, const std::string* error);

    tovu::rec_mutex& m_mutex;
    download_channel* m_channel;
    std::function<void(const plugin_def_ptr&)> m_check;
    int32_t m_next_id = 1;
    int64_t m_total_all = 0;
    int64_t m_current_all = 0;
    std::map<std::string, dl_item> m_downloads;
    std::map<std::string, netbuf> m_resume_data;
};

}  // namespace velmora
