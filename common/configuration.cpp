#include "common/configuration.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/url.h"

namespace velmora {

namespace {

// Strings and buffers read as their bytes; nothing else does.
bool element_text(const vorqjson::element& e, std::string& out) {
    if (const std::string* s = e.type() == vorqjson::element::type_string ? e.c_string() : nullptr) {
        out = *s;
        return true;
    }
    if (e.type() == vorqjson::element::type_binary) {
        out = e.c_netbuf()->to_string();
        return true;
    }
    return false;
}

typedef tovu_abi::refc_obj<plugin_abi::state_notify_ifc> watcher_ref;

// The watchers one view has on one path, heard through a single sink of the
// document: a change heard by many watchers costs one call through the
// document and one per watcher. Each change record becomes one notify per
// watcher; a registration stays until it is removed by its id, so one the
// view's record forgot keeps hearing, as its own sink in the document would.
class path_watchers : public vorqjson::i_dom_notify_sink {
public:
    uint64_t add(const watcher_ref& watcher) {
        const std::lock_guard<std::mutex> l(m_mutex);
        m_entries.push_back(entry{++m_last_id, watcher});
        update_targets_();
        return m_last_id;
    }

    // Whether registrations are left.
    bool remove(uint64_t id) {
        watcher_ref removed;
        const std::lock_guard<std::mutex> l(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->id != id)
                continue;
            removed = std::move(it->watcher);
            m_entries.erase(it);
            update_targets_();
            // A delivery under way may still call it: it lives until that ends.
            if (m_delivering > 0)
                m_retired.push_back(std::move(removed));
            break;
        }
        return !m_entries.empty();
    }

    void notify(const std::vector<vorqjson::modify>& changes) override {
        // The watchers as they are now, by plain pointer: one removed during
        // the calls waits in m_retired until the outermost delivery ends.
        std::shared_ptr<const targets> snapshot;
        {
            const std::lock_guard<std::mutex> l(m_mutex);
            ++m_delivering;
            snapshot = m_targets;
        }
        const delivery_end end{*this};
        // One that throws does not keep the change from the others; the
        // first failure is passed on once all have been called.
        std::exception_ptr first_failure;
        for (plugin_abi::state_notify_ifc* watcher : *snapshot) {
            try {
                for (const vorqjson::modify& change : changes)
                    watcher->notify(xapi_in<std::string>(change.path));
            } catch (...) {
                if (!first_failure)
                    first_failure = std::current_exception();
            }
        }
        if (first_failure)
            std::rethrow_exception(first_failure);
    }

private:
    struct entry {
        uint64_t id;
        watcher_ref watcher;
    };
    typedef std::vector<plugin_abi::state_notify_ifc*> targets;

    // A fresh list for each change of the registrations, so a delivery
    // takes the current one without copying it.
    void update_targets_() {
        std::shared_ptr<targets> fresh = std::make_shared<targets>();
        fresh->reserve(m_entries.size());
        for (const entry& e : m_entries)
            fresh->push_back(e.watcher.get());
        m_targets = std::move(fresh);
    }
    struct delivery_end {
        ~delivery_end() {
            std::vector<watcher_ref> retired;
            const std::lock_guard<std::mutex> l(group.m_mutex);
            if (--group.m_delivering == 0)
                retired.swap(group.m_retired);
        }
        path_watchers& group;
    };

    std::mutex m_mutex;
    std::vector<entry> m_entries;
    std::shared_ptr<const targets> m_targets = std::make_shared<targets>();
    uint64_t m_last_id = 0;
    int m_delivering = 0;
    std::vector<watcher_ref> m_retired;
};

class simple_configuration : public configuration_i {
public:
    simple_configuration(tovu::refc_obj<vorqjson::i_dom> dom, std::string prefix)
        : m_dom(std::move(dom)), m_prefix(std::move(prefix)) {}
    ~simple_configuration() override { notify_clear(); }

    bool get_element(const std::string& path, vorqjson::element& out) override {
        std::unique_ptr<vorqjson::i_dom::i_modify> batch(m_dom->create_modify(m_prefix));
        const vorqjson::element* e = batch->c_get(path);
        if (!e)
            return false;
        out = *e;
        return true;
    }

    uint32_t child_count(const std::string& path) override {
        std::unique_ptr<vorqjson::i_dom::i_modify> batch(m_dom->create_modify(m_prefix));
        const vorqjson::element* e = batch->c_get(path);
        if (!e)
            return 0;
        if (const vorqjson::object_type* o = e->c_object())
            return static_cast<uint32_t>(o->size());
        if (const vorqjson::array_type* a = e->c_array())
            return static_cast<uint32_t>(a->size());
        return 0;
    }

    void set_element(const std::string& path, const vorqjson::element& value) override {
        std::unique_ptr<vorqjson::i_dom::i_modify> batch(m_dom->create_modify(m_prefix));
        batch->get(path) = value;
        batch->commit();
    }

    void erase(const std::string& path) override {
        std::unique_ptr<vorqjson::i_dom::i_modify> batch(m_dom->create_modify(m_prefix));
        batch->get(path);
        batch->commit();
    }

    std::string full_path(const std::string& path) override {
        return vorqjson::prefix_path(m_prefix, path);
    }

    // The document is called only outside m_mutex: its deliveries call
    // watchers, which may come back here.
    void notify_manage(const std::string& path, const watcher_ref& watcher, bool add, bool flush) override {
        try {
            plugin_abi::state_notify_ifc* key = (watcher.bool_test() ? watcher.get() : nullptr);
            if (!key)
                return;
            const std::string full = full_path(path);
            if (add) {
                group_ref group;
                bool created = false;
                {
                    tovu::rec_lock l(m_mutex);
                    group_ref& slot = m_groups[full];
                    if (!slot) {
                        slot = new path_watchers();
                        created = true;
                    }
                    group = slot;
                    // A record already there is replaced; its registration
                    // stays in its group.
                    m_watchers[key] = record{full, group, group->add(watcher)};
                }
                if (created) {
                    m_dom->add_notify(full, group, false);
                    // Emptied and dropped meanwhile: it must not stay in the
                    // document.
                    if (!current_group(full, group))
                        m_dom->remove_notify(full, group);
                }
                if (flush && exists(path))
                    watcher.get()->notify(xapi_in<std::string>(std::string()));
                return;
            }
            group_ref emptied;
            {
                tovu::rec_lock l(m_mutex);
                auto it = m_watchers.find(key);
                if (it == m_watchers.end())
                    return;
                const record r = it->second;
                m_watchers.erase(it);
                // Asked on another path, the record goes and the
                // registration stays, as a sink the document holds elsewhere.
                if (r.path == full && !r.group->remove(r.id) && current_group_locked(full, r.group)) {
                    m_groups.erase(full);
                    emptied = r.group;
                }
            }
            if (emptied)
                m_dom->remove_notify(full, emptied);
        } catch (...) {
            tovu::errlog("configuration").caught("notify registration");
        }
    }

    void notify_clear() override {
        std::map<plugin_abi::state_notify_ifc*, record> old;
        std::map<std::string, group_ref> old_groups;
        {
            tovu::rec_lock l(m_mutex);
            old.swap(m_watchers);
            old_groups.swap(m_groups);
        }
    }

private:
    typedef tovu::refc_obj<path_watchers> group_ref;
    struct record {
        std::string path;  // full
        group_ref group;
        uint64_t id;
    };

    bool exists(const std::string& path) {
        std::unique_ptr<vorqjson::i_dom::i_modify> batch(m_dom->create_modify(m_prefix));
        return batch->c_get(path) != nullptr;
    }
    bool current_group_locked(const std::string& full, const group_ref& group) const {
        auto it = m_groups.find(full);
        return it != m_groups.end() && it->second.get() == group.get();
    }
    bool current_group(const std::string& full, const group_ref& group) {
        tovu::rec_lock l(m_mutex);
        return current_group_locked(full, group);
    }

    tovu::rec_mutex m_mutex;
    tovu::refc_obj<vorqjson::i_dom> m_dom;
    const std::string m_prefix;
    std::map<plugin_abi::state_notify_ifc*, record> m_watchers;
    std::map<std::string, group_ref> m_groups;  // by full path
};

}  // namespace

std::string configuration_i::get(const std::string& path) {
    vorqjson::element e;
    std::string out;
    if (get_element(path, e))
        element_text(e, out);
    return out;
}

void configuration_i::set(const std::string& path, const std::string& value) {
    set_element(path, vorqjson::elementencode(value).value);
}

std::map<std::string, std::string> configuration_i::get_map(const std::string& path) {
    std::map<std::string, std::string> out;
    vorqjson::element e;
    if (!get_element(path, e))
        return out;
    if (const vorqjson::object_type* o = e.c_object()) {
        for (const auto& member : *o) {
            std::string text;
            if (element_text(member.second, text))
                out.emplace(member.first, std::move(text));
        }
    }
    return out;
}

void configuration_i::set_map(const std::string& path,
                              const std::map<std::string, std::string>& values) {
    set_element(path, vorqjson::elementencode(values).value);
}

std::vector<std::string> configuration_i::get_vector(const std::string& path) {
    std::vector<std::string> out;
    vorqjson::element e;
    if (!get_element(path, e))
        return out;
    if (const vorqjson::array_type* a = e.c_array()) {
        for (const vorqjson::element& item : *a) {
            std::string text;
            if (element_text(item, text))
                out.push_back(std::move(text));
        }
    }
    return out;
}

void configuration_i::set_vector(const std::string& path, const std::vector<std::string>& values) {
    set_element(path, vorqjson::elementencode(values).value);
}

void configuration_i::append(const std::string& path,
                             const std::map<std::string, std::string>& values) {
    for (const auto& entry : values)
        set_element(vorqjson::prefix_path(path, entry.first),
                    vorqjson::elementencode(entry.second).value);
}

tovu::refc_obj<vorqjson::i_dom> configuration_document() {
    // Never destroyed: detached workers may still reach it while the process exits.
    static tovu::refc_obj<vorqjson::i_dom>* dom =
        new tovu::refc_obj<vorqjson::i_dom>(vorqjson::create_dom(vorqjson::element()));
    return *dom;
}

configuration_ptr configuration_simple(const std::string& prefix) {
    return configuration_ptr(new simple_configuration(configuration_document(), prefix));
}

bool is_secret_key(const std::string& key) {
    std::string k;
    k.reserve(key.size());
    for (char c : key)
        k += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The session's id and key together let anyone take the client's place
    // in it; the resume string lets anyone resume the desk's.
    static const char* const words[] = {"password",   "passwd",     "secret",     "token",
                                        "weblogin",   "web-login",  "proxy_user", "private_key",
                                        "key_string", "sid_string", "resume_session_string"};
    for (const char* w : words) {
        if (k.find(w) != std::string::npos)
            return true;
    }
    return false;
}

std::vector<std::string> redacted_args(const std::vector<std::string>& args) {
    std::vector<std::string> shown;
    for (size_t i = 0; i < args.size(); ++i) {
        shown.push_back(args[i]);
        if (i + 1 >= args.size())
            continue;
        if (args[i] == "--password" || args[i] == "--web-login") {
            shown.push_back("***");
            ++i;
        } else if (args[i] == "--conn-options" || starts_with(args[i], "--on-")) {
            // Option sets may carry proxy accounts.
            std::string path, query;
            const std::string& v = args[i + 1];
            if (v.find('?') == std::string::npos)
                query = v;
            else
                cgi_parse_path_param(v, &path, &query, nullptr, false);
            url_params params = cgi_parse_param(query);
            bool secret = false;
            for (const auto& p : params)
                secret = secret || is_secret_key(p.first);
            if (secret)
                shown.push_back((path.empty() ? std::string() : path + "?") +
                                redacted_params(params));
            else
                shown.push_back(v);
            ++i;
        }
    }
    return shown;
}

namespace {

// Members of a settings schema entry that describe the setting, not hold
// a value of it: a secret setting's entry keeps them readable.
bool describes_setting(const std::string& field) {
    static const char* const fields[] = {"class", "text", "type", "readonly", "connect_option", "values"};
    for (const char* f : fields)
        if (field == f)
            return true;
    return false;
}

// path: where e lies in the tree; the entries under "settings.schema" are
// named by the setting they describe.
void redact_into(vorqjson::element& e, bool secret, const std::string& path) {
    if (vorqjson::object_type* o = e.type() == vorqjson::element::type_object ? e.make_object()
                                                                            : nullptr) {
        const bool schema = path == "settings.schema" || starts_with(path, "settings.schema.");
        for (auto& member : *o) {
            if (member.first == "app_args" && member.second.c_array()) {
                std::vector<std::string> args;
                vorqjson::simplify(&member.second, args);
                const std::vector<std::string> shown = redacted_args(args);
                member.second.set_array(shown.begin(), shown.end());
                continue;
            }
            if (schema && secret && describes_setting(member.first))
                continue;
            redact_into(member.second, secret || is_secret_key(member.first),
                        path.empty() ? member.first : path + "." + member.first);
        }
    } else if (vorqjson::array_type* a =
                   e.type() == vorqjson::element::type_array ? e.make_array() : nullptr) {
        for (auto& item : *a)
            redact_into(item, secret, path);
    } else if (secret && !e.is_null() && e.type() != vorqjson::element::type_number) {
        *e.make_string() = "***";
    }
}

}  // namespace

vorqjson::element redact_secrets(const vorqjson::element& e) {
    vorqjson::element copy(e);
    redact_into(copy, false, std::string());
    return copy;
}

std::string redacted_params(const std::map<std::string, std::string>& values) {
    url_params shown;
    for (const auto& entry : values)
        shown[entry.first] = is_secret_key(entry.first) ? "***" : entry.second;
    std::string text = cgi_get_param(shown, urlencode_strict);
    replace_all(text, "=%2a%2a%2a", "=***");
    return text;
}

}  // namespace velmora
