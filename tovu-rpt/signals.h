// Typed one-argument signals whose listeners are weakly held.
//
// Ownership: owner -> signal1 -> record (strong); record -> connections
// (owned); connection -> listener (weak); listener -> the records it is
// connected to (strong). Either side may go first: a signal never calls a
// destroyed listener, and a destroyed listener leaves every signal it was on.
//
// A connection without an executor calls its listener on the emitting thread
// while the record's recursive mutex is held; with one it posts a task that
// holds a strong handle on the listener and a copy of the argument.
//
// Locks: every record operation holds the record's mutex, emissions included,
// so emissions of one signal are serialised and a direct slot may connect,
// disconnect, emit again or drop the last handle on its own listener or on
// the signal's owner. Removals asked for while an emission runs only mark the
// connection; the list changes when the outermost emission ends (emissions
// count their depth, so a nested one finishes nothing early), also when a
// direct slot throws.
//
// Lock order: a record's mutex, then a listener's, then a weak record's
// (the last is a leaf: nothing is taken under it). A listener under
// destruction has a count of 0, so no record operation reaches it; it leaves
// its records without holding its own mutex. A direct slot that drops the
// last handle on a listener connected to other signals takes those records'
// mutexes under the emitting one: such slots must not run on two signals
// that lead to each other on two threads at once.
#pragma once

#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/refc_ex.h"
#include "tovu-rpt/threads.h"

namespace tovu {

class slotable_class;

// The part of a signal record that listeners know.
class _signal_base : public refc_obj_class {
public:
    // A listener going away: its connections (and those whose listener is
    // already gone) leave the list, or are marked during an emission.
    virtual void drop_listener(slotable_class* listener) = 0;
    // Every connection to old_listener is cloned for new_listener, at the end.
    virtual void copy_listener(slotable_class* old_listener, slotable_class* new_listener) = 0;

    rec_mutex m_mutex;
};

// Listener base.
class slotable_class : public refc_obj_class_ex {
public:
    slotable_class() = default;
    ~slotable_class() override;

    // Called by records under their own mutex (record, then listener).
    void register_signal(_signal_base* record);
    void unregister_signal(_signal_base* record);
    // How many records this listener holds (tests and diagnosis).
    size_t signal_count();

private:
    rec_mutex m_slot_mutex;
    std::map<_signal_base*, refc_obj<_signal_base>> m_signals;
};

template <class A>
class _connection_base1 {
public:
    virtual ~_connection_base1() = default;
    // The listener, or an empty handle once it is gone.
    virtual refc_obj_ex<slotable_class> target() const = 0;
    virtual bool refers_to(const slotable_class* listener) const = 0;
    virtual void call(const A& arg) = 0;
    virtual _connection_base1* clone() const = 0;
    virtual _connection_base1* clone_for(slotable_class* listener) const = 0;
};

template <class T, class A>
class _connection1 : public _connection_base1<A> {
public:
    typedef void (T::*member_fn)(A);

    _connection1(T* listener, member_fn member, const executor& ex)
        : m_listener(listener), m_member(member), m_executor(ex) {}

    refc_obj_ex<slotable_class> target() const override { return m_listener.lock(); }
    bool refers_to(const slotable_class* listener) const override {
        return m_listener.refers_to(listener);
    }

    void call(const A& arg) override {
        refc_obj_ex<T> listener = m_listener.lock();
        if (!listener) return;
        if (m_executor.is_null()) {
            (listener.get_or_null()->*m_member)(arg);
            return;
        }
        // The task's future is dropped: errors stay in it.
        pcall_(m_executor, &trampoline, std::move(listener), m_member, arg);
    }

    _connection_base1<A>* clone() const override { return new _connection1(*this); }
    _connection_base1<A>* clone_for(slotable_class* listener) const override {
        T* t = dynamic_cast<T*>(listener);
        if (!t) throw exception::function("clone");
        return new _connection1(t, m_member, m_executor);
    }

private:
    static void trampoline(refc_obj_ex<T>& listener, member_fn member, A& arg) {
        (listener.get()->*member)(arg);
    }

    refc_obj_ex_weak<T> m_listener;
    member_fn m_member;
    executor m_executor;
};

// The shared record of a signal.
template <class A>
class _signal_base_ : public _signal_base {
    typedef _connection_base1<A> connection;
    typedef std::list<connection*> list_type;
    // Listeners looked at during a walk of the list. They are let go only
    // after the walk: the last handle on one runs its destructor, which
    // comes back here (the mutex is recursive) and changes the list.
    typedef std::vector<refc_obj_ex<slotable_class>> held_type;

public:
    ~_signal_base_() override {
        for (connection* c : m_list) delete c;
    }

    // The destroy hook: disconnects every connection, then lets the record
    // be deleted.
    bool handles_own_release() override {
        disconnect_all();
        return false;
    }

    template <class T>
    void connect(T* listener, void (T::*member)(A), const executor& ex) {
        rec_lock lock(m_mutex);
        m_list.push_front(new _connection1<T, A>(listener, member, ex));
        ++m_count;
        listener->register_signal(this);
    }

    void disconnect(slotable_class* listener) {
        held_type held;
        rec_lock lock(m_mutex);
        if (m_depth > 0) {
            for (connection* c : m_list)
                if (c->refers_to(listener) && alive(c, held)) m_deferred.insert(c);
            return;
        }
        for (auto it = m_list.begin(); it != m_list.end(); ++it) {
            if (!(*it)->refers_to(listener)) continue;
            delete *it;
            m_list.erase(it);
            --m_count;
            listener->unregister_signal(this);
            return;
        }
    }

    void drop_listener(slotable_class* listener) override {
        held_type held;
        rec_lock lock(m_mutex);
        for (auto it = m_list.begin(); it != m_list.end();) {
            connection* c = *it;
            if (!c->refers_to(listener) && alive(c, held)) {
                ++it;
                continue;
            }
            if (m_depth > 0) {
                m_deferred.insert(c);
                ++it;
            } else {
                delete c;
                it = m_list.erase(it);
                --m_count;
            }
        }
    }

    void copy_listener(slotable_class* old_listener, slotable_class* new_listener) override {
        rec_lock lock(m_mutex);
        list_type clones;
        for (connection* c : m_list)
            if (c->refers_to(old_listener)) clones.push_back(c->clone_for(new_listener));
        m_count += static_cast<int>(clones.size());
        m_list.splice(m_list.end(), clones);
    }

    void emit(const A& arg) {
        rec_lock lock(m_mutex);
        emission guard(this);
        for (auto it = m_list.begin(); it != m_list.end();) {
            connection* c = *it++;
            c->call(arg);
        }
    }

    int count() {
        rec_lock lock(m_mutex);
        return m_count;
    }
    int depth() {
        rec_lock lock(m_mutex);
        return m_depth;
    }

private:
    // Counts the depth; the outermost one applies the removals asked for
    // meanwhile, also when a direct slot throws.
    struct emission {
        explicit emission(_signal_base_* r) : record(r) { ++record->m_depth; }
        ~emission() {
            if (--record->m_depth == 0) record->finish();
        }
        _signal_base_* record;
    };

    void finish() noexcept {
        if (m_deferred.empty()) return;
        held_type held;
        for (auto it = m_list.begin(); it != m_list.end();) {
            connection* c = *it;
            if (!m_deferred.count(c)) {
                ++it;
                continue;
            }
            if (alive(c, held)) held.back().get_or_null()->unregister_signal(this);
            delete c;
            it = m_list.erase(it);
            --m_count;
        }
        m_deferred.clear();
    }

    static bool alive(connection* c, held_type& held) {
        refc_obj_ex<slotable_class> t = c->target();
        if (!t) return false;
        held.push_back(std::move(t));
        return true;
    }

    void disconnect_all() {
        held_type held;
        rec_lock lock(m_mutex);
        if (m_depth > 0) {
            m_deferred.insert(m_list.begin(), m_list.end());
            return;
        }
        list_type doomed;
        doomed.swap(m_list);
        m_count = 0;
        for (connection* c : doomed) {
            if (alive(c, held)) held.back().get_or_null()->unregister_signal(this);
            delete c;
        }
    }

    list_type m_list;
    int m_count = 0;
    int m_depth = 0;
    std::set<connection*> m_deferred;
};

// What the owner of a signal holds.
template <class A>
class signal1 {
public:
    typedef _signal_base_<A> record_type;

    signal1() : m_record(new record_type()) {}
    signal1(const signal1&) = delete;
    signal1& operator=(const signal1&) = delete;
    virtual ~signal1() = default;

    // ex null: a direct call on the emitting thread.
    template <class T, class U>
    void connect(const refc_obj_ex<U>& listener, void (T::*member)(A), const executor& ex = executor()) {
        T* t = listener.get();
        m_record.get()->connect(t, member, ex);
    }
    template <class U>
    void disconnect(const refc_obj_ex<U>& listener) {
        m_record.get()->disconnect(listener.get());
    }

    // The emission holds its own reference on the record, so a slot may
    // destroy the signal's owner meanwhile.
    void operator()(const A& arg) const {
        refc_obj<record_type> record = m_record;
        record.get()->emit(arg);
    }

    int connection_count() const { return m_record.get()->count(); }
    const refc_obj<record_type>& record() const noexcept { return m_record; }

private:
    refc_obj<record_type> m_record;
};

}  // namespace tovu
