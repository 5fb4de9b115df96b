#include "tovu-rpt/refc.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovu-rpt/threads.h"

namespace tovu {

refc_obj_class::~refc_obj_class() = default;

bool refc_obj_class::handles_own_release() { return false; }

void refc_obj_default_destroy::destroy(refc_obj_class* object) {
    if (!object->handles_own_release()) delete object;
}

// ---------------------------------------------------------------------------
// Counter registration seam

namespace {

struct counter_seam {
    std::mutex mutex;
    counter_registrar registrar = nullptr;
    // Kept in registration order; a name registered again replaces its
    // address in place.
    std::vector<std::pair<std::string, int32_t*>> counters;
};

counter_seam& seam() {
    static counter_seam* s = new counter_seam;  // lives to the end of the process
    return *s;
}

}  // namespace

void set_counter_registrar(counter_registrar registrar) {
    counter_seam& s = seam();
    std::vector<std::pair<std::string, int32_t*>> pending;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.registrar = registrar;
        pending = s.counters;
    }
    if (registrar)
        for (auto& c : pending) registrar(c.first.c_str(), c.second);
}

void register_counter(const char* name, int32_t* counter) {
    counter_seam& s = seam();
    counter_registrar registrar;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        bool found = false;
        for (auto& c : s.counters)
            if (c.first == name) {
                c.second = counter;
                found = true;
            }
        if (!found) s.counters.emplace_back(name, counter);
        registrar = s.registrar;
    }
    if (registrar) registrar(name, counter);
}

// ---------------------------------------------------------------------------
// The object registry

i_deleter::~i_deleter() = default;

namespace {

struct entry {
    uint32_t* count_cell;
    uint32_t* size_cell;
    i_deleter* deleter;
};

struct registry {
    rec_mutex m_hsem;
    // Keyed by start address, compared as unsigned numbers.
    std::map<uintptr_t, entry> m_objects;
};

std::atomic<registry*> g_registry{nullptr};

registry& reg() {
    static registry* r = g_registry = new registry;  // lives to the end of the process
    return *r;
}

}  // namespace

void init_object() { reg(); }

bool object_registry_ready() { return g_registry != nullptr; }

object_registry_lock::object_registry_lock() { reg().m_hsem.lock(); }

object_registry_lock::~object_registry_lock() {
    try {
        reg().m_hsem.unlock();
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

namespace object_registry {

uint32_t* attach(void* p, uint32_t length, i_deleter* deleter,
                 i_deleter* (*make_deleter)(void* p)) {
    registry& r = reg();
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    // Deleter objects replaced or left unused; deleted once the lock is gone.
    std::unique_ptr<i_deleter> dropped;
    uint32_t* cell;
    {
        rec_lock lock(r.m_hsem);
        auto next = r.m_objects.lower_bound(start);
        if (next != r.m_objects.end() && next->first == start) {
            entry& e = next->second;
            if (*e.size_cell < length) {
                // The same address again as a larger type: widen the range
                // and let the larger type end the object's life.
                i_deleter* d = deleter ? deleter : make_deleter(p);
                dropped.reset(e.deleter);
                e.deleter = d;
                *e.size_cell = length;
            } else {
                dropped.reset(deleter);
            }
            cell = e.count_cell;
        } else if (next != r.m_objects.end() && next->first - start < length) {
            // A part of this object was registered first (a base at an
            // offset): the entry moves to the object's start, keeping its
            // count and cells.
            entry e = next->second;
            i_deleter* d = deleter ? deleter : make_deleter(p);
            dropped.reset(e.deleter);
            r.m_objects.erase(next);
            e.deleter = d;
            *e.size_cell = length;
            r.m_objects.emplace(start, e);
            cell = e.count_cell;
        } else {
            cell = nullptr;
            if (next != r.m_objects.begin()) {
                auto prev = std::prev(next);
                if (start - prev->first < *prev->second.size_cell) {
                    // A pointer into a registered object shares its count.
                    cell = prev->second.count_cell;
                    dropped.reset(deleter);
                }
            }
            if (!cell) {
                std::unique_ptr<uint32_t> count(new uint32_t(0));
                std::unique_ptr<uint32_t> size(new uint32_t(length));
                i_deleter* d = deleter ? deleter : make_deleter(p);
                r.m_objects.emplace(start, entry{count.get(), size.get(), d});
                cell = count.release();
                size.release();
            }
        }
        ++*cell;
    }
    return cell;
}

void release(void*& p, uint32_t*& cell) {
    registry& r = reg();
    std::unique_ptr<i_deleter> deleter;
    {
        rec_lock lock(r.m_hsem);
        if (!p) throw exception::function("Release");
        if (*cell > 1) {
            --*cell;
            return;
        }
        *cell = 0;
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        auto it = r.m_objects.lower_bound(at);
        if (it == r.m_objects.end() || it->first != at) {
            if (it == r.m_objects.begin())
                it = r.m_objects.end();
            else
                --it;
        }
        // The entry found by address must be the one whose count this handle
        // holds; should the ranges ever disagree, look the cell up instead of
        // freeing another object's entry.
        if (it == r.m_objects.end() || it->second.count_cell != cell) {
            for (it = r.m_objects.begin(); it != r.m_objects.end(); ++it)
                if (it->second.count_cell == cell) break;
        }
        if (it != r.m_objects.end()) {
            deleter.reset(it->second.deleter);
            delete it->second.count_cell;
            delete it->second.size_cell;
            r.m_objects.erase(it);
        }
        p = nullptr;
        cell = nullptr;
    }
    // Outside the lock: the object's destructor may make and drop handles of
    // other registered objects.
    if (deleter) deleter->delete_object();
}

}  // namespace object_registry

}  // namespace tovu
