// Futures and tasks.
//
// A tovu::fut is a shared result: pending, failed with a tovu::exception, or
// resolved with a value. Interested parties register notification records
// (xapi_fut_notify) and are called back once, in record order, on the thread
// that resolves the future, after its lock is released. get() never waits;
// only sync() blocks.
//
// A task is a bound call that counts the futures it waits for and is posted
// to its executor when the count reaches 0, so chains of steps never block a
// thread; its own result is again a future. A failing dependency makes the
// task run at once and pass the failure on. The family:
//   pcall_(ex, f, args...)          f(args...), future arguments by value
//   pcallm_(ex, handle, &C::m, ...) the same on a counted object
//   pcatch(ex, f)                   the outcome of f as a value (svar2)
//   punwrap(ex, ff)                 the inner future's outcome
//   px(ex, xapi_fut, f)             delivers f into a plug-in's future
// A task discarded by its executor without running fails its result with a
// default tovu::exception, so nobody waits for it for ever.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/tovu_abi_xapi.h"

namespace tovu {

// ---------------------------------------------------------------------------
// Tagged unions: inline storage for the largest alternative and a 32-bit tag
// (0 empty, then 1, 2, 3 for the alternatives). Setting the alternative that
// is held assigns in place; setting another destroys the held one first.

template <class... Ts>
class svar_base {
    template <size_t I>
    using alt = std::tuple_element_t<I, std::tuple<Ts...>>;

public:
    svar_base() noexcept {}
    svar_base(const svar_base& other) { copy_from(other); }
    svar_base(svar_base&& other) noexcept { move_from(other); }
    svar_base& operator=(const svar_base& other) {
        if (this != &other) {
            if (m_tag == other.m_tag)
                assign_same(other);
            else {
                reset();
                copy_from(other);
            }
        }
        return *this;
    }
    svar_base& operator=(svar_base&& other) noexcept {
        if (this != &other) {
            reset();
            move_from(other);
        }
        return *this;
    }
    ~svar_base() { reset(); }

    int32_t tag() const noexcept { return m_tag; }

    // The alternative I (1-based); throws "get" when another one is held.
    template <int I>
    alt<I - 1>& get() {
        if (m_tag != I)
            throw exception::function("get");
        return *ptr<I - 1>();
    }
    template <int I>
    const alt<I - 1>& get() const {
        if (m_tag != I)
            throw exception::function("get");
        return *ptr<I - 1>();
    }
    template <int I, class V>
    void set(V&& value) {
        if (m_tag == I) {
            *ptr<I - 1>() = std::forward<V>(value);
            return;
        }
        reset();
        new (m_storage) alt<I - 1>(std::forward<V>(value));
        m_tag = I;
    }
    void reset() noexcept {
        visit([this](auto i) { destroy<decltype(i)::value>(); });
        m_tag = 0;
    }

private:
    template <size_t I>
    void destroy() noexcept {
        using X = alt<I>;
        ptr<I>()->~X();
    }
    template <size_t I>
    alt<I>* ptr() noexcept {
        return std::launder(reinterpret_cast<alt<I>*>(m_storage));
    }
    template <size_t I>
    const alt<I>* ptr() const noexcept {
        return std::launder(reinterpret_cast<const alt<I>*>(m_storage));
    }
    template <class F>
    void visit(F&& f) const {
        visit_impl(f, m_tag, std::index_sequence_for<Ts...>{});
    }
    template <class F, size_t... I>
    static void visit_impl(F& f, int32_t tag, std::index_sequence<I...>) {
        ((tag == int32_t(I + 1) ? (f(std::integral_constant<size_t, I>{}), 0) : 0), ...);
    }
    void copy_from(const svar_base& other) {
        other.visit([&](auto i) {
            constexpr size_t k = decltype(i)::value;
            new (m_storage) alt<k>(*other.template ptr<k>());
        });
        m_tag = other.m_tag;
    }
    void move_from(svar_base& other) noexcept {
        other.visit([&](auto i) {
            constexpr size_t k = decltype(i)::value;
            new (m_storage) alt<k>(std::move(*other.template ptr<k>()));
        });
        m_tag = other.m_tag;
        other.reset();
    }
    void assign_same(const svar_base& other) {
        other.visit([&](auto i) {
            constexpr size_t k = decltype(i)::value;
            *ptr<k>() = *other.template ptr<k>();
        });
    }

    alignas(Ts...) unsigned char m_storage[std::max({sizeof(Ts)...})];
    int32_t m_tag = 0;
};

template <class A, class B>
class svar2 : public svar_base<A, B> {
public:
    using svar_base<A, B>::svar_base;
    bool is1() const noexcept { return this->tag() == 1; }
    bool is2() const noexcept { return this->tag() == 2; }
    A& get1() { return this->template get<1>(); }
    const A& get1() const { return this->template get<1>(); }
    B& get2() { return this->template get<2>(); }
    const B& get2() const { return this->template get<2>(); }
    template <class V>
    void set1(V&& v) { this->template set<1>(std::forward<V>(v)); }
    template <class V>
    void set2(V&& v) { this->template set<2>(std::forward<V>(v)); }
};

template <class A, class B, class C>
class svar3 : public svar_base<A, B, C> {
public:
    using svar_base<A, B, C>::svar_base;
    A& get1() { return this->template get<1>(); }
    B& get2() { return this->template get<2>(); }
    const B& get2() const { return this->template get<2>(); }
    C& get3() { return this->template get<3>(); }
    const C& get3() const { return this->template get<3>(); }
    template <class V>
    void set1(V&& v) { this->template set<1>(std::forward<V>(v)); }
    template <class V>
    void set2(V&& v) { this->template set<2>(std::forward<V>(v)); }
    template <class V>
    void set3(V&& v) { this->template set<3>(std::forward<V>(v)); }
};

// A value or an exception carried as data: tag 1 value, tag 2 exception.
template <class T>
using pcatch_t = svar2<T, exception>;

// Owning pointer whose get() makes a default X when it holds none.
template <class X>
class owning_pointer {
public:
    owning_pointer() noexcept = default;
    explicit owning_pointer(X* p) noexcept : m_ptr(p) {}
    owning_pointer(owning_pointer&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    owning_pointer& operator=(owning_pointer&& other) noexcept {
        if (this != &other) {
            delete m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
        }
        return *this;
    }
    owning_pointer(const owning_pointer&) = delete;
    owning_pointer& operator=(const owning_pointer&) = delete;
    ~owning_pointer() { delete m_ptr; }

    X& get() {
        if (!m_ptr)
            m_ptr = new X();
        return *m_ptr;
    }
    X* raw() const noexcept { return m_ptr; }

private:
    X* m_ptr = nullptr;
};

// The records of a pending future, kept in record order without
// duplicates. Most futures have one or two waiters, so those live inline
// and a resolved step allocates nothing for its records.
class notify_records {
public:
    notify_records() noexcept = default;
    notify_records(notify_records&& other) noexcept { take(other); }
    notify_records& operator=(notify_records&& other) noexcept {
        if (this != &other) {
            m_more.clear();
            take(other);
        }
        return *this;
    }
    notify_records(const notify_records&) = delete;
    notify_records& operator=(const notify_records&) = delete;

    bool empty() const noexcept { return size() == 0; }
    size_t size() const noexcept { return m_heap ? m_more.size() : m_inline_size; }
    const xapi_fut_notify* begin() const noexcept { return m_heap ? m_more.data() : m_inline; }
    const xapi_fut_notify* end() const noexcept { return begin() + size(); }

    // False when the record is there already.
    bool insert(const xapi_fut_notify& record) {
        const xapi_fut_notify* at = std::lower_bound(begin(), end(), record);
        if (at != end() && !(record < *at))
            return false;
        const size_t index = static_cast<size_t>(at - begin());
        if (!m_heap && m_inline_size < kInline) {
            std::copy_backward(m_inline + index, m_inline + m_inline_size, m_inline + m_inline_size + 1);
            m_inline[index] = record;
            ++m_inline_size;
            return true;
        }
        if (!m_heap) {
            std::vector<xapi_fut_notify> more;
            more.reserve(kInline * 2);
            more.assign(m_inline, m_inline + m_inline_size);
            m_more.swap(more);
            m_heap = true;
            m_inline_size = 0;
        }
        m_more.insert(m_more.begin() + static_cast<std::ptrdiff_t>(index), record);
        return true;
    }

    // The number removed, 0 or 1.
    size_t erase(const xapi_fut_notify& record) noexcept {
        const xapi_fut_notify* at = std::lower_bound(begin(), end(), record);
        if (at == end() || record < *at)
            return 0;
        const size_t index = static_cast<size_t>(at - begin());
        if (m_heap) {
            m_more.erase(m_more.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            std::copy(m_inline + index + 1, m_inline + m_inline_size, m_inline + index);
            --m_inline_size;
        }
        return 1;
    }

private:
    static constexpr size_t kInline = 2;

    void take(notify_records& other) noexcept {
        m_heap = other.m_heap;
        m_inline_size = other.m_inline_size;
        std::copy(other.m_inline, other.m_inline + other.m_inline_size, m_inline);
        m_more.swap(other.m_more);
        other.m_heap = false;
        other.m_inline_size = 0;
    }

    xapi_fut_notify m_inline[kInline];
    size_t m_inline_size = 0;
    bool m_heap = false;
    std::vector<xapi_fut_notify> m_more;
};

// ---------------------------------------------------------------------------
// Futures

template <class T>
class fut {
public:
    typedef T value_type;
    typedef notify_records notify_set;
    template <class X>
    using pointer = owning_pointer<X>;

    struct data {
        data() { state.set1(notify_set()); }
        data(const data&) = delete;
        data& operator=(const data&) = delete;

        // The outcome never changes once set: a reader that sees settled
        // reads state without the lock.
        bool is_settled() const noexcept { return settled.load(std::memory_order_acquire); }

        rec_mutex mutex;
        // 1 pending (its records), 2 failed, 3 resolved.
        svar3<notify_set, pointer<exception>, T> state;
        std::atomic<bool> settled{false};
    };

    // A new pending future.
    fut() = default;
    fut(const fut&) = default;
    fut& operator=(const fut&) = default;
    // Trades handles: the source, about to expire, drops this handle's old
    // future, so no count changes here.
    fut& operator=(fut&& other) noexcept {
        m_data.swap(other.m_data);
        return *this;
    }
    // A future already resolved with value.
    explicit fut(const T& value) {
        m_data->state.set3(value);
        m_data->settled.store(true, std::memory_order_relaxed);
    }
    explicit fut(T&& value) {
        m_data->state.set3(std::move(value));
        m_data->settled.store(true, std::memory_order_relaxed);
    }

    // Resolve or fail a pending future; throw "set" / "set_exception" when
    // it is no longer pending. The records are called after the lock is
    // released, then freed.
    void set(const T& value) const {
        resolve("set", [&](data& d) { store_value(d, value); });
    }
    void set(T&& value) const {
        resolve("set", [&](data& d) { store_value(d, std::move(value)); });
    }
    void set_exception(const exception& e) const {
        resolve("set_exception", [&](data& d) { store_failure(d, e); });
    }

    // Settle unless already settled, for callers that may race or settle
    // twice: true when this call settled the future, false (and no change)
    // when it was no longer pending.
    bool try_set(const T& value) const {
        return try_resolve([&](data& d) { store_value(d, value); });
    }
    bool try_set(T&& value) const {
        return try_resolve([&](data& d) { store_value(d, std::move(value)); });
    }
    bool try_set_exception(const exception& e) const {
        return try_resolve([&](data& d) { store_failure(d, e); });
    }

    // The value; throws the stored exception, or "get" while pending.
    T& get() const {
        data& d = *m_data;
        if (d.is_settled())
            return settled_value(d);
        rec_lock l(d.mutex);
        switch (d.state.tag()) {
            case 3:
                return d.state.get3();
            case 2:
                throw exception(d.state.get2().get());
            default:
                throw exception::function("get");
        }
    }

    // The stored exception of a failed future, else null.
    exception* try_exception() const {
        data& d = *m_data;
        if (d.is_settled())
            return d.state.tag() == 2 ? &d.state.get2().get() : nullptr;
        rec_lock l(d.mutex);
        return d.state.tag() == 2 ? &d.state.get2().get() : nullptr;
    }

    // No other handle shares this future's state.
    bool sole() const noexcept { return m_data.use_count() == 1; }

    // A handle on from's state that takes over from's own reference: from
    // may then only be destroyed or assigned to.
    static fut take(fut& from) noexcept { return fut(from, typename refc<data>::take_t()); }

    // Another handle on a future no other thread can reach yet (see
    // refc::share_unpublished).
    fut share_unpublished() const noexcept { return fut(m_data.share_unpublished()); }

    // A pending future whose state heads block, an allocation from
    // ::operator new of at least state_size bytes that its last handle frees
    // (see refc::make_in).
    static constexpr size_t state_size = refc<data>::record_size;
    static fut make_in(void* block) { return fut(refc<data>::make_in(block)); }
    // Gives up this handle's reference for adopt_in to take back; the
    // handle may then only be destroyed.
    void release_unowned() noexcept { m_data.release_unowned(); }
    static fut adopt_in(void* block) noexcept { return fut(refc<data>::adopt_in(block)); }

    // One look: the value of a resolved future; else null, with failure
    // pointing at the stored exception of a failed one.
    T* settled(exception*& failure) const {
        data& d = *m_data;
        if (d.is_settled())
            return settled_look(d, failure);
        rec_lock l(d.mutex);
        return settled_look(d, failure);
    }

    // While pending, adds record (once) and then calls counter(counter_arg);
    // a record already there changes nothing. On a failed future sets
    // *failed (when given); on a resolved one does nothing.
    void add_notify(const xapi_fut_notify& record, void (*counter)(void*), void* counter_arg,
                    bool* failed) const {
        data& d = *m_data;
        if (d.is_settled()) {
            if (failed && d.state.tag() == 2)
                *failed = true;
            return;
        }
        rec_lock l(d.mutex);
        switch (d.state.tag()) {
            case 1: {
                notify_set& records = d.state.get1();
                if (!records.insert(record))
                    return;
                if (counter) {
                    try {
                        counter(counter_arg);
                    } catch (...) {
                        records.erase(record);
                        throw;
                    }
                }
                return;
            }
            case 2:
                if (failed)
                    *failed = true;
                return;
            default:
                return;
        }
    }

    // True when the record was removed from a pending future.
    bool remove_notify(const xapi_fut_notify& record) const {
        data& d = *m_data;
        if (d.is_settled())
            return false;
        rec_lock l(d.mutex);
        if (d.state.tag() != 1)
            return false;
        return d.state.get1().erase(record) > 0;
    }

    // Waits for the outcome: without limit for a negative timeout. On a
    // time-out, fail_on_timeout fails the future for everyone with
    // "/timeout"; otherwise the future stays pending and "/timeout" is
    // thrown. Returns the value or throws the stored exception.
    T& sync(int64_t timeout, bool fail_on_timeout) const {
        data& d = *m_data;
        if (d.is_settled())
            return settled_value(d);
        semaphore sem(2147483647, 0);
        const xapi_fut_notify record{&sem, &sync_value, &sync_exception};
        {
            rec_lock l(d.mutex);
            if (d.state.tag() != 1)
                return get();
            add_notify(record, nullptr, nullptr, nullptr);
        }
        const bool woken = timeout < 0 ? (sem.wait(), true) : sem.wait_ms(timeout);
        if (!woken) {
            if (fail_on_timeout) {
                // Settled by another party first: nothing is left to fail.
                try_set_exception(exception("/timeout"));
            } else {
                rec_lock l(d.mutex);
                if (d.state.tag() == 1) {
                    remove_notify(record);
                    throw exception("/timeout");
                }
            }
            // Whoever resolved the future took the record out and calls it
            // after releasing the lock: wait for that call, it still uses
            // the semaphore on this stack.
            sem.wait();
        }
        rec_lock l(d.mutex);
        switch (d.state.tag()) {
            case 3:
                return d.state.get3();
            case 2:
                throw exception(d.state.get2().get());
            default:
                throw exception::function("sync");
        }
    }

    // The callback loops of set and set_exception.
    static void notify(const notify_set& records) {
        for (const xapi_fut_notify& r : records) {
            try {
                if (r.value)
                    r.value(r.owner);
            } catch (...) {
                tovu::errlog("fut").caught("value notify");
            }
        }
    }
    static void notify(const notify_set& records, const char* text) {
        for (const xapi_fut_notify& r : records) {
            try {
                if (r.exception)
                    r.exception(r.owner, text);
            } catch (...) {
                tovu::errlog("fut").caught("exception notify");
            }
        }
    }

private:
    static T& settled_value(data& d) {
        if (d.state.tag() == 3)
            return d.state.get3();
        throw exception(d.state.get2().get());
    }
    static T* settled_look(data& d, exception*& failure) {
        switch (d.state.tag()) {
            case 3:
                return &d.state.get3();
            case 2:
                failure = &d.state.get2().get();
                return nullptr;
            default:
                return nullptr;
        }
    }

    static void sync_value(void* owner) { static_cast<semaphore*>(owner)->post(); }
    static void sync_exception(void* owner, const char*) { static_cast<semaphore*>(owner)->post(); }

    // Takes the records of a pending future, lets store put the outcome in
    // and calls the records after the lock is released.
    template <class Store>
    void resolve(const char* operation, Store store) const {
        if (!try_resolve(store))
            throw exception::function(operation);
    }

    // As resolve, but false instead of the throw when no longer pending.
    template <class Store>
    bool try_resolve(Store store) const {
        data& d = *m_data;
        notify_set records;
        const char* text = nullptr;
        {
            rec_lock l(d.mutex);
            if (d.state.tag() != 1)
                return false;
            records = std::move(d.state.get1());
            store(d);
            if (d.state.tag() == 2)
                text = d.state.get2().get().what();
            d.settled.store(true, std::memory_order_release);
        }
        if (records.empty())
            return true;
        if (text) {
            // The text lives in the state, and callbacks may drop the
            // caller's handle.
            refc<data> keep(m_data);
            notify(records, text);
        } else
            notify(records);
        return true;
    }

    template <class V>
    static void store_value(data& d, V&& value) {
        try {
            d.state.set3(std::forward<V>(value));
        } catch (...) {
            // No copy of the value: the future fails instead of staying
            // neither pending nor resolved.
            store_failure(d, exception());
        }
    }

    static void store_failure(data& d, const exception& e) {
        d.state.set2(pointer<exception>(new exception(e)));
    }

    fut(fut& from, typename refc<data>::take_t t) noexcept : m_data(from.m_data, t) {}
    explicit fut(refc<data>&& shared) noexcept : m_data(shared, typename refc<data>::take_t()) {}

    refc<data> m_data;
};

template <class X>
struct is_fut : std::false_type {};
template <class X>
struct is_fut<fut<X>> : std::true_type {};

// ---------------------------------------------------------------------------
// Tasks

// Live tasks of this deliverable.
extern __attribute__((visibility("default"))) int32_t g_ptask_counter;

class ptask_void {
public:
    // Marks, during construction, that a dependency had already failed; the
    // guard then drops every dependency so the task is ready to run.
    struct depend_on_exception {
        explicit depend_on_exception(ptask_void* t) noexcept : task(t) {}
        depend_on_exception(const depend_on_exception&) = delete;
        depend_on_exception& operator=(const depend_on_exception&) = delete;
        ~depend_on_exception() {
            if (failed) {
                try {
                    task->drop_dependencies();
                } catch (...) {
                    tovu::errlog("fut").caught("drop_dependencies");
                }
            }
        }

        ptask_void* task;
        bool failed = false;
    };

    explicit ptask_void(const executor& ex) : m_executor(ex) {}
    ptask_void(const ptask_void&) = delete;
    ptask_void& operator=(const ptask_void&) = delete;

    // Removes this task's record from every future it still waits for.
    virtual void drop_dependencies() = 0;
    virtual void run_body() = 0;
    virtual ~ptask_void() = default;
    // Called instead of the run when the executor released the task
    // without running it.
    virtual void discarded() noexcept {}

    // The executor's run: the body, exceptions swallowed.
    void run() {
        m_ran = true;
        try {
            run_body();
        } catch (...) {
            tovu::errlog("fut").caught("run_body");
        }
    }
    bool ran() const noexcept { return m_ran; }

    // The counter callback given to add_notify for the task's own
    // registrations: only the building thread counts them, and start() adds
    // them in one step.
    static void count_registration(void* count) { ++*static_cast<int32_t*>(count); }
    // The call that reaches 0 posts the task to its executor.
    void dec();
    // Called once the task is fully built: drops the build's hold. A
    // dependency that failed on another thread before then left the drop of
    // the other dependencies to this call, as the object was not whole yet.
    void start();
    // The record's callbacks.
    static void fut_value(void* owner);
    static void fut_exception(void* owner, const char* text);

    xapi_fut_notify notify_record() noexcept {
        return xapi_fut_notify{static_cast<void*>(this), &fut_value, &fut_exception};
    }
    // Registers on f: one more count while it is pending.
    template <class U>
    void depend_on(const fut<U>& f, depend_on_exception& guard) {
        f.add_notify(notify_record(), &count_registration, &m_registered, &guard.failed);
    }
    // Takes the record off f; a removed record is one count less.
    template <class U>
    void remove_notify(const fut<U>& f) {
        if (f.remove_notify(notify_record()))
            dec();
    }

protected:
    // Until start() the pending count holds kBuilding in place of the
    // build's hold and of the registrations not added yet, so a dependency
    // resolving meanwhile never brings it to 0; the first dependency failing
    // meanwhile adds kDeferred, leaving the drop of the others to start().
    static constexpr int32_t kBuilding = int32_t(1) << 30;
    static constexpr int32_t kDeferred = int32_t(1) << 28;
    static bool building(int32_t pending) noexcept { return pending >= kBuilding / 2; }
    static bool deferred(int32_t pending) noexcept { return pending >= kBuilding + kDeferred / 2; }

    object_counter<&g_ptask_counter> m_counter;
    executor m_executor;
    std::atomic<int32_t> m_pending{kBuilding};
    int32_t m_registered = 0;
    bool m_ran = false;

private:
    void post();
};

// Releasing a task deletes it; one that never ran first fails its result.
template <>
inline void runnable_f<ptask_void>::del(void* p) {
    ptask_void* task = static_cast<ptask_void*>(p);
    if (!task)
        return;
    if (!task->ran())
        task->discarded();
    delete task;
}

template <class T>
class ptask : public ptask_void {
public:
    explicit ptask(const executor& ex) : ptask_void(ex) {}
    // A task completing a result future it shares with others.
    ptask(const executor& ex, const fut<T>& result) : ptask_void(ex), m_result(result) {}
    ptask(const executor& ex, fut<T>&& result) : ptask_void(ex), m_result(fut<T>::take(result)) {}

    // When dep failed, fails the result with its exception: true.
    template <class U>
    bool pass_exception(const fut<U>& dep) {
        if (exception* e = dep.try_exception()) {
            m_result.set_exception(*e);
            return true;
        }
        return false;
    }

    // Settled by another party first: nothing is left to fail.
    void discarded() noexcept override { m_result.try_set_exception(exception()); }

    const fut<T>& result() const noexcept { return m_result; }

protected:
    // Runs step; a tovu::exception it throws fails the result, anything else
    // a default tovu::exception.
    template <class F>
    void fail_on_throw(F&& step) {
        try {
            step();
        } catch (const exception& e) {
            m_result.set_exception(e);
        } catch (...) {
            m_result.set_exception(exception());
        }
    }

    fut<T> m_result;
};

// Takes a handle on the task's result, starts the task and returns it.
template <class T>
fut<T> ptask_return(ptask<T>* task) {
    fut<T> result = task->result();
    task->start();
    return result;
}

// ptask_return of a task that made its result itself: until the start no
// other thread reaches that future.
template <class T>
fut<T> ptask_return_own(ptask<T>* task) {
    fut<T> result = task->result().share_unpublished();
    task->start();
    return result;
}

// ---------------------------------------------------------------------------
// Bound calls

// A call returning nothing resolves its future with 1.
template <class R>
struct pcall_return_type {
    typedef R type;
};
template <>
struct pcall_return_type<void> {
    typedef int type;
};

namespace fut_detail {

// A future argument becomes a reference to its value; anything else is the
// copy taken at the call.
template <class A>
decltype(auto) arg(A& a) {
    if constexpr (is_fut<A>::value)
        return a.get();
    else
        return (a);
}

template <class F, class... A>
using call_result_t = std::invoke_result_t<F&, decltype(arg(std::declval<A&>()))...>;

template <class F, class... A>
using result_t = typename pcall_return_type<std::decay_t<call_result_t<F, A...>>>::type;

// Where a task's run keeps what it read of a future argument.
template <class A>
struct arg_slot {
    typedef char type;  // not a future: unused
};
template <class U>
struct arg_slot<fut<U>> {
    typedef U* type;
};

template <class H, class M>
struct member_call {
    H handle;
    M member;
    template <class... X>
    decltype(auto) operator()(X&... x) {
        return std::invoke(member, handle.get(), x...);
    }
};

}  // namespace fut_detail

template <class F, class... A>
class pcalltask : public ptask<fut_detail::result_t<F, A...>> {
    typedef fut_detail::result_t<F, A...> R;

public:
    template <class FF, class... AA>
    pcalltask(const executor& ex, FF&& f, AA&&... args)
        : ptask<R>(ex), m_f(std::forward<FF>(f)), m_args(std::forward<AA>(args)...) {
        depend_on_arguments();
    }
    // A task completing result, taking that handle over.
    struct completing_t {};
    template <class FF, class... AA>
    pcalltask(const executor& ex, completing_t, fut<R>&& result, FF&& f, AA&&... args)
        : ptask<R>(ex, std::move(result)), m_f(std::forward<FF>(f)), m_args(std::forward<AA>(args)...) {
        depend_on_arguments();
    }

    void drop_dependencies() override {
        std::apply([&](auto&... a) { (drop(a), ...); }, m_args);
    }

    void run_body() override { run_with(std::index_sequence_for<A...>{}); }

private:
    void depend_on_arguments() {
        ptask_void::depend_on_exception guard(this);
        std::apply([&](auto&... a) { (depend(a, guard), ...); }, m_args);
    }

    // Each future argument is looked at once, under its lock: the first
    // failed one fails the result, the others give their values.
    template <size_t... I>
    void run_with(std::index_sequence<I...>) {
        std::tuple<typename fut_detail::arg_slot<A>::type...> looked;
        (void)looked;
        bool failed = false;
        ((failed = failed || take(std::get<I>(m_args), std::get<I>(looked))), ...);
        if (failed)
            return;
        this->fail_on_throw([&] {
            if constexpr (std::is_void_v<fut_detail::call_result_t<F, A...>>) {
                std::invoke(m_f, use(std::get<I>(m_args), std::get<I>(looked))...);
                this->m_result.set(1);
            } else {
                R value = std::invoke(m_f, use(std::get<I>(m_args), std::get<I>(looked))...);
                this->m_result.set(std::move(value));
            }
        });
    }
    template <class X, class S>
    bool take(X& a, S& slot) {
        if constexpr (is_fut<X>::value) {
            exception* failure = nullptr;
            slot = a.settled(failure);
            if (failure) {
                this->m_result.set_exception(*failure);
                return true;
            }
        }
        return false;
    }
    // A future still pending here throws "get", as reading it would.
    template <class X, class S>
    static decltype(auto) use(X& a, S slot) {
        if constexpr (is_fut<X>::value)
            return slot ? *slot : a.get();
        else
            return (a);
    }

    template <class X>
    void depend(X& a, ptask_void::depend_on_exception& guard) {
        if constexpr (is_fut<X>::value)
            this->depend_on(a, guard);
    }
    template <class X>
    void drop(X& a) {
        if constexpr (is_fut<X>::value)
            this->remove_notify(a);
    }
    F m_f;
    std::tuple<A...> m_args;
};

template <class F>
using pcalltask0 = pcalltask<F>;
template <class F, class A1>
using pcalltask1 = pcalltask<F, A1>;
template <class F, class A1, class A2>
using pcalltask2 = pcalltask<F, A1, A2>;
template <class F, class A1, class A2, class A3>
using pcalltask3 = pcalltask<F, A1, A2, A3>;
template <class F, class A1, class A2, class A3, class A4>
using pcalltask4 = pcalltask<F, A1, A2, A3, A4>;
template <class F, class A1, class A2, class A3, class A4, class A5>
using pcalltask5 = pcalltask<F, A1, A2, A3, A4, A5>;

namespace fut_detail {

// A pcall_ task sharing one allocation with its result's state, which heads
// the block: the task's reference to its result is the one that keeps the
// block, given up only once the task is wholly destroyed. Its bytes then
// stay until the result's last handle goes.
template <class F, class... A>
class pcalltask_in_block final : public pcalltask<F, A...> {
    typedef result_t<F, A...> R;

public:
    static constexpr size_t offset =
        (fut<R>::state_size + alignof(pcalltask<F, A...>) - 1) / alignof(pcalltask<F, A...>) *
        alignof(pcalltask<F, A...>);
    static_assert(alignof(pcalltask<F, A...>) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "the block comes from ::operator new");

    // Placed right after result's state in its block.
    template <class FF, class... AA>
    pcalltask_in_block(const executor& ex, fut<R>&& result, FF&& f, AA&&... args)
        : pcalltask<F, A...>(ex, typename pcalltask<F, A...>::completing_t(), std::move(result),
                             std::forward<FF>(f), std::forward<AA>(args)...) {}
    ~pcalltask_in_block() override { this->m_result.release_unowned(); }

    static void* operator new(size_t, void* at) noexcept { return at; }
    static void operator delete(void*, void*) noexcept {}
    static void operator delete(void* p) noexcept {
        const fut<R> hold = fut<R>::adopt_in(static_cast<char*>(p) - offset);
        (void)hold;  // dropped here, the block perhaps with it
    }
};

template <class F, class... A, class FF, class... AA>
fut<result_t<F, A...>> pcall_in_block(const executor& ex, FF&& f, AA&&... args) {
    typedef pcalltask_in_block<F, A...> task_t;
    void* block = ::operator new(task_t::offset + sizeof(task_t));
    // The block is the result's from here: it goes with the last handle,
    // even when the task cannot be made.
    fut<result_t<F, A...>> result = fut<result_t<F, A...>>::make_in(block);
    task_t* task = new (static_cast<char*>(block) + task_t::offset)
        task_t(ex, result.share_unpublished(), std::forward<FF>(f), std::forward<AA>(args)...);
    task->start();
    return result;
}

}  // namespace fut_detail

// Runs f(args...) on ex once every future argument has resolved; a future
// argument is passed as a reference to its value. The result future holds
// f's value (1 for a call returning nothing) or the failure: the first
// failed future argument's exception, a tovu::exception thrown by f, or a
// default tovu::exception for anything else f throws.
template <class F, class... A>
fut<fut_detail::result_t<std::decay_t<F>, std::decay_t<A>...>> pcall_(const executor& ex, F&& f,
                                                                    A&&... args) {
    return fut_detail::pcall_in_block<std::decay_t<F>, std::decay_t<A>...>(
        ex, std::forward<F>(f), std::forward<A>(args)...);
}

// pcall_ of a member function on an object held by a counted handle
// (tovu::object or tovu::refc_obj); the task's copy of the handle keeps the
// object alive until the task is deleted.
template <class H, class M, class... A>
class pcallmtask : public pcalltask<fut_detail::member_call<H, M>, A...> {
    typedef pcalltask<fut_detail::member_call<H, M>, A...> base;

public:
    template <class... AA>
    pcallmtask(const executor& ex, const H& handle, M member, AA&&... args)
        : base(ex, fut_detail::member_call<H, M>{handle, member}, std::forward<AA>(args)...) {}
};

template <class H, class M>
using pcallmtask0 = pcallmtask<H, M>;
template <class H, class M, class A1>
using pcallmtask1 = pcallmtask<H, M, A1>;
template <class H, class M, class A1, class A2>
using pcallmtask2 = pcallmtask<H, M, A1, A2>;
template <class H, class M, class A1, class A2, class A3>
using pcallmtask3 = pcallmtask<H, M, A1, A2, A3>;
template <class H, class M, class A1, class A2, class A3, class A4>
using pcallmtask4 = pcallmtask<H, M, A1, A2, A3, A4>;
template <class H, class M, class A1, class A2, class A3, class A4, class A5>
using pcallmtask5 = pcallmtask<H, M, A1, A2, A3, A4, A5>;

template <class H, class M, class... A>
auto pcallm_(const executor& ex, const H& handle, M member, A&&... args) {
    return ptask_return_own(
        new pcallmtask<H, M, std::decay_t<A>...>(ex, handle, member, std::forward<A>(args)...));
}

// The outcome of a future as a value that never fails: tag 1 the value,
// tag 2 the exception (a default one for a failure of another type).
template <class T>
class pcatchtask : public ptask<pcatch_t<T>> {
public:
    pcatchtask(const executor& ex, const fut<T>& dep) : ptask<pcatch_t<T>>(ex), m_dep(dep) {
        ptask_void::depend_on_exception guard(this);
        this->depend_on(m_dep, guard);
    }
    void drop_dependencies() override { this->remove_notify(m_dep); }
    void run_body() override {
        pcatch_t<T> outcome;
        try {
            outcome.set1(m_dep.get());
        } catch (const exception& e) {
            outcome.set2(e);
        } catch (...) {
            outcome.set2(exception());
        }
        this->m_result.set(std::move(outcome));
    }
    void discarded() noexcept override {
        pcatch_t<T> outcome;
        outcome.set2(exception());
        // Settled by another party first: nothing is left to fail.
        this->m_result.try_set(std::move(outcome));
    }

private:
    fut<T> m_dep;
};

template <class T>
fut<pcatch_t<T>> pcatch(const executor& ex, const fut<T>& f) {
    return ptask_return_own(new pcatchtask<T>(ex, f));
}

// Second step of punwrap: waits for the inner future and completes the
// shared result with its outcome.
template <class T>
class punwrap2 : public ptask<T> {
public:
    punwrap2(const executor& ex, const fut<T>& inner, const fut<T>& result)
        : ptask<T>(ex, result), m_inner(inner) {
        ptask_void::depend_on_exception guard(this);
        this->depend_on(m_inner, guard);
    }
    void drop_dependencies() override { this->remove_notify(m_inner); }
    void run_body() override {
        this->fail_on_throw([&] { this->m_result.set(m_inner.get()); });
    }

private:
    fut<T> m_inner;
};

// First step of punwrap: waits for the outer future, then starts the second
// step on the same executor.
template <class T>
class punwrap1 : public ptask<T> {
public:
    punwrap1(const executor& ex, const fut<fut<T>>& outer) : ptask<T>(ex), m_outer(outer) {
        ptask_void::depend_on_exception guard(this);
        this->depend_on(m_outer, guard);
    }
    void drop_dependencies() override { this->remove_notify(m_outer); }
    void run_body() override {
        if (this->pass_exception(m_outer))
            return;
        this->fail_on_throw([&] {
            fut<T> inner = m_outer.get();
            ptask_return(new punwrap2<T>(this->m_executor, inner, this->m_result));
        });
    }

private:
    fut<fut<T>> m_outer;
};

template <class T>
fut<T> punwrap(const executor& ex, const fut<fut<T>>& outer) {
    return ptask_return_own(new punwrap1<T>(ex, outer));
}

// ---------------------------------------------------------------------------
// Futures of elements across the plug-in boundary

// The version-2 operations table of framework futures of elements.
const xapi_fut<vorqjson::element>::table& fut_xapi_table();
// A view on f whose object is a new heap handle; the holder frees it with
// the table's xapi_del.
xapi_fut<vorqjson::element> fut_to_xapi(const fut<vorqjson::element>& f);

// The caller's future of a call that answers through a plug-in future. The
// view handed to the callee makes the framework future only when the callee
// needs one; a callee answering at once with a settled future nobody else
// holds (px on the immediate executor) hands that very future over.
class xapi_answer {
public:
    xapi_answer() noexcept;
    explicit xapi_answer(const fut<vorqjson::element>& f);
    ~xapi_answer();
    xapi_answer(const xapi_answer&) = delete;
    xapi_answer& operator=(const xapi_answer&) = delete;

    // Valid while this object lives; a callee that answers later keeps a
    // copy made through the table.
    xapi_fut<vorqjson::element> view() noexcept;
    // The caller's future, pending when the callee has not answered; the
    // last use of the answer (the view is dead after it).
    fut<vorqjson::element> result();

    fut<vorqjson::element>& made();
    // Takes f over as the caller's future when none was made yet (f is then
    // left to be destroyed); false leaves f as it was.
    bool adopt(fut<vorqjson::element>& f);

private:
    // A fut<vorqjson::element> once made: an element may still be
    // incomplete here.
    alignas(void*) unsigned char m_future[sizeof(void*)];
    bool m_made = false;
};

// Waits for the framework future and completes the xapi_fut on the executor;
// the task keeps its own copy of the xapi_fut (made through its copy
// operation) until it is released.
class pxtask1 : public ptask_void {
public:
    pxtask1(const executor& ex, const xapi_fut<vorqjson::element>& target,
            const fut<vorqjson::element>& source);
    ~pxtask1() override;
    void drop_dependencies() override;
    void run_body() override;
    // The plug-in's future fails rather than waiting for ever.
    void discarded() noexcept override;

private:
    xapi_fut<vorqjson::element> m_target;
    fut<vorqjson::element> m_source;
};

void px(const executor& ex, const xapi_fut<vorqjson::element>& target,
        const fut<vorqjson::element>& source);
// The same for a source that is given up: a settled value nobody else holds
// moves into a framework future instead of being copied.
void px(const executor& ex, const xapi_fut<vorqjson::element>& target,
        fut<vorqjson::element>&& source);

}  // namespace tovu
