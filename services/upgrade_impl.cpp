/*
 * Drives one update run as a chain of steps on an executor: connect, fetch and check a signed
 * build, fetch a language pack, then request the plug-ins one by one. The transport's callbacks
 * reach the run through its box and are routed by channel number to a sink. The sinks collect
 * bytes under m_mutex, report progress and post the next step, so the stages advance on the
 * executor while data arrives on other threads. The run holds a reference to itself from start
 * until the step posted by end reports the finished status and lets it go.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "tovu-rpt/net/autotransport_c.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/kvfile.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/partcache.h"
#include "tovu-rpt/net/service_channels.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/translate.h"
#include "services/transport_link.h"
#include "tovu-rpt/tovu_packet.h"
#include "services/upgrade_client.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/xstd.h"

namespace tovu {

namespace {

const errlog g_log("upgrade");
const errlog g_status_log("upgrade_status");
const errlog g_impl_log("upgrade_impl");
const errlog g_conn_log("connection");

typedef i_upgrade_client::string_map string_map;
// Caps the up-front reservation at 1 GiB. A build announced as larger is still accepted; its
// buffer then grows as the chunks arrive.
const uint64_t k_max_reserve = uint64_t(1) << 30;

// A missing key and a key with an empty value both give an empty text, so callers cannot tell them
// apart.
std::string value_of(const string_map& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// Writes the high half of a byte first, in lower case: 0xA7 becomes "a7". The signer record's
// digest is compared with this text exactly, so upper-case digits there would not match.
std::string hex_of(const std::string& raw) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a byte from 0x80 up held in a signed char would turn into a negative
    // index.
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class upgrade_impl;
typedef velmora_services::transport_box<upgrade_impl> transport_box;

class upgrade_impl : public refc_obj_class {
public:
    // The box exists before this body runs, through its member initializer. The sinks get a plain
    // pointer back to the run, which is enough because they are its members and cannot outlive it.
    explicit upgrade_impl(const refc_obj<i_upgrade_client>& host) : m_exec(scheduler_pool()), m_host(host) {
        m_box->owner = this;
        m_programs_list.run = m_programs.run = m_translations.run = m_plugins_list.run = m_plugins.run = this;
    }
    // If the run never got as far as creating a transport, the pointer is null and the box alone
    // is freed.
    ~upgrade_impl() override { velmora_services::delete_with_box(m_at.load(), m_box); }
    bool handles_own_release() override {
        // take() locks the same mutex, so this waits for a callback that is reading the owner at
        // this moment. Deleting the run first would leave such a callback with a dangling pointer.
        m_box->forget();
        delete this;
        return true;
    }

    void start() {
        report(i_upgrade_client::created, "");
        g_log.fmt_verbose("starting ...");
        // From here the run no longer depends on the caller's reference. It forms a cycle on
        // purpose, which the step posted by end breaks.
        m_self = refc_obj<upgrade_impl>(this);
        post([](upgrade_impl& u) { u.start_step(); });
    }

private:
    struct plugin_download {
        string_map entry;
        int64_t size = 0;
        std::string file_name;
        std::string uniq;
        // Non-empty marks the download as failed, whatever its size.
        std::string error;
        // Set when the data has been taken out, so a repeated completion does not hand the plug-in
        // to the host twice.
        bool completed = false;
        netbuf data;
    };

    template <class F>
    void post(F f) {
        // The captured reference keeps the run alive until the step has finished, even if end has
        // dropped m_self in the meantime.
        refc_obj<upgrade_impl> self(this);
        pcall_(m_exec.get_executor(), [self, f] { f(*self.get()); });
    }

    // Called from executor steps and from the transport's threads. What the host throws is logged
    // and dropped, so a failing host callback does not break off the stage that reported.
    void report(int32_t value, const std::string& text) {
        g_status_log.fmt_verbose("status: %1%, arg: %2%", value, text);
        try {
            m_host->status(value, text);
        } catch (...) {
            g_log.caught("status");
        }
    }
    void report_progress(int32_t group, int64_t received, int64_t total) {
        const int32_t percent = upgrade_percent(received, total);
        g_status_log.fmt_verbose("status progress: group: %1%, proc: %2%", group, percent);
        try {
            m_host->progress(group, percent);
        } catch (...) {
            g_log.caught("progress");
        }
    }

    // Only the first reason counts; status 8 follows on the executor.
    void end(const std::string& reason) {
        // Several threads can get here, for instance a broken connection while a stage fails. The
        // exchange lets one of them through, so the disconnect and the finished status happen
        // once. The reason goes to the log; the host is given m_refused instead.
        if (m_ended.exchange(true))
            return;
        g_log.fmt_verbose("broken %1%", reason);
        // Also from the transport's own threads: the disconnect waits for the
        // executor.
        post([](upgrade_impl& u) {
            if (autotransport* at = u.m_at.load())
                autotransport_disconnect(at);
            g_log.fmt_verbose("ending ...");
            // A refused build is the run's outcome, whatever came after it.
            u.report(i_upgrade_client::finished, u.m_refused);
            // This comes last because it may leave the posted step's own reference as the one that
            // keeps the run alive; the run can then be deleted as soon as the step is over.
            u.m_self = refc_obj<upgrade_impl>();
        });
    }

    // Never under m_mutex: the transport's callbacks take it under the
    // transport's lock.
    bool send(long long channel, const netbuf& message) {
        // False covers a transport not yet created, a channel whose number is negative because it
        // did not open or has closed, and a refusal by the transport. Callers answer each of these
        // by ending the run.
        autotransport* at = m_at.load();
        return at && channel >= 0 && autotransport_send(at, channel, message.get_ptr());
    }

    void start_step() {
        const string_map options = m_host->connect_options();
        m_address = value_of(options, "connect");
        autotransport* at = autotransport_new();
        autotransport_fill_from_options(at, options);
        // Stored before connecting, since callbacks may arrive while the connect call is still
        // running and end needs the pointer to disconnect.
        m_at = at;
        report(i_upgrade_client::connecting, "");
        if (!autotransport_connect(at, -1, m_box, &cb_received, &cb_broken, nullptr, &cb_closed, &cb_error, nullptr)) {
            end("cannot connect");
            return;
        }
        m_ch_programs_list = autotransport_open_channel(at, programsList::proto());
        m_ch_programs = autotransport_open_channel(at, programs::proto());
        m_ch_plugins_list = autotransport_open_channel(at, plugins_list::proto());
        m_ch_plugins = autotransport_open_channel(at, plugins::proto());
        m_ch_translations = autotransport_open_channel(at, translations::proto());
        string_map query = m_host->program_query();
        const std::string cache = m_host->cache_dir();
        // An empty cache folder skips the program stage just as an empty query does, because the
        // build is saved through that folder.
        if (query.empty() || cache.empty()) {
            translations_stage();
            return;
        }
        program_stage(query, cache);
    }

    void program_stage(string_map& query, const std::string& cache) {
        report(i_upgrade_client::program_query_sent, "");
        programsList::start_boot_query(query, m_host->web_language(), m_host->web_country());
        // A failure here is logged and the stage goes on with the cache as it is. Failing to read
        // the digests below is treated more strictly and ends the run.
        try {
            construct_signed_parts::prepare_cache(cache, 70);
        } catch (...) {
            g_impl_log.caught("prepare_cache");
        }
        m_cache = cache;
        // The presence of the key selects the signed format; its value from the host is replaced
        // below by the packed set gathered from the cache. Without the key m_signed_format stays
        // false, and program_step then refuses whatever build arrives.
        if (query.count("my_md5")) {
            construct_signed_parts::set_signed_format_query(query);
            std::set<std::string> md5s;
            try {
                construct_signed_parts::get_my_md5(cache, md5s);
            } catch (...) {
                end("cannot get_my_md5");
                return;
            }
            std::string packed;
            tovu_packet<std::set<std::string>>::push(packed, md5s);
            query["my_md5"] = packed;
            m_signed_format = true;
        }
        query["platform"] = platform();
        const std::string os = os_version();
        // An unknown system version is left out of the query rather than sent as an empty value.
        if (!os.empty())
            query["os_version"] = os;
        g_log.fmt_verbose("query: %1%", cgi_get_param(query, urlencode_strict));
        // The answer comes through the sinks. Either boot_none leads straight to the translations,
        // or the programs channel, whose number goes along in this message, delivers start, data
        // and done, and done posts program_step.
        if (!send(m_ch_programs_list, programsList::start_boot(m_address, query, m_ch_programs)))
            end("cannot send programs");
    }

    // Judges the downloaded build in a fixed order: format, size, signer, then the parts
    // themselves. The first check that fails gives the text in refused and the later ones are
    // skipped.
    void program_step() {
        netbuf received;
        int64_t expected = 0;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            // The bytes are moved out, not copied, and the announced size is read under the same
            // lock so that both describe the same download.
            received.append_move(m_program, false);
            expected = m_program_expected;
        }
        g_impl_log.fmt_verbose("unpacking signed package, bytes: %1%", received.size());
        report(i_upgrade_client::program_received, "");
        netbuf taken;
        // The check the build failed; empty when it passed them all.
        std::string refused;
        if (!m_signed_format) {
            // A build without a whole-file check and a signer is never run.
            refused = "signature";
        } else if (int64_t(received.size()) != expected) {
            // The size must match exactly: 900 bytes of an announced 1000 are refused, and so are
            // 1100.
            g_impl_log.fmt_verbose("received %1% bytes of %2%", received.size(), expected);
            refused = "size";
        } else {
            try {
                construct_signed_parts record;
                tovu_packet<construct_signed_parts>::pop(received, record);
                received = netbuf();
                g_impl_log.fmt_verbose("ok, updating cache & checking signature");
                // The parts only prove the bytes whole; the signer record
                // proves who made them.
                refused = upgrade_signer_fault(record.signer, record.sha512);
                // The signer is checked before save, so a build that fails here is not written to
                // the cache and taken stays empty.
                if (refused.empty()) {
                    // Two results of save mean that the content is wrong and are reported as
                    // "hash"; any other failure is reported as "size".
                    const int saved = record.save(m_cache, taken);
                    if (saved == construct_signed_parts::save_wrong_file ||
                        saved == construct_signed_parts::save_corrupt_cache)
                        refused = "hash";
                    else if (saved != construct_signed_parts::save_ok)
                        refused = "size";
                }
            } catch (...) {
                g_impl_log.caught("signed package");
                // A package that cannot be unpacked, or whose saving throws, is reported to the
                // host like one of the wrong length.
                refused = "size";
            }
        }
        if (!refused.empty()) {
            g_impl_log.fmt_verbose("failed: build refused, %1% check failed", refused);
            // A refusal does not end the run. The language pack and the plug-ins still follow, and
            // the text is delivered with the finished status.
            m_refused = refused;
        } else {
            g_impl_log.fmt_verbose("program download ok");
            // Starts as false, so a host that throws ends the run just as one that returns false.
            bool go_on = false;
            try {
                go_on = m_host->program_data(taken);
            } catch (...) {
                g_log.caught("program_data");
            }
            if (!go_on) {
                end("nothing else to do");
                return;
            }
        }
        g_impl_log.fmt_verbose("done stage program");
        translations_stage();
    }

    void translations_stage() {
        // A finished, failed or cancelled download, the answer that there is no upgrade, and a
        // skipped program stage all lead here. The exchange makes the first arrival start the
        // stage and the others return.
        if (m_stage_translations.exchange(true))
            return;
        if (m_ch_translations < 0) {
            end("cannot query translation");
            return;
        }
        g_log.fmt_verbose("starting stage translations");
        const string_map q = m_host->translations_query();
        // With no query nothing is sent. The empty pack passes through translations_check, which
        // leads on to the plug-ins without reporting a pack as received.
        if (q.empty()) {
            translations_check(netbuf());
            return;
        }
        report(i_upgrade_client::translations_requested, "");
        // Packs and plug-ins draw from one counter that begins at 1, which leaves 0 free to mean
        // "no download" in next_plugin and in the plug-in sink.
        const uint32_t id = m_next_id++;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            // The record must exist before the request goes out. The answer arrives on another
            // thread, and data for an id not found in the map ends the run.
            m_pack_downloads[id] = pack_download{};
        }
        const std::string module = value_of(q, "module"), program = value_of(q, "program"),
                          plugin = value_of(q, "plugin"), tver = value_of(q, "tver"), seq = value_of(q, "seq");
        if (m_translations_closed) {
            if (!send(m_ch_programs_list, programsList::get_translations(module, program, plugin, tver, seq)))
                end("cannot send translation");
            return;
        }
        if (!send(m_ch_translations, translations::download(id, module, program, plugin, tver, seq)))
            end("cannot send translation");
    }

    // Comes after a complete pack, after a download error and when no pack was wanted; the last
    // two pass an empty buffer. In each case the plug-in stage follows.
    void translations_check(const netbuf& pack) {
        g_log.fmt_verbose("checking translations %1%", pack.size());
        if (!pack.empty())
            report(i_upgrade_client::translations_received, "");
        try {
            tr_engine engine;
            // The trial unpacking works on a copy, so the host gets the pack as it was received.
            // The engine built here is thrown away; it serves to show that the pack can be read.
            netbuf copy(pack);
            tovu_packet<tr_engine>::pop(copy, engine);
            g_log.fmt_verbose("seems ok %1%", engine.seq);
            m_host->translations_data(pack);
        } catch (...) {
            // Not a usable pack: nothing is handed on.
        }
        plugins_stage();
    }

    void plugins_stage() {
        if (m_ch_plugins_list < 0 || m_ch_plugins < 0) {
            end("cannot query plugins");
            return;
        }
        g_log.fmt_verbose("starting stage plugins");
        report(i_upgrade_client::plugins, "");
        const string_map q = m_host->plugins_query();
        // An empty query ends the run by the same path as a failed send. The text given to end is
        // for the log, so the host sees a normal finish.
        if (q.empty() || !send(m_ch_plugins_list, plugins_list::list(value_of(q, "module"), value_of(q, "plugin_interface"),
                                                                     m_host->web_language(), m_host->web_country())))
            end("cannot send plugins");
    }

    // Runs on the transport's thread, so the records are filled under the lock and the first
    // request is left to the executor. A second list replaces the records of the first.
    void plugin_list(const std::vector<string_map>& entries) {
        report(i_upgrade_client::plugins, std::to_string(entries.size()));
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_plugins_received = 0;
            m_plugins_expected = 0;
            m_plugin_downloads.clear();
            m_plugin_ids.clear();
            for (const string_map& e : entries) {
                plugin_download d;
                d.entry = e;
                const std::string size = value_of(e, "size");
                char* stop = nullptr;
                const long long n = strtoll(size.c_str(), &stop, 10);
                // Text that is no number, a negative size and one above INT32_MAX all become 0:
                // "4294967296" gives 0, while "12abc" gives 12. With 0 recorded, plugin_completed
                // accepts an empty download and refuses one with data.
                d.size = n > 0 && n <= INT32_MAX ? n : 0;
                d.file_name = value_of(e, "file_name");
                d.uniq = value_of(e, "uniq");
                const uint32_t id = m_next_id++;
                // The total covers the whole list, because which plug-ins the host already has is
                // asked later, one at a time.
                m_plugins_expected += d.size;
                m_plugin_downloads[id] = d;
                m_plugin_ids.push_back(id);
            }
        }
        post([](upgrade_impl& u) { u.next_plugin(); });
    }

    void next_plugin() {
        uint32_t id;
        std::string name, uniq;
        int64_t size;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_plugin_ids.empty()) {
                id = 0;
            } else {
                // Ids are taken from the back, so the list is fetched in reverse: of 2, 3 and 4,
                // number 4 goes first.
                id = m_plugin_ids.back();
                m_plugin_ids.pop_back();
                const plugin_download& d = m_plugin_downloads[id];
                name = d.file_name;
                uniq = d.uniq;
                size = d.size;
            }
        }
        // No ids are left, so this is the regular end of a run that got as far as the plug-ins.
        if (!id) {
            end("nothing else to do");
            return;
        }
        // Starts as true, so a plug-in is skipped rather than downloaded when the host throws.
        bool installed = true;
        try {
            installed = m_host->plugin_installed(name);
        } catch (...) {
            g_log.caught("plugin_installed");
        }
        if (installed) {
            {
                std::lock_guard<std::mutex> l(m_mutex);
                // Counts the skipped plug-in as received, since its size is already in the total.
                // With sizes 300 and 100 and the second one installed, the count stands at 100 of
                // 400, or 25 percent.
                m_plugins_received += size;
            }
            g_log.fmt_verbose("plugin %1% already installed", name);
            // Goes on through the executor instead of calling itself, so a long row of installed
            // plug-ins does not nest calls.
            post([](upgrade_impl& u) { u.next_plugin(); });
            return;
        }
        g_log.fmt_verbose("plugin %1% scheduled for download", size);
        if (!send(m_ch_plugins, plugins::download(id, uniq, 0)))
            end("cannot send programs");
    }

    void plugin_completed(uint32_t id) {
        // The next request goes out before the host is given this plug-in, so the download can
        // proceed while the host works. If the list is empty this ends the run, but the finished
        // status is posted as a separate step.
        next_plugin();
        std::string name;
        netbuf data;
        bool whole;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            auto it = m_plugin_downloads.find(id);
            if (it == m_plugin_downloads.end() || it->second.completed)
                return;
            it->second.completed = true;
            name = it->second.file_name;
            data = it->second.data;
            // A reported error counts as incomplete even when the sizes agree, so one failed
            // plug-in leads to the end of the run.
            whole = data.size() == it->second.size && it->second.error.empty();
            // Frees the record's share of the bytes. The record itself stays, so a late answer
            // with this id still finds it.
            it->second.data = netbuf();
        }
        g_log.fmt_verbose("plugin %1% downloaded", name);
        if (!whole) {
            end("invalid plugin size");
            return;
        }
        try {
            m_host->plugin_data(name, data);
        } catch (...) {
            g_log.caught("plugin_data");
        }
    }

    // --- the channels' answers, on the transport's threads -----------------

    struct pack_download {
        netbuf data;
        // Stays 0 until start announces the size, so a pack whose data came without a start fails
        // the size check in done.
        int64_t size = 0;
    };

    struct programs_list_sink : programsListSink {
        upgrade_impl* run = nullptr;
        void list(const std::vector<string_map>&) override {}
        void boot_none() override {
            g_impl_log.fmt_verbose("no upgrade available");
            run->post([](upgrade_impl& u) { u.translations_stage(); });
        }
        // Here the language pack comes whole in one message on the programs list channel, with
        // neither id nor announced size, so it goes straight to the check.
        void translations(const netbuf& pack) override {
            netbuf copy(pack);
            run->post([copy](upgrade_impl& u) { u.translations_check(copy); });
        }
    };

    // An error or a cancelled download gives up the build and goes on with the language pack.
    // Neither sets m_refused, so the host hears of a refusal only when a complete build was
    // examined.
    struct programs_sink : programsSink {
        upgrade_impl* run = nullptr;
        void error(const std::string&, const std::string& message) override {
            g_log.fmt_verbose("error downloading program %1%", message);
            run->post([](upgrade_impl& u) { u.translations_stage(); });
        }
        void done(const std::string&) override {
            run->post([](upgrade_impl& u) { u.program_step(); });
        }
        void start(const std::string&, const std::string& name, uint64_t size, const std::string&,
                   uint64_t) override {
            run->report(i_upgrade_client::program_start, name);
            {
                std::lock_guard<std::mutex> l(run->m_mutex);
                // Clamped because a value above INT64_MAX would become negative in the signed
                // field.
                run->m_program_expected = int64_t(std::min<uint64_t>(size, INT64_MAX));
                run->m_program.clear();
                // One piece of memory for the whole build, never copied again;
                // the server's figure only sizes the first reservation.
                run->m_program.reserve(size_t(std::min<uint64_t>(size, k_max_reserve)));
            }
            run->report_progress(i_upgrade_client::group_program, 0, run->m_program_expected);
        }
        void data(const std::string&, const netbuf& chunk) override {
            int64_t have, total;
            {
                std::lock_guard<std::mutex> l(run->m_mutex);
                chunk.append_from_back(run->m_program, chunk.size());
                // Bytes beyond the announced size are not rejected here; the percentage stops at
                // 100 and program_step refuses the build. Both figures are read under the lock and
                // reported after it, so the host is not called while m_mutex is held.
                have = int64_t(run->m_program.size());
                total = run->m_program_expected;
            }
            run->report_progress(i_upgrade_client::group_program, have, total);
        }
        void cancelled(const std::string&) override {
            run->post([](upgrade_impl& u) { u.translations_stage(); });
        }
    };

    struct translations_sink : translations {
        upgrade_impl* run = nullptr;
        void start(uint64_t id, uint64_t size) override {
            std::unique_lock<std::mutex> l(run->m_mutex);
            auto it = run->m_pack_downloads.find(uint32_t(id));
            // Ids are 64 bits wide in the message and 32 in the map. Without the range test
            // 4294967297 would be cut to 1 and match another download's record. An unknown id is
            // ignored here, whereas data and done end the run for it.
            if (it == run->m_pack_downloads.end() || id > UINT32_MAX)
                return;
            it->second.size = int64_t(std::min<uint64_t>(size, INT64_MAX));
            l.unlock();
            run->report_progress(i_upgrade_client::group_translations, 0, int64_t(size));
        }
        void data(uint64_t id, const netbuf& chunk) override {
            std::unique_lock<std::mutex> l(run->m_mutex);
            auto it = run->m_pack_downloads.find(uint32_t(id));
            if (it == run->m_pack_downloads.end() || id > UINT32_MAX) {
                // Unlocked first, so that end runs without m_mutex held.
                l.unlock();
                run->end("invalid translation id");
                return;
            }
            it->second.data.append(chunk);
            const int64_t have = it->second.data.size(), total = it->second.size;
            l.unlock();
            run->report_progress(i_upgrade_client::group_translations, have, total);
        }
        void done(uint64_t id) override {
            std::unique_lock<std::mutex> l(run->m_mutex);
            auto it = run->m_pack_downloads.find(uint32_t(id));
            if (it == run->m_pack_downloads.end() || id > UINT32_MAX) {
                l.unlock();
                run->end("invalid translation id");
                return;
            }
            // The record is copied out and erased, so a second done for the same id is treated as
            // an unknown id.
            const pack_download d = it->second;
            run->m_pack_downloads.erase(it);
            l.unlock();
            if (d.data.size() != d.size) {
                run->end("invalid translation size");
                return;
            }
            netbuf pack = d.data;
            run->post([pack](upgrade_impl& u) { u.translations_check(pack); });
        }
        // Losing the language pack is not fatal: the empty buffer takes the run on to the
        // plug-ins.
        void error(uint64_t id, const std::string& message) override {
            g_log.fmt_verbose("translation error: %1%", message);
            {
                std::lock_guard<std::mutex> l(run->m_mutex);
                run->m_pack_downloads.erase(uint32_t(id));
            }
            run->post([](upgrade_impl& u) { u.translations_check(netbuf()); });
        }
    };

    struct plugins_list_sink : plugins_list {
        upgrade_impl* run = nullptr;
        void list(const std::vector<string_map>& packages) override { run->plugin_list(packages); }
    };

    struct plugins_sink : plugins {
        upgrade_impl* run = nullptr;
        void pkt(uint64_t id, const netbuf& chunk) override {
            int64_t have, total;
            {
                std::lock_guard<std::mutex> l(run->m_mutex);
                auto it = run->m_plugin_downloads.find(uint32_t(id));
                if (it == run->m_plugin_downloads.end() || id > UINT32_MAX) {
                    // Marks an id that names no download; plugin_progress turns the negative count
                    // into the end of the run.
                    have = -1;
                    total = 0;
                } else {
                    it->second.data.append(chunk);
                    run->m_plugins_received += chunk.size();
                    have = run->m_plugins_received;
                    total = run->m_plugins_expected;
                }
            }
            run->plugin_progress(have, total, "unknown plugin");
        }
        void complete(uint64_t id) override {
            {
                std::lock_guard<std::mutex> l(run->m_mutex);
                if (!run->m_plugin_downloads.count(uint32_t(id)) || id > UINT32_MAX)
                    id = 0;
            }
            // Ids begin at 1, so 0 stands for an unknown one, including a 0 sent by the server.
            if (!id) {
                run->end("unknown plugin");
                return;
            }
            run->post([id](upgrade_impl& u) { u.plugin_completed(uint32_t(id)); });
        }
        void error(uint64_t id, const std::string& message) override {
            g_log.fmt_verbose("error downloading %1%: %2%", id, message);
            int64_t have = -1, total = 0;
            {
                std::lock_guard<std::mutex> l(run->m_mutex);
                auto it = run->m_plugin_downloads.find(uint32_t(id));
                if (it != run->m_plugin_downloads.end() && id <= UINT32_MAX) {
                    // The field is also the failure mark, so an error without a message needs some
                    // text.
                    it->second.error = message.empty() ? "." : message;
                    // Takes the failed plug-in out of both sums. If 150 of 400 bytes had arrived
                    // and it accounts for 50 of 100, the figures become 100 of 300, or 33 percent.
                    run->m_plugins_received -= it->second.data.size();
                    run->m_plugins_expected -= it->second.size;
                    have = run->m_plugins_received;
                    total = run->m_plugins_expected;
                }
            }
            // Failure takes the same way as success; plugin_completed sees the error text and ends
            // the run.
            if (run->plugin_progress(have, total, "unknwon plugin"))
                run->post([id](upgrade_impl& u) { u.plugin_completed(uint32_t(id)); });
        }
    };

    // have < 0: the answer named no download, which ends the run.
    bool plugin_progress(int64_t have, int64_t total, const char* unknown) {
        if (have < 0) {
            end(unknown);
            return false;
        }
        report_progress(i_upgrade_client::group_plugins, have, total);
        return true;
    }

    void received(long long channel, netbuf& message) {
        // A message that cannot be decoded is logged and dropped without ending the run. One on a
        // channel that matches none of the five numbers is ignored.
        try {
            if (channel == m_ch_programs_list)
                programsList::received(message, &m_programs_list);
            else if (channel == m_ch_programs)
                programs::received(message, &m_programs);
            else if (channel == m_ch_translations)
                translations::received(message, &m_translations);
            else if (channel == m_ch_plugins_list)
                plugins_list::received(message, &m_plugins_list);
            else if (channel == m_ch_plugins)
                plugins::received(message, &m_plugins);
        } catch (...) {
            g_conn_log.caught("received");
        }
    }

    // Losing a plug-in channel or the translations channel marks it as closed, and a stage that
    // then finds its number negative ends the run. Losing either of the two program channels ends
    // the run at once.
    void channel_closed(long long channel, const std::string& reason) {
        g_conn_log.fmt_verbose("channel %1% error: %2%", channel, reason);
        if (channel == m_ch_plugins_list)
            m_ch_plugins_list = -1;
        else if (channel == m_ch_plugins)
            m_ch_plugins = -1;
        else if (channel == m_ch_translations) {
            m_ch_translations = -1;
            m_translations_closed = true;
        } else
            end(reason);
    }

    static void cb_received(void* user, long long channel, void* buffer) {
        // The reference taken here lasts for the whole call, so the run cannot be deleted while it
        // handles the message. Once the run is gone the handle is empty and the message is passed
        // over.
        if (refc_obj<upgrade_impl> u = static_cast<transport_box*>(user)->take()) {
            netbuf message;
            message.assign_from_ptr(buffer);
            u->received(channel, message);
        }
    }
    static void cb_broken(void* user) {
        if (refc_obj<upgrade_impl> u = static_cast<transport_box*>(user)->take())
            u->end("broken");
    }
    static void cb_closed(void* user, long long channel) {
        if (refc_obj<upgrade_impl> u = static_cast<transport_box*>(user)->take())
            u->channel_closed(channel, "closed");
    }
    static void cb_error(void* user, long long channel, const char* text) {
        if (refc_obj<upgrade_impl> u = static_cast<transport_box*>(user)->take())
            u->channel_closed(channel, text ? text : "closed");
    }

    queued_executor m_exec;
    refc_obj<i_upgrade_client> m_host;
    refc_obj<upgrade_impl> m_self;  // the run lives until it ends
    // Allocated apart from the run because the transport's callbacks may still use it after the
    // run has been deleted.
    transport_box* m_box = new transport_box;
    // Set once before connecting, deleted with the run.
    std::atomic<autotransport*> m_at{nullptr};
    std::mutex m_mutex;  // the buffers and the download records
    // -1 stands for not opened or closed. Atomic because the transport's threads mark closures
    // while executor steps read the numbers.
    std::atomic<long long> m_ch_programs_list{-1}, m_ch_programs{-1}, m_ch_plugins_list{-1}, m_ch_plugins{-1},
        m_ch_translations{-1};
    std::atomic<bool> m_translations_closed{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_stage_translations{false};
    // Set before the query is sent and read after the download is done, both in executor steps, so
    // it needs no lock.
    bool m_signed_format = false;
    std::string m_refused;  // on the executor only
    std::string m_address;
    std::string m_cache;
    std::atomic<uint32_t> m_next_id{1};
    std::map<uint32_t, pack_download> m_pack_downloads;
    std::string m_program;  // a netbuf of many views would be merged again and again
    int64_t m_program_expected = 0;
    std::map<uint32_t, plugin_download> m_plugin_downloads;
    std::vector<uint32_t> m_plugin_ids;
    int64_t m_plugins_received = 0;
    int64_t m_plugins_expected = 0;
    programs_list_sink m_programs_list;
    programs_sink m_programs;
    translations_sink m_translations;
    plugins_list_sink m_plugins_list;
    plugins_sink m_plugins;
};

}  // namespace

// The signature is judged before the digest, because the sha512 field of a record without a valid
// signature proves nothing.
std::string upgrade_signer_fault(const netbuf& record, const std::string& sha512) {
    if (record.empty())
        return "signature";
    try {
        kv_map fields;
        kv_load_content(record.to_string(), fields, nullptr);
        if (!kv_verify_trusted(kv_build_keys(), fields, nullptr))
            return "signature";
        auto it = fields.find("sha512");
        // A digest that is not 64 bytes long counts as a mismatch before the texts are compared. A
        // proper one becomes 128 hex digits.
        return sha512.size() == 64 && it != fields.end() && it->second == hex_of(sha512) ? "" : "hash";
    } catch (...) {
        // A record that cannot be parsed is treated like an unsigned one.
        return "signature";
    }
}

bool upgrade_signer_ok(const netbuf& record, const std::string& sha512) {
    return upgrade_signer_fault(record, sha512).empty();
}

// For example 50 of 200 gives 25, 300 of 200 gives 100 and a negative count gives 0. With a total
// of 0, nothing received gives 0 and one byte or more gives 100.
int32_t upgrade_percent(int64_t received, int64_t total) {
    const int64_t t = total <= 0 ? 1 : total;
    return int32_t(std::max<int64_t>(0, std::min(received, t)) * 100 / t);
}

void start_upgrade_client(const refc_obj<i_upgrade_client>& host) {
    upgrade_impl* run = new upgrade_impl(host);
    // Holds the run while start works. Afterwards m_self and the queued steps keep it alive, so
    // the caller has nothing to store.
    refc_obj<upgrade_impl> keep(run);
    run->start();
}

}  // namespace tovu
