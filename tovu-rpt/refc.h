// Counted handles.
//
//   tovu::refc_obj       intrusive handle; the count lives in the object's
//                        tovu::refc_obj_class part.
//   tovu_abi::refc_obj   handle over plug-in interfaces; counts only through
//                        the interface's own add_ref/release, so the
//                        deliverable that made the object also frees it.
//   tovu::refc           shared heap record {count, value}; never empty.
//   tovu::object         handle whose count lives in this deliverable's
//                        registry, keyed by address range: any pointer into a
//                        registered object turns back into a handle sharing
//                        that object's count.
//   tovu::refc_voidp     type-erased counted pointer carrying its own add and
//                        release functions.
//   tovu::object_counter counts live instances of a class in a global.
//
// Counts are 32-bit and change by atomic addition with a full barrier, except
// the registry's counts, which are plain integers under its one lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tovu_abi.h"

namespace tovu {

// ---------------------------------------------------------------------------
// Intrusive counts

struct reference_counted {
    std::atomic<int32_t> m_count{0};

    reference_counted() noexcept = default;
    // A copied object starts with its own count of 0.
    reference_counted(const reference_counted&) noexcept {}
    reference_counted& operator=(const reference_counted&) noexcept { return *this; }

    // Returns the count after the change.
    int32_t add(int32_t delta) noexcept {
        return m_count.fetch_add(delta, std::memory_order_seq_cst) + delta;
    }
    int32_t count() const noexcept { return m_count.load(std::memory_order_seq_cst); }
};

// Base of objects held by tovu::refc_obj. Interfaces meant to be combined in
// one implementation derive from it virtually; a handle always counts through
// this part, wherever it lies in the object.
class refc_obj_class {
public:
    refc_obj_class() noexcept = default;
    refc_obj_class(const refc_obj_class&) noexcept = default;
    refc_obj_class& operator=(const refc_obj_class&) noexcept = default;
    virtual ~refc_obj_class();
    // Asked when the count reaches 0; true means the object ends its own
    // life and the handle does not delete it.
    virtual bool handles_own_release();

    reference_counted m_refc;
};

struct refc_obj_default_destroy {
    static void destroy(refc_obj_class* object);
};

template <class T, class D = refc_obj_default_destroy>
class refc_obj {
public:
    // Holds one extra reference while a member called through -> runs, so
    // the object outlives the call even if another thread drops the last
    // handle meanwhile.
    class safe_call {
    public:
        explicit safe_call(T* p) : m_ptr(p) { add(p); }
        safe_call(const safe_call&) = delete;
        safe_call& operator=(const safe_call&) = delete;
        ~safe_call() { drop(m_ptr); }
        T* operator->() const noexcept { return m_ptr; }

    private:
        T* m_ptr;
    };

    refc_obj() noexcept = default;
    refc_obj(T* p) : m_ptr(p) {
        if (p) add(p);
    }
    refc_obj(const refc_obj& other) : m_ptr(other.m_ptr) {
        if (m_ptr) add(m_ptr);
    }
    refc_obj(refc_obj&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    refc_obj(const refc_obj<U, D>& other) : refc_obj(other.bool_test() ? other.get() : nullptr) {}
    ~refc_obj() {
        try {
            reset();
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }

    refc_obj& operator=(const refc_obj& other) {
        init_copy(other.m_ptr);
        return *this;
    }
    refc_obj& operator=(refc_obj&& other) noexcept {
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) drop(old);
        }
        return *this;
    }
    refc_obj& operator=(T* p) {
        init_copy(p);
        return *this;
    }

    // Adds before it releases, so giving a handle its own object keeps the
    // object alive.
    void init_copy(T* p) {
        if (p) add(p);
        reset();
        m_ptr = p;
    }
    void reset() {
        if (T* p = m_ptr) {
            m_ptr = nullptr;
            drop(p);
        }
    }

    T* get() const {
        if (!m_ptr) throw exception::function("get");
        return m_ptr;
    }
    safe_call operator->() const { return safe_call(get()); }
    T& operator*() const { return *get(); }
    bool bool_test() const noexcept { return m_ptr != nullptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }

    // The add and release functions of a tovu::refc_voidp holding a T.
    static void inc_voidp(void* p) { add(static_cast<T*>(p)); }
    static void dec_voidp(void** pp) {
        T* p = static_cast<T*>(*pp);
        *pp = nullptr;
        if (p) drop(p);
    }

private:
    static void add(T* p) noexcept { static_cast<refc_obj_class*>(p)->m_refc.add(1); }
    static void drop(T* p) {
        refc_obj_class* base = p;
        if (base->m_refc.add(-1) == 0) D::destroy(base);
    }

    T* m_ptr = nullptr;
};

// ---------------------------------------------------------------------------
// Shared heap record

template <class T>
class refc {
    struct record {
        template <class... A>
        explicit record(A&&... args) : value(std::forward<A>(args)...) {}
        std::atomic<int32_t> count{1};
        T value;
    };

public:
    refc() : m_rec(new record()) {}
    explicit refc(T value) : m_rec(new record(std::move(value))) {}
    refc(const refc& other) noexcept : m_rec(other.m_rec) { m_rec->count.fetch_add(1); }
    // Takes other's reference without counting: other is left without a
    // record, and may then only be destroyed or assigned to.
    struct take_t {};
    refc(refc& other, take_t) noexcept : m_rec(other.m_rec) { other.m_rec = nullptr; }
    // Takes the other's record before dropping its own, so a record reached
    // only through this handle's own value stays valid meanwhile.
    refc& operator=(const refc& other) {
        if (other.m_rec != m_rec) {
            record* old = m_rec;
            other.m_rec->count.fetch_add(1);
            m_rec = other.m_rec;
            drop(old);
        }
        return *this;
    }
    ~refc() { drop(m_rec); }

    T& operator*() const noexcept { return m_rec->value; }
    T* operator->() const noexcept { return &m_rec->value; }
    T& get() const noexcept { return m_rec->value; }
    int32_t use_count() const noexcept { return m_rec->count.load(); }

    void swap(refc& other) noexcept { std::swap(m_rec, other.m_rec); }

    // Another handle on a record no other thread can reach yet, counted
    // without a locked instruction: whatever later hands the record to
    // another thread orders the count before that thread's first use.
    refc share_unpublished() const noexcept {
        m_rec->count.store(m_rec->count.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
        return refc(m_rec, adopt_t());
    }

    // A record placed at the start of a block from ::operator new, so that
    // something living in the rest of the block shares its allocation; the
    // last handle frees the whole block.
    static constexpr size_t record_size = sizeof(record);
    static refc make_in(void* block) { return refc(new (block) record(), adopt_t()); }
    // Gives up this handle's reference without dropping it, leaving the
    // handle without a record; adopt_in(block) takes that reference back.
    void release_unowned() noexcept { m_rec = nullptr; }
    static refc adopt_in(void* block) noexcept {
        return refc(static_cast<record*>(block), adopt_t());
    }

private:
    struct adopt_t {};
    refc(record* r, adopt_t) noexcept : m_rec(r) {}

    // The last handle needs no locked instruction: no other handle is left
    // to make a copy meanwhile. The free is unsized, as a record may head a
    // larger block (make_in).
    static void drop(record* r) {
        static_assert(alignof(record) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                      "a record is freed by the unaligned ::operator delete");
        if (r && (r->count.load(std::memory_order_acquire) == 1 || r->count.fetch_sub(1) == 1)) {
            r->~record();
            ::operator delete(r);
        }
    }

    record* m_rec;
};

// ---------------------------------------------------------------------------
// Type-erased counted pointer

// Three words; empty when pointer is null. release_fn is called with the
// record's own address (that of pointer), drops the reference and clears it.
struct refc_voidp_raw {
    void* pointer = nullptr;
    void (*add_fn)(void*) = nullptr;
    void (*release_fn)(void**) = nullptr;

    void reset() {
        if (pointer) {
            release_fn(&pointer);
            pointer = nullptr;
        }
    }
    void swap(refc_voidp_raw& other) noexcept {
        std::swap(pointer, other.pointer);
        std::swap(add_fn, other.add_fn);
        std::swap(release_fn, other.release_fn);
    }
};

static_assert(sizeof(refc_voidp_raw) == 3 * sizeof(void*), "three words");

class refc_voidp : public refc_voidp_raw {
public:
    refc_voidp() noexcept = default;
    // Takes a new reference on p.
    refc_voidp(void* p, void (*add)(void*), void (*release)(void**)) {
        add_fn = add;
        release_fn = release;
        if (p) {
            add(p);
            pointer = p;
        }
    }
    refc_voidp(const refc_voidp& other) : refc_voidp_raw(other) {
        if (pointer) add_fn(pointer);
    }
    refc_voidp& operator=(const refc_voidp& other) {
        refc_voidp copy(other);
        swap(copy);
        return *this;
    }
    ~refc_voidp() {
        if (pointer) {
            try {
                release_fn(&pointer);
            } catch (...) {
                // A release that throws leaves the handle empty all the same.
            }
        }
    }

    // Releases its own content, then takes raw's reference; raw is emptied.
    void adopt(refc_voidp_raw& raw) {
        reset();
        pointer = raw.pointer;
        add_fn = raw.add_fn;
        release_fn = raw.release_fn;
        raw.pointer = nullptr;
    }
    // Hands its reference to raw, which must be empty; this one is emptied.
    void move_into(refc_voidp_raw& raw) noexcept {
        raw.pointer = pointer;
        raw.add_fn = add_fn;
        raw.release_fn = release_fn;
        pointer = nullptr;
    }
};

// ---------------------------------------------------------------------------
// Live-instance counters

// A member that counts the live instances of its class in *Counter.
template <int32_t* Counter>
class object_counter {
public:
    object_counter() noexcept { __atomic_add_fetch(Counter, 1, __ATOMIC_SEQ_CST); }
    object_counter(const object_counter&) noexcept : object_counter() {}
    object_counter& operator=(const object_counter&) noexcept { return *this; }
    ~object_counter() { __atomic_sub_fetch(Counter, 1, __ATOMIC_SEQ_CST); }
};

// Reads a live counter atomically.
inline int32_t counter_value(const int32_t* counter) noexcept {
    return __atomic_load_n(counter, __ATOMIC_SEQ_CST);
}

// Seam to the plug-in host, which lists registered counters. Until a
// registrar is set, registrations are kept and handed over when it is.
using counter_registrar = void (*)(const char* name, int32_t* counter);
void set_counter_registrar(counter_registrar registrar);
void register_counter(const char* name, int32_t* counter);

// ---------------------------------------------------------------------------
// The object registry

// Ends the life of the object it was made for.
class i_deleter {
public:
    virtual void delete_object() = 0;
    virtual ~i_deleter();
};

// Creates this deliverable's registry; the framework start-up calls it once
// before any tovu::object is made.
void init_object();
// Whether the registry exists yet (start-up's order test).
bool object_registry_ready();

// The registry's lock (recursive). tovu::object::AddRef expects it held.
class object_registry_lock {
public:
    object_registry_lock();
    ~object_registry_lock();
    object_registry_lock(const object_registry_lock&) = delete;
    object_registry_lock& operator=(const object_registry_lock&) = delete;
};

namespace object_registry {
// Registers [p, p + length) and returns the count cell the new handle uses,
// already counting it. deleter is owned by the registry from here on; when it
// is null and one is needed, make_deleter(p) provides it.
uint32_t* attach(void* p, uint32_t length, i_deleter* deleter,
                 i_deleter* (*make_deleter)(void* p));
// Drops one count; the last one removes the entry, clears p and cell, and
// runs the deleter outside the lock.
void release(void*& p, uint32_t*& cell);
}  // namespace object_registry

template <class T>
class object;

// Holds one registry reference for the length of a member call.
template <class T>
class access_object {
public:
    access_object(T* p, uint32_t* cell) : pointer(p), count_cell(cell) {
        if (count_cell) {
            object_registry_lock lock;
            ++*count_cell;
        }
    }
    access_object(const access_object&) = delete;
    access_object& operator=(const access_object&) = delete;
    ~access_object() {
        if (count_cell) {
            try {
                void* p = pointer;
                object_registry::release(p, count_cell);
            } catch (...) {
                // A release that throws leaves the handle empty all the same.
            }
        }
    }
    T* operator->() const noexcept { return pointer; }

private:
    T* pointer;
    uint32_t* count_cell;
};

template <class T>
class object {
public:
    // Ends a registered T's life through its own destructor.
    class t_deleter : public i_deleter {
    public:
        explicit t_deleter(T* p) noexcept : m_ptr(p) {}
        void delete_object() override {
            if (T* p = m_ptr) {
                m_ptr = nullptr;
                delete p;
            }
        }

    private:
        T* m_ptr;
    };

    object() noexcept = default;
    // Registers p (see the registry's merge rules): a handle made from a
    // pointer into a registered object shares that object's count.
    object(T* p, i_deleter* deleter = nullptr) {
        if (!p) {
            delete deleter;
            return;
        }
        count_cell = object_registry::attach(const_cast<void*>(static_cast<const void*>(p)),
                                             static_cast<uint32_t>(sizeof(T)), deleter,
                                             &make_deleter);
        pointer = p;
    }
    // Copying an empty handle gives an empty handle.
    object(const object& other) {
        object_registry_lock lock;
        pointer = other.pointer;
        count_cell = other.count_cell;
        if (pointer) AddRef();
    }
    object(object&& other) noexcept : pointer(other.pointer), count_cell(other.count_cell) {
        other.pointer = nullptr;
        other.count_cell = nullptr;
    }
    object& operator=(const object& other) {
        if (this != &other) {
            object copy(other);
            swap(copy);
        }
        return *this;
    }
    object& operator=(object&& other) noexcept {
        if (this != &other) {
            object moved(std::move(other));
            swap(moved);
        }
        return *this;
    }
    virtual ~object() {
        if (pointer) {
            try {
                Release(pointer, count_cell);
            } catch (...) {
                // Nothing leaves a destructor.
            }
        }
    }

    // The caller holds the registry lock.
    uint32_t AddRef() {
        if (!pointer) throw exception::function("AddRef");
        return ++*count_cell;
    }
    static void Release(T*& p, uint32_t*& cell) {
        void* vp = p ? const_cast<void*>(static_cast<const void*>(p)) : nullptr;
        object_registry::release(vp, cell);
        if (!vp) p = nullptr;
    }

    T* get() const {
        if (!pointer) throw exception::function("get");
        return pointer;
    }
    access_object<T> operator->() const { return access_object<T>(get(), count_cell); }
    T& operator*() const { return *get(); }
    bool bool_test() const noexcept { return pointer != nullptr; }
    explicit operator bool() const noexcept { return pointer != nullptr; }

    void swap(object& other) noexcept {
        std::swap(pointer, other.pointer);
        std::swap(count_cell, other.count_cell);
    }

private:
    static i_deleter* make_deleter(void* p) { return new t_deleter(static_cast<T*>(p)); }

    T* pointer = nullptr;
    uint32_t* count_cell = nullptr;
};

}  // namespace tovu

namespace tovu_abi {

// Handle over an interface deriving tovu_abi::refc_obj_class. get() on an
// empty handle throws the integer 1, so no framework type crosses the ABI.
template <class T>
class refc_obj {
public:
    // A reference for the length of a call made through ->.
    class safe_call {
    public:
        explicit safe_call(T* p) : m_ptr(p) { m_ptr->add_ref(); }
        safe_call(const safe_call&) = delete;
        safe_call& operator=(const safe_call&) = delete;
        ~safe_call() {
            try {
                m_ptr->release();
            } catch (...) {
                // A release that throws leaves the handle empty all the same.
            }
        }
        T* operator->() const noexcept { return m_ptr; }

    private:
        T* m_ptr;
    };

    refc_obj() noexcept = default;
    refc_obj(T* p) : m_ptr(p) {
        if (p) p->add_ref();
    }
    refc_obj(const refc_obj& other) : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->add_ref();
    }
    refc_obj(refc_obj&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    ~refc_obj() {
        try {
            reset();
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }

    refc_obj& operator=(const refc_obj& other) {
        init_copy(other.m_ptr);
        return *this;
    }
    refc_obj& operator=(refc_obj&& other) noexcept {
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) old->release();
        }
        return *this;
    }
    refc_obj& operator=(T* p) {
        init_copy(p);
        return *this;
    }

    void init_copy(T* p) {
        if (p) p->add_ref();
        reset();
        m_ptr = p;
    }
    // Clears the handle first, then releases.
    void reset() {
        if (T* p = m_ptr) {
            m_ptr = nullptr;
            p->release();
        }
    }

    T* get() const {
        if (!m_ptr) throw 1;
        return m_ptr;
    }
    safe_call operator->() const { return safe_call(get()); }
    bool bool_test() const noexcept { return m_ptr != nullptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }

private:
    T* m_ptr = nullptr;
};

}  // namespace tovu_abi
