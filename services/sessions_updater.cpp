#include "services/sessions_updater.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/log.h"
#include "common/plugin_client.h"
#include "common/state_host.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/url.h"

namespace velmora {

namespace {

const tovu::errlog g_log("sessions");
// An error answer holds the next pass off this long after the user was told.
const int64_t error_hold_ms = 300000;

const char* const g_status_texts[] = {"waiting for client", "active", "paused", "finished", "cancelled"};

std::string status_text(int32_t status) {
    return status >= 0 && status < 5 ? g_status_texts[status] : "active";
}

int32_t status_value(const std::string& text) {
    for (int32_t i = 0; i < 5; ++i)
        if (text == g_status_texts[i])
            return i;
    return 1;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using vorqjson::element;
typedef tovu::refc_obj<tovu::webapi2::i_client> client_ptr;

// The call's future; a call that cannot be made fails it instead of throwing.
tovu::fut<element> call_or_fail(const client_ptr& client, const char* method, const element& argument) {
    try {
        if (!client)
            throw tovu::exception("no client");
        return client->call(method, argument);
    } catch (const tovu::exception& e) {
        tovu::fut<element> failed;
        failed.set_exception(e);
        return failed;
    } catch (...) {
        tovu::fut<element> failed;
        failed.set_exception(tovu::exception("cannot create json element"));
        return failed;
    }
}

class velmora_state_updater_impl : public i_sessions_updater {
public:
    struct session_info {
        std::string code;
        std::string path;
        bool local = false;
        bool listed = false;
        bool active = false;
        int64_t created = now_ms();
        int32_t status = 0;
    };

    explicit velmora_state_updater_impl(const std::string& grid)
        : m_state(velmora::create_state(sessions_state_path(grid))),
          m_exec(tovu::scheduler_pool()) {}

    void update(const client_ptr& client) override {
        const int32_t before = m_work.fetch_add(1);
        post([client, before](velmora_state_updater_impl& u) {
            u.m_client = client;
            if (before != 0)
                u.finish_unit();
        });
        if (before != 0)
            return;
        element argument;
        (*argument.make_object())["status"] = vorqjson::elementencode("any").value;
        tovu::fut<element> answer = call_or_fail(client, "velmora/session/list/1", argument);
        tovu::refc_obj<velmora_state_updater_impl> self(this);
        tovu::pcall_(m_exec.get_executor(),
                     [self](tovu::pcatch_t<element>& outcome) { self->finalize_list(outcome); },
                     tovu::pcatch(m_exec.get_executor(), answer));
    }

    void session_started(const std::string& id, const std::string& path) override {
        post([id, path](velmora_state_updater_impl& u) {
            session_info& s = u.m_records[id];
            s.local = true;
            s.path = path;
            if (u.publish(id)) {
                u.m_state.state_set(id + ".path", path);
                u.m_state.state_set(id + ".code", u.m_records[id].code);
            }
        });
    }

    void session_ended(const std::string& id) override {
        post([id](velmora_state_updater_impl& u) {
            session_info& s = u.m_records[id];
            s.local = false;
            s.listed = false;
            u.publish(id);
        });
    }

    void set_code(const std::string& id, const std::string& code) override {
        post([id, code](velmora_state_updater_impl& u) {
            u.m_records[id].code = code;
            if (u.publish(id))
                u.m_state.state_set(id + ".code", code);
        });
    }

    void session_moved(const std::string& old_id, const std::string& new_id) override {
        post([old_id, new_id](velmora_state_updater_impl& u) {
            session_info& from = u.m_records[old_id];
            session_info& to = u.m_records[new_id];
            to.local = true;
            from.local = false;
            to.path.swap(from.path);
            to.code.swap(from.code);
            from.path.clear();
            from.code.clear();
            const std::string path = to.path;
            const std::string code = to.code;
            if (u.publish(new_id)) {
                u.m_state.state_set(new_id + ".path", path);
                u.m_state.state_set(new_id + ".code", code);
                u.m_dirty.insert(new_id);
            }
            if (u.publish(old_id))
                u.m_state.state_set(old_id + ".path", path + "_");
        });
    }

    void session_active(const std::string& id) override {
        post([id](velmora_state_updater_impl& u) {
            u.m_records[id];
            if (u.publish(id)) {
                u.m_dirty.insert(id);
                session_info& s = u.m_records[id];
                s.active = true;
                s.status = 1;
                u.m_state.state_set(id + ".status", "active");
            }
        });
    }

    void mark_dirty(const std::string& id) override {
        post([id](velmora_state_updater_impl& u) { u.m_dirty.insert(id); });
    }

    void mark_all_dirty() override {
        post([](velmora_state_updater_impl& u) { u.m_force = true; });
    }

private:
    template <class F>
    void post(F f) {
        tovu::refc_obj<velmora_state_updater_impl> self(this);
        tovu::pcall_(m_exec.get_executor(), [self, f] { f(*self.get()); });
    }

    void write_if_changed(const std::string& id, const element& value) {
        element current;
        if (!m_state.state_get(id, current) || !current.equal(value))
            m_state.state_set(id, value);
    }

    // Whether the session is still shown.
    bool publish(const std::string& id) {
        auto it = m_records.find(id);
        if (it == m_records.end())
            return false;
        const session_info& s = it->second;
        if (s.listed)
            return true;
        if (s.local) {
            element entry;
            vorqjson::object_type& o = *entry.make_object();
            o["dbid"] = vorqjson::elementencode(id).value;
            o["owner"] = vorqjson::elementencode("true").value;
            o["status"] = vorqjson::elementencode(status_text(s.status)).value;
            o["createdOn"] = vorqjson::elementencode(static_cast<long long>(s.created)).value;
            if (!s.path.empty())
                o["path"] = vorqjson::elementencode(s.path).value;
            if (!s.code.empty())
                o["code"] = vorqjson::elementencode(s.code).value;
            write_if_changed(id, entry);
            return true;
        }
        m_state.state_del(id);
        m_records.erase(it);
        return false;
    }

    void finalize_list(tovu::pcatch_t<element>& outcome) {
        std::set<std::string> dirty;
        dirty.swap(m_dirty);
        const bool force = m_force;
        m_force = false;
        if (outcome.is2()) {
            g_log.fmt_verbose("finalize_list exception %1%", outcome.get2().description());
            finish_unit();
            return;
        }
        const element& result = outcome.get1();
        std::string code;
        if (vorqjson::simplify(result.c_get("result.code"), code) && code != "OK") {
            g_log.fmt_verbose("error during session query: %1%", code);
            std::string text;
            if (!vorqjson::simplify(result.c_get("result.description"), text))
                text = code;
            element message;
            (*message.make_object())["text"] = vorqjson::elementencode(text).value;
            tovu::fut<element> shown = m_state.state_callback_invoke("message.async", message);
            // The hold-off starts once the user has been told; this pass's own
            // work unit ends with it.
            tovu::refc_obj<velmora_state_updater_impl> self(this);
            tovu::pcall_(m_exec.get_executor(),
                         [self](tovu::pcatch_t<element>&) {
                             struct release_unit {
                                 tovu::refc_obj<velmora_state_updater_impl> u;
                                 void run() { u->finish_unit(); }
                             };
                             tovu::schedule_task_executor(
                                 tovu::relative_time() + error_hold_ms, tovu::at_time, self->m_exec.get_executor(),
                                 tovu::runnable_f<release_unit>::make(new release_unit{self}));
                         },
                         tovu::pcatch(m_exec.get_executor(), shown));
            return;
        }
        std::vector<std::string> ids;
        if (!vorqjson::simplify(result.c_get("data.databaseIds"), ids)) {
            g_log.fmt_verbose("finalize_list error: no dbids");
        } else {
            std::vector<long long> sizes;
            if (!vorqjson::simplify(result.c_get("data.statusSizes"), sizes) || sizes.size() < 3)
                sizes.insert(sizes.end(), 3, static_cast<long long>(ids.size()));
            const std::set<std::string> listed(ids.begin(), ids.end());
            std::vector<std::string> dropped;
            for (auto& r : m_records)
                if (!listed.count(r.first))
                    dropped.push_back(r.first);
            for (const std::string& id : dropped) {
                session_info& s = m_records[id];
                s.listed = false;
                if (!s.local)
                    publish(id);
            }
            size_t at = 0;
            for (size_t g = 0; g < sizes.size() && at < ids.size(); ++g) {
                // A negative or oversized group from the server ends at the list.
                for (long long k = 0; k < sizes[g] && at < ids.size(); ++k) {
                    const std::string& id = ids[at++];
                    session_info& s = m_records[id];
                    if (s.status == int32_t(g) && s.listed && !force && !dirty.count(id))
                        continue;
                    s.listed = true;
                    m_work.fetch_add(1);
                    query_info(id);
                }
            }
        }
        finish_unit();
    }

    void query_info(const std::string& id) {
        element argument;
        vorqjson::object_type& o = *argument.make_object();
        o["rights"] = vorqjson::elementencode("show").value;
        o["databaseId"] = vorqjson::elementencode(id).value;
        tovu::fut<element> answer = call_or_fail(m_client, "velmora/session/info/1", argument);
        tovu::refc_obj<velmora_state_updater_impl> self(this);
        tovu::pcall_(m_exec.get_executor(),
                     [self, id](tovu::pcatch_t<element>& outcome) { self->finalize_info(id, outcome); },
                     tovu::pcatch(m_exec.get_executor(), answer));
    }

    void finalize_info(const std::string& id, tovu::pcatch_t<element>& outcome) {
        session_info& s = m_records[id];
        s.listed = false;
        const element* info = outcome.is1() ? outcome.get1().c_get("data.info") : nullptr;
        if (outcome.is2()) {
            g_log.fmt_verbose("finalize_info exception %2%: %1%", outcome.get2().description(), id);
        } else if (!info) {
            g_log.fmt_verbose("finalize_info error: no info for %1%", id);
        } else {
            element copy(*info);
            s.listed = true;
            std::string text;
            vorqjson::simplify(copy.c_get("status"), text);
            s.status = status_value(text);
            if (s.active && s.status == 0) {
                s.status = 1;
                copy["status"] = vorqjson::elementencode("active").value;
            }
            if (!s.path.empty())
                copy["path"] = vorqjson::elementencode(s.path).value;
            write_if_changed(id, copy);
        }
        publish(id);
        finish_unit();
    }

    void finish_unit() {
        if (m_work.fetch_sub(1) != 1)
            return;
        client_ptr client;
        client = m_client;
        m_client = client_ptr();
        if (!m_dirty.empty())
            update(client);
    }

    plugin::state m_state;
    std::map<std::string, session_info> m_records;
    std::set<std::string> m_dirty;
    bool m_force = true;
    tovu::queued_executor m_exec;
    std::atomic<int32_t> m_work{0};
    client_ptr m_client;
};

}  // namespace

std::string sessions_state_path(const std::string& grid) {
    return "grids." + urlencode(grid, urlencode_strict, true) + ".sessions";
}

tovu::refc_obj<i_sessions_updater> get_sessions_updater(const std::string& grid) {
    // The GUI thread and the session executors ask; the map is never emptied.
    static std::mutex* mutex = new std::mutex;
    static auto* updaters = new std::map<std::string, tovu::refc_obj<i_sessions_updater>>;
    std::lock_guard<std::mutex> l(*mutex);
    tovu::refc_obj<i_sessions_updater>& u = (*updaters)[grid];
    if (!u)
        u = tovu::refc_obj<i_sessions_updater>(new velmora_state_updater_impl(grid));
    return u;
}

}  // namespace velmora
