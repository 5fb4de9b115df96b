// One update run against a server: a program build (optional), then a
// language pack (optional), then the plug-ins the host lacks, each over its
// service channel. The host answers the queries, hears progress and takes
// what arrived; the run keeps itself alive until it ends with status 8.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"

namespace tovu {

class i_upgrade_client : public refc_obj_class {
public:
    typedef std::map<std::string, std::string> string_map;

    enum upgrade_status : int32_t {
        created = 0,
        connecting = 1,
        program_start = 2,
        program_query_sent = 3,
        program_received = 4,
        translations_requested = 5,
        plugins = 6,
        translations_received = 7,
        finished = 8,
    };
    enum upgrade_group : int32_t { group_program = 0, group_translations = 1, group_plugins = 2 };

    // status and progress come from the run's executor and from the
    // transport's threads. finished carries the check a refused build
    // failed ("signature", "size", "hash"), else an empty text.
    virtual void status(int32_t value, const std::string& text) = 0;
    virtual void progress(int32_t group, int32_t percent) = 0;
    virtual string_map connect_options() = 0;
    // Empty: no program stage.
    virtual string_map program_query() = 0;
    virtual std::string cache_dir() = 0;
    // A verified build; false ends the run.
    virtual bool program_data(const netbuf& data) = 0;
    // Empty: no language pack.
    virtual string_map translations_query() = 0;
    virtual void translations_data(const netbuf& data) = 0;
    virtual string_map plugins_query() = 0;
    virtual bool plugin_installed(const std::string& file_name) = 0;
    virtual void plugin_data(const std::string& file_name, const netbuf& data) = 0;
    virtual std::string web_language() = 0;
    virtual std::string web_country() = 0;
};

void start_upgrade_client(const refc_obj<i_upgrade_client>& host);

// The progress of received bytes out of total: min(received, T) * 100 / T,
// T being total or 1 when it is 0.
int32_t upgrade_percent(int64_t received, int64_t total);

// Whether record (a signed key=value text) is signed by a key this build
// trusts and names sha512 (64 raw bytes) as the file's digest.
bool upgrade_signer_ok(const netbuf& record, const std::string& sha512);
// The check of upgrade_signer_ok that fails ("signature": not signed by a
// trusted key; "hash": signed for other bytes), or "" when none does.
std::string upgrade_signer_fault(const netbuf& record, const std::string& sha512);

}  // namespace tovu
