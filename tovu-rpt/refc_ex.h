// Counted objects that can also be referred to weakly.
//
//   tovu::refc_obj_class_ex   base of such objects: a count and a handle on
//                             the object's weak record
//   tovu::refc_obj_ex         strong handle (owns one count on the object)
//   tovu::refc_obj_ex_weak    weak handle (owns one count on the record only)
//
// The record's mutex orders the last release against weak locks:
// every change of the count from 1 to 0 and every increment made through a
// weak handle happen under it, and the back pointer is cleared together with
// the last decrement. A lock therefore either wins (and the object lives
// until its new strong handle goes) or yields nothing; it never revives an
// object whose count reached 0. Strong copies are a single atomic increment.
//
// T must derive from refc_obj_class_ex without a virtual base, so the
// record's back pointer converts to T with static_cast.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"

namespace tovu {

class refc_obj_class_ex;

// The weak record; held by its object and by every weak handle.
class refc_obj_class_weak_data : public refc_obj_class {
public:
    explicit refc_obj_class_weak_data(refc_obj_class_ex* object) noexcept : m_object(object) {}

    // Never taken twice by one thread and nothing is locked under it, so a
    // plain mutex does: it halves the cost of a weak lock.
    std::mutex m_mutex;
    // Non-null exactly while the object holds at least one reference.
    refc_obj_class_ex* m_object;
};

class refc_obj_class_ex {
public:
    refc_obj_class_ex();
    refc_obj_class_ex(const refc_obj_class_ex&) = delete;
    refc_obj_class_ex& operator=(const refc_obj_class_ex&) = delete;
    // Clears the back pointer once more (a weak lock made while a derived
    // destructor runs already yields nothing).
    virtual ~refc_obj_class_ex();
    // Asked at the last release; true means the object ends its own life.
    virtual bool handles_own_release();

    reference_counted m_refc;
    refc_obj<refc_obj_class_weak_data> m_weak;
};

struct refc_obj_ex_default_destroy {
    // Drops one reference; the last one clears the back pointer under the
    // record's mutex and disposes of the object after unlocking.
    static void release(refc_obj_class_ex* object) noexcept;
};

template <class T, class D = refc_obj_ex_default_destroy>
class refc_obj_ex {
public:
    refc_obj_ex() noexcept = default;
    refc_obj_ex(T* p) noexcept : m_ptr(p) {
        if (p) add(p);
    }
    refc_obj_ex(const refc_obj_ex& other) noexcept : m_ptr(other.m_ptr) {
        if (m_ptr) add(m_ptr);
    }
    refc_obj_ex(refc_obj_ex&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    refc_obj_ex(const refc_obj_ex<U, D>& other) noexcept : refc_obj_ex(other.get_or_null()) {}
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    refc_obj_ex(refc_obj_ex<U, D>&& other) noexcept : m_ptr(other.take()) {}
    ~refc_obj_ex() { reset(); }

    // Takes the new reference before releasing the old one.
    refc_obj_ex& operator=(const refc_obj_ex& other) noexcept {
        init_copy(other.m_ptr);
        return *this;
    }
    refc_obj_ex& operator=(refc_obj_ex&& other) noexcept {
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) D::release(old);
        }
        return *this;
    }
    void init_copy(T* p) noexcept {
        if (p) add(p);
        reset();
        m_ptr = p;
    }
    void reset() noexcept {
        if (T* p = m_ptr) {
            m_ptr = nullptr;
            D::release(p);
        }
    }

    T* get() const {
        if (!m_ptr) throw exception::function("get");
        return m_ptr;
    }
    T* get_or_null() const noexcept { return m_ptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    bool bool_test() const noexcept { return m_ptr != nullptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }

    // Hands the reference over; the handle is left empty.
    T* take() noexcept {
        T* p = m_ptr;
        m_ptr = nullptr;
        return p;
    }
    // Owns a reference that the caller already took.
    static refc_obj_ex adopt(T* p) noexcept {
        refc_obj_ex h;
        h.m_ptr = p;
        return h;
    }

private:
    static void add(T* p) noexcept { static_cast<refc_obj_class_ex*>(p)->m_refc.add(1); }

    T* m_ptr = nullptr;
};

template <class T>
class refc_obj_ex_weak {
public:
    refc_obj_ex_weak() noexcept = default;
    // From the object's own pointer: the caller keeps the object alive, so
    // its record handle is read without the mutex.
    explicit refc_obj_ex_weak(T* object) noexcept {
        if (object) m_record = static_cast<refc_obj_class_ex*>(object)->m_weak;
    }
    template <class U, class D, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    refc_obj_ex_weak(const refc_obj_ex<U, D>& strong) noexcept
        : refc_obj_ex_weak(static_cast<T*>(strong.get_or_null())) {}

    // A strong handle on the object, or an empty one once its count reached
    // 0. The handle's own record reference keeps the record valid here.
    refc_obj_ex<T> lock() const noexcept {
        refc_obj_class_weak_data* record = m_record.bool_test() ? m_record.get() : nullptr;
        if (!record) return refc_obj_ex<T>();
        T* object = nullptr;
        record->m_mutex.lock();
        if (refc_obj_class_ex* p = record->m_object) {
            p->m_refc.add(1);
            object = static_cast<T*>(p);
        }
        record->m_mutex.unlock();
        return refc_obj_ex<T>::adopt(object);
    }
    void reset() { m_record.reset(); }
    bool bool_test() const noexcept { return m_record.bool_test(); }
    // Whether both refer to the same object's record.
    bool same(const refc_obj_ex_weak& other) const noexcept {
        return m_record.bool_test() == other.m_record.bool_test() &&
               (!m_record.bool_test() || m_record.get() == other.m_record.get());
    }
    // Whether this refers to object (alive or not, it is compared by record).
    bool refers_to(const refc_obj_class_ex* object) const noexcept {
        return object && m_record.bool_test() && m_record.get() == object->m_weak.get();
    }

private:
    refc_obj<refc_obj_class_weak_data> m_record;
};

}  // namespace tovu
