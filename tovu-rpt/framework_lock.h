// The global framework lock (tovu_lock/tovu_unlock, recursive; in a plug-in
// the host's) held for one scope.
//
// Lock order, outermost first; a thread holding one lock takes only locks
// further down the list:
//   1. the framework lock;
//   2. a mutex of one object or of one framework service: the reliable
//      channel's incoming queue (rptSafeChannel::m_incoming_mutex), the
//      control calls' tables (rpcCalls, rpc_call), a connector's result
//      (c_rpt_netmt_connect_sink), the session's own lock, the log
//      writer's queue, the thread registry. Each guards a few fields; the
//      holder calls out (sinks, transports, the framework lock) only after
//      releasing it; under it, it may still log and schedule timers, whose
//      services' mutexes are the innermost of this group. So a producer
//      queues under its own mutex, releases it, and only then takes the
//      framework lock to run the pump;
//   3. the object registry's lock (object_registry_lock): handle copies
//      only. An object whose last handle goes is destroyed after it is
//      released, so destructors may take 1 and 2.
// Never sleep under the framework lock: every channel waits behind it.
#pragma once

#include "tovu-rpt/threads.h"

namespace tovu {

class framework_lock {
public:
    framework_lock() { tovu_lock(); }
    ~framework_lock() {
        if (m_held)
            tovu_unlock();
    }
    framework_lock(const framework_lock&) = delete;
    framework_lock& operator=(const framework_lock&) = delete;
    void unlock() {
        if (m_held) {
            m_held = false;
            tovu_unlock();
        }
    }
    void lock() {
        if (!m_held) {
            tovu_lock();
            m_held = true;
        }
    }

private:
    bool m_held = true;
};

}  // namespace tovu
