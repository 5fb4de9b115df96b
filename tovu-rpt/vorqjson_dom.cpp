// vorqjson document: the root element, the sink registry and batches.
#include "tovu-rpt/vorqjson_dom.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/threads.h"

namespace vorqjson {

i_dom_notify_sink::~i_dom_notify_sink() = default;
i_dom::i_modify::~i_modify() = default;

std::string prefix_path(const std::string& prefix, const std::string& path) {
    if (path.empty())
        return prefix;
    if (prefix.empty())
        return path;
    if (prefix.back() == '.' || path.front() == '.')
        return prefix + path;
    return prefix + "." + path;
}

namespace {

const tovu::errlog& dom_log() {
    static const tovu::errlog log("vorqjson::dom");
    return log;
}

typedef tovu::refc_obj<i_dom_notify_sink> sink_ref;

bool sink_before(const sink_ref& a, i_dom_notify_sink* b) { return a.get() < b; }

// Sinks of one path, ordered by address, each once.
class sink_set {
public:
    // Replaces the reference of a sink already there.
    void add(const sink_ref& sink) {
        auto at = std::lower_bound(m_sinks.begin(), m_sinks.end(), sink.get(), sink_before);
        if (at != m_sinks.end() && at->get() == sink.get())
            *at = sink;
        else
            m_sinks.insert(at, sink);
    }
    // The reference removed, or null.
    sink_ref remove(i_dom_notify_sink* sink) {
        auto at = std::lower_bound(m_sinks.begin(), m_sinks.end(), sink, sink_before);
        if (at == m_sinks.end() || at->get() != sink)
            return sink_ref();
        sink_ref removed = std::move(*at);
        m_sinks.erase(at);
        return removed;
    }
    bool empty() const { return m_sinks.empty(); }
    void copy_to(std::vector<i_dom_notify_sink*>& out) const {
        out.resize(m_sinks.size());
        for (size_t i = 0; i < m_sinks.size(); ++i)
            out[i] = m_sinks[i].get();
    }

private:
    std::vector<sink_ref> m_sinks;
};

// The sink registry: a path is present only while it has sinks.
struct dom_registry {
    std::map<std::string, sink_set> m_sinks;
};

class dom_impl : public i_dom, private dom_registry {
public:
    class modify_impl;

    explicit dom_impl(const element& initial) : m_root(initial) {}

    void add_notify(const std::string& path, const sink_ref& sink, bool initial) override {
        if (!sink)
            return;
        element current;
        bool present = false;
        {
            tovu::rec_lock lock(m_lock);
            m_sinks[path].add(sink);
            if (initial) {
                if (const element* e = m_root.c_get(path)) {
                    current = *e;
                    present = true;
                }
            }
        }
        if (present)
            sink->notify(std::vector<modify>{modify(std::string(), current)});
    }

    void remove_notify(const std::string& path, const sink_ref& sink) override {
        if (!sink)
            return;
        tovu::rec_lock lock(m_lock);
        auto it = m_sinks.find(path);
        if (it == m_sinks.end())
            return;
        sink_ref removed = it->second.remove(sink.get());
        if (it->second.empty())
            m_sinks.erase(it);
        // A delivery under way may still call it: it lives until that ends.
        if (removed && m_delivering > 0)
            m_retired.push_back(std::move(removed));
    }

    void set(const std::string& path, const element& value) override {
        tovu::rec_lock lock(m_lock);
        apply(std::vector<modify>{modify(path, value)});
    }

    void set_number(const std::string& path, long long value) override {
        element e;
        *e.make_number() = value;
        set(path, e);
    }

    void set_string(const std::string& path, const std::string& value) override {
        element e;
        *e.make_string() = value;
        set(path, e);
    }

    element get(const std::string& path) override {
        tovu::rec_lock lock(m_lock);
        const element* e = m_root.c_get(path);
        return e ? *e : element();
    }

    long long get_number(const std::string& path, bool* found, long long def) override {
        tovu::rec_lock lock(m_lock);
        const element* e = m_root.c_get(path);
        const long long* n = e ? e->c_number() : nullptr;
        if (found)
            *found = n != nullptr;
        return n ? *n : def;
    }

    std::string get_string(const std::string& path, bool* found, const std::string& def) override {
        tovu::rec_lock lock(m_lock);
        const element* e = m_root.c_get(path);
        const std::string* s = e && e->type() == element::type_string ? e->c_string() : nullptr;
        if (found)
            *found = s != nullptr;
        return s ? *s : def;
    }

    void dump_html(std::string& out) override {
        tovu::rec_lock lock(m_lock);
        out = dump_element_html(m_root);
    }

    i_modify* create_modify(const std::string& prefix) override;

    // With the lock held: expand, apply in path order, deliver.
    void apply(const std::vector<modify>& modifies) {
        change_map changes;
        element_modify_expand(m_root, modifies, changes);
        for (const auto& change : changes) {
            if (!change.second.is_null()) {
                m_root.get(change.first) = change.second;
            } else {
                try {
                    m_root.reset(change.first);
                } catch (const tovu::exception&) {
                    // Deleting a missing path does nothing.
                }
            }
        }

        // Registered paths that hear a change: "", and every prefix of the
        // changed path that ends at a boundary ('.', '[' or its end).
        std::map<std::string, std::vector<modify>> deliveries;
        std::string candidate;
        for (const auto& change : changes) {
            const std::string& path = change.first;
            for (size_t i = 0; i <= path.size(); ++i) {
                if (i != 0 && i < path.size() && path[i] != '.' && path[i] != '[')
                    continue;
                candidate.assign(path, 0, i);
                if (m_sinks.count(candidate))
                    deliveries[candidate].emplace_back(path.substr(i), change.second);
            }
        }

        // Each registered path's sinks as they are now; one that throws does
        // not keep the change from the others, and the first failure is
        // passed on once all have been called. The snapshot holds plain
        // pointers: a sink removed while the delivery runs is kept alive in
        // m_retired until the outermost delivery ends, so no reference is
        // counted per call.
        delivery_scope scope(*this);
        std::exception_ptr first_failure;
        std::vector<i_dom_notify_sink*> snapshot;
        for (const auto& delivery : deliveries) {
            auto it = m_sinks.find(delivery.first);
            if (it == m_sinks.end())
                continue;
            it->second.copy_to(snapshot);
            for (size_t i = 0; i < snapshot.size(); ++i) {
                i_dom_notify_sink* sink = snapshot[i];
                // Sinks lie apart on the heap: fetch one a few calls ahead.
                if (i + 4 < snapshot.size())
                    __builtin_prefetch(snapshot[i + 4]);
                try {
                    sink->notify(delivery.second);
                } catch (const std::exception& e) {
                    dom_log().fmt_verbose("notify at '%1%' failed: %2%", delivery.first, e.what());
                    if (!first_failure)
                        first_failure = std::current_exception();
                } catch (...) {
                    dom_log().fmt_verbose("notify at '%1%' failed", delivery.first);
                    if (!first_failure)
                        first_failure = std::current_exception();
                }
            }
        }
        if (first_failure)
            std::rethrow_exception(first_failure);
    }

    // Counts nested deliveries; the outermost frees what was retired.
    struct delivery_scope {
        explicit delivery_scope(dom_impl& d) : dom(d) { ++dom.m_delivering; }
        ~delivery_scope() {
            if (--dom.m_delivering == 0 && !dom.m_retired.empty()) {
                std::vector<sink_ref> retired;
                retired.swap(dom.m_retired);
            }
        }
        dom_impl& dom;
    };

    tovu::rec_mutex m_lock;
    element m_root;
    int m_delivering = 0;
    std::vector<sink_ref> m_retired;
};

class dom_impl::modify_impl : public i_dom::i_modify {
public:
    // The caller has locked the document; the batch unlocks it.
    modify_impl(dom_impl* dom, const std::string& prefix) : m_dom(dom), m_prefix(prefix) {}

    ~modify_impl() override {
        if (m_dom)
            end();
    }

    const element* c_get(const std::string& path) override {
        return m_dom.get()->m_root.c_get(prefix_path(m_prefix, path));
    }

    element& get(const std::string& path) override {
        m_dom.get();
        m_changes.emplace_back(prefix_path(m_prefix, path), element());
        return m_changes.back().value;
    }

    void cancel() override {
        if (!m_dom)
            return;
        m_changes.clear();
        end();
    }

    void commit() override {
        if (!m_dom)
            return;
        // Taken out first: after a failed delivery the batch keeps the lock
        // until it is destroyed, and a second commit applies nothing again.
        std::vector<modify> changes;
        changes.swap(m_changes);
        m_dom.get()->apply(changes);
        end();
    }

private:
    void end() {
        tovu::refc_obj<dom_impl> dom;
        dom.init_copy(m_dom.get());
        m_dom.reset();
        dom.get()->m_lock.unlock();
    }

    tovu::refc_obj<dom_impl> m_dom;
    std::string m_prefix;
    std::vector<modify> m_changes;
};

i_dom::i_modify* dom_impl::create_modify(const std::string& prefix) {
    m_lock.lock();
    try {
        return new modify_impl(this, prefix);
    } catch (...) {
        m_lock.unlock();
        throw;
    }
}

}  // namespace

tovu::refc_obj<i_dom> create_dom(const element& initial) {
    return tovu::refc_obj<i_dom>(new dom_impl(initial));
}

}  // namespace vorqjson
