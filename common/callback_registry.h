// Named callbacks in registration order: the host's process-wide ones and
// each program interface's own. The owner's mutex guards the table; the
// callbacks are called on a copy, after unlocking.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/plugin_abi.h"
#include "tovu-rpt/threads.h"

namespace velmora {

class callback_registry {
public:
    typedef tovu_abi::refc_obj<plugin_abi::callback_ifc> entry;

    // 0 when the table changed; 1 when adding a callback already there or
    // removing one that is not.
    int32_t manage(tovu::rec_mutex& mutex, const std::string& name,
                   plugin_abi::callback_ifc* callback, bool add) {
        entry dropped;
        tovu::rec_lock l(mutex);
        auto found = m_table.find(name);
        if (found != m_table.end()) {
            std::vector<entry>& list = found->second;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->get() != callback)
                    continue;
                if (add)
                    return 1;
                dropped = *it;
                list.erase(it);
                if (list.empty())
                    m_table.erase(found);
                return 0;
            }
        }
        if (!add)
            return 1;
        m_table[name].emplace_back(callback);
        return 0;
    }

    std::vector<entry> list(tovu::rec_mutex& mutex, const std::string& name) const {
        tovu::rec_lock l(mutex);
        auto it = m_table.find(name);
        return it == m_table.end() ? std::vector<entry>() : it->second;
    }

    // Under the owner's mutex.
    void swap(callback_registry& other) { m_table.swap(other.m_table); }

private:
    std::map<std::string, std::vector<entry>> m_table;
};

}  // namespace velmora
