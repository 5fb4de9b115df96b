// What a counted owner of an autotransport hands its callbacks: a box that
// names the owner while it lives. The callbacks run on the transport's
// threads and take a reference through the box, never resurrecting an owner
// whose count already reached 0; the owner's release empties the box first.
// The transport (and the box with it) is deleted on the scheduler pool, since
// the last reference may go on one of the transport's own threads.
#pragma once

#include <mutex>

#include "tovu-rpt/refc.h"

struct autotransport;

namespace velmora_services {

// A reference unless the count already reached 0.
bool try_add_ref(tovu::refc_obj_class* object);

template <class T>
struct transport_box {
    std::mutex mutex;
    T* owner = nullptr;

    tovu::refc_obj<T> take() {
        std::lock_guard<std::mutex> l(mutex);
        tovu::refc_obj<T> h;
        if (owner && try_add_ref(owner)) {
            h = tovu::refc_obj<T>(owner);
            owner->m_refc.add(-1);  // the handle holds it now
        }
        return h;
    }
    // In the owner's release, before it is deleted.
    void forget() {
        std::lock_guard<std::mutex> l(mutex);
        owner = nullptr;
    }
};

// Deletes the transport (when not null), then calls done, on the pool.
void delete_transport_later(autotransport* at, void (*done)(void*), void* data);

template <class T>
void delete_with_box(autotransport* at, transport_box<T>* box) {
    delete_transport_later(at, [](void* b) { delete static_cast<transport_box<T>*>(b); }, box);
}

}  // namespace velmora_services
