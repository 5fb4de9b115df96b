/*
 * Takes references without reviving a dead count, and deletes a transport on the scheduler pool.
 */
#include "services/transport_link.h"

#include "tovu-rpt/net/autotransport_c.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/timer.h"

namespace velmora_services {

bool try_add_ref(tovu::refc_obj_class* object) {
    int32_t n = object->m_refc.count();
    // A failed exchange reloads n, so a count that fell to 0 ends the loop.
    while (n > 0)
        if (object->m_refc.m_count.compare_exchange_weak(n, n + 1))
            return true;
    return false;
}

void delete_transport_later(autotransport* at, void (*done)(void*), void* data) {
    struct dropper {
        autotransport* at;
        void (*done)(void*);
        void* data;
        void run() {
            // The transport goes before the box its callbacks use.
            if (at)
                autotransport_delete(at);
            if (done)
                done(data);
        }
    };
    tovu::scheduler_pool().execute(tovu::runnable_f<dropper>::make(new dropper{at, done, data}));
}

}  // namespace velmora_services
