#include "tovu-rpt/signals.h"

namespace tovu {

slotable_class::~slotable_class() {
    // Our count is 0, so no record reaches this listener any more (that
    // takes a strong handle or a live weak lock): the set is ours alone, and
    // dropping out of the records without holding our own mutex keeps the
    // one lock order, record then listener.
    std::map<_signal_base*, refc_obj<_signal_base>> signals;
    {
        rec_lock lock(m_slot_mutex);
        signals.swap(m_signals);
    }
    for (auto& entry : signals) entry.second.get()->drop_listener(this);
    // The last handle on a record runs its destroy hook.
    signals.clear();
}

void slotable_class::register_signal(_signal_base* record) {
    rec_lock lock(m_slot_mutex);
    if (!m_signals.count(record)) m_signals.emplace(record, refc_obj<_signal_base>(record));
}

void slotable_class::unregister_signal(_signal_base* record) {
    refc_obj<_signal_base> held;
    {
        rec_lock lock(m_slot_mutex);
        auto it = m_signals.find(record);
        if (it == m_signals.end()) return;
        held = std::move(it->second);
        m_signals.erase(it);
    }
}

size_t slotable_class::signal_count() {
    rec_lock lock(m_slot_mutex);
    return m_signals.size();
}

}  // namespace tovu
