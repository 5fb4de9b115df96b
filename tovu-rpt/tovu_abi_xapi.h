// ABI-neutral views of values that cross between the application and its
// plug-ins.
//
// A view is two machine words passed by value: a pointer to a constant
// operations table of the side that owns the value, then a pointer to that
// side's object. The receiver only calls the table's operations with the
// object as first argument and copies what it needs before the call returns;
// no container or framework object of one deliverable is ever touched by
// another. Each table starts with a 32-bit version word (0, except 2 for the
// future table) and keeps one of two layouts:
//   packed   first operation at byte 4, the next every 8 bytes
//   aligned  first operation at byte 8
// The layouts are fixed by the static_asserts below; this header holds
// nothing else a foreign deliverable must link against. The helpers declared
// here (view constructors over local values, make, copy_into ...) are
// compiled into each deliverable's own framework copy.
//
// Buffers cross as one word, the raw body of a netbuf, which every
// deliverable can share because the whole process runs one netbuf
// implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class netbuf;

namespace vorqjson {
class element;
}

namespace plugin_abi {
// Where a settings value comes from (-1 DefaultValue ... 8 FeaturesSession);
// the enumerators belong to the settings interface.
enum settings_origin : int32_t;
}  // namespace plugin_abi

#define TOVU_XAPI_PACKED __attribute__((packed))

// A waiter's record on a future: its context, the function called with the
// value and the one called with the error text. A future keeps at most one
// copy of a record; records are ordered by their three words as unsigned
// 64-bit values.
struct TOVU_XAPI_PACKED xapi_fut_notify {
    void* owner;
    void (*value)(void* owner);
    void (*exception)(void* owner, const char* text);
};

static_assert(sizeof(xapi_fut_notify) == 24, "notification record layout");
static_assert(offsetof(xapi_fut_notify, value) == 8, "notification record layout");
static_assert(offsetof(xapi_fut_notify, exception) == 16, "notification record layout");

inline bool operator<(const xapi_fut_notify& a, const xapi_fut_notify& b) noexcept {
    const uint64_t x[3] = {reinterpret_cast<uintptr_t>(a.owner),
                           reinterpret_cast<uintptr_t>(a.value),
                           reinterpret_cast<uintptr_t>(a.exception)};
    const uint64_t y[3] = {reinterpret_cast<uintptr_t>(b.owner),
                           reinterpret_cast<uintptr_t>(b.value),
                           reinterpret_cast<uintptr_t>(b.exception)};
    for (int i = 0; i < 3; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i];
    }
    return false;
}
inline bool operator==(const xapi_fut_notify& a, const xapi_fut_notify& b) noexcept {
    return !(a < b) && !(b < a);
}

template <class T>
struct xapi_in;
template <class T>
struct xapi_out;
template <class T>
struct xapi_fut;

// ---------------------------------------------------------------------------
// Buffers: one word, the raw netbuf body (netbuf::get_ptr).

template <>
struct xapi_in<netbuf> {
    void* body = nullptr;

    xapi_in() = default;
    explicit xapi_in(void* raw) : body(raw) {}
    explicit xapi_in(const netbuf& nb);
    // A netbuf sharing the viewed buffer's memory (empty for a null view).
    void copy_to(netbuf& target) const;
};

template <>
struct xapi_out<netbuf> {
    void* body = nullptr;

    xapi_out() = default;
    explicit xapi_out(void* raw) : body(raw) {}
    explicit xapi_out(netbuf& target);
    // Makes the target buffer share the memory of the raw body.
    static void set_(void* target_body, void* raw);
    void set(const xapi_in<netbuf>& value) const { set_(body, value.body); }
};

static_assert(sizeof(xapi_in<netbuf>) == 8 && sizeof(xapi_out<netbuf>) == 8, "one word");

// ---------------------------------------------------------------------------
// Strings (packed)

template <>
struct xapi_in<std::string> {
    struct TOVU_XAPI_PACKED table {
        int32_t version;
        const char* (*c_str_)(void* object);
        size_t (*size_)(void* object);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_in() = default;
    xapi_in(const table* t, void* o) : ops(t), object(o) {}
    // Inline: made once per watcher on every state change.
    explicit xapi_in(const std::string& s) : ops(&local_table), object(const_cast<std::string*>(&s)) {}

    bool is_null() const { return !ops || !object; }
    // A string of this library's own is read in place: watchers read the
    // path of every change this way, a call through the table each time.
    const char* c_str_() const {
        if (const std::string* s = local())
            return s->c_str();
        return is_null() ? "" : ops->c_str_(object);
    }
    size_t size_() const {
        if (const std::string* s = local())
            return s->size();
        return is_null() ? 0 : ops->size_(object);
    }
    std::string str() const;
    // The viewed string itself when it is one of this library's, else null.
    const std::string* local() const {
        return ops == &local_table ? static_cast<const std::string*>(object) : nullptr;
    }
    // memcmp over the shorter length; on a tie the shorter orders first.
    int cmp(const char* bytes, size_t length) const;

    static const table local_table;
};

template <>
struct xapi_out<std::string> {
    struct TOVU_XAPI_PACKED table {
        int32_t version;
        void (*assign_)(void* object, const char* bytes, size_t length);
        void (*append_)(void* object, const char* bytes, size_t length);
        void (*clear_)(void* object);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_out() = default;
    xapi_out(const table* t, void* o) : ops(t), object(o) {}
    explicit xapi_out(std::string& target);

    bool is_null() const { return !ops || !object; }
    void assign_(const char* bytes, size_t length) const {
        if (!is_null()) ops->assign_(object, bytes, length);
    }
    void append_(const char* bytes, size_t length) const {
        if (!is_null()) ops->append_(object, bytes, length);
    }
    void clear_() const {
        if (!is_null()) ops->clear_(object);
    }
    xapi_out& operator=(const std::string& s) {
        assign_(s.data(), s.size());
        return *this;
    }

    static const table local_table;
};

// ---------------------------------------------------------------------------
// Maps of strings (packed)

template <>
struct xapi_in<std::map<std::string, std::string>> {
    typedef void (*insert_fn)(void* user, xapi_in<std::string> key, xapi_in<std::string> value);

    struct TOVU_XAPI_PACKED table {
        int32_t version;
        bool (*has_)(void* object, xapi_in<std::string> key);
        bool (*get_)(void* object, xapi_in<std::string> key, xapi_out<std::string> value);
        size_t (*size_)(void* object);
        void (*insert_all_)(void* object, insert_fn callback, void* user);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_in() = default;
    xapi_in(const table* t, void* o) : ops(t), object(o) {}
    explicit xapi_in(const std::map<std::string, std::string>& m);

    bool is_null() const { return !ops || !object; }
    bool has_(xapi_in<std::string> key) const { return !is_null() && ops->has_(object, key); }
    bool get_(xapi_in<std::string> key, xapi_out<std::string> value) const {
        return !is_null() && ops->get_(object, key, value);
    }
    size_t size_() const { return is_null() ? 0 : ops->size_(object); }
    void insert_all_(insert_fn callback, void* user) const {
        if (!is_null()) ops->insert_all_(object, callback, user);
    }
    // The insert_all_ callback that copies into the std::map<std::string,
    // std::string> given as user, replacing an earlier value of the key.
    static void insert_(void* user, xapi_in<std::string> key, xapi_in<std::string> value);
    // Replaces target by a copy of the viewed map.
    void copy_to(std::map<std::string, std::string>& target) const;

    static const table local_table;
};

template <>
struct xapi_out<std::map<std::string, std::string>> {
    struct TOVU_XAPI_PACKED table {
        int32_t version;
        void (*clear_)(void* object);
        void (*insert_)(void* object, xapi_in<std::string> key, xapi_in<std::string> value);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_out() = default;
    xapi_out(const table* t, void* o) : ops(t), object(o) {}
    explicit xapi_out(std::map<std::string, std::string>& target);

    bool is_null() const { return !ops || !object; }
    // Clears the target, then inserts every pair in key order.
    xapi_out& operator=(const std::map<std::string, std::string>& m);

    static const table local_table;
};

// ---------------------------------------------------------------------------
// Elements

template <>
struct xapi_in<std::vector<vorqjson::element>>;
template <>
struct xapi_in<std::map<std::string, vorqjson::element>>;

// Read view of a JSON element (aligned). Kinds: 0 null, 1 string, 2 array,
// 3 object, 4 integer, 5 raw JavaScript text, 6 binary, 7 raw JavaScript in a
// buffer; -1 for a null view. A get operation for another kind returns an
// empty result (null pointer, a view without object, 0).
template <>
struct xapi_in<vorqjson::element> {
    struct table {
        int32_t version;
        int32_t (*type_)(void* object);
        xapi_in<netbuf> (*get_nb_)(void* object);
        xapi_in<netbuf> (*get_nb_raw_)(void* object);
        xapi_in<std::string> (*get_str_)(void* object);
        xapi_in<std::string> (*get_str_raw_)(void* object);
        xapi_in<std::vector<vorqjson::element>> (*get_array_)(void* object);
        xapi_in<std::map<std::string, vorqjson::element>> (*get_obj_)(void* object);
        int64_t (*get_num_)(void* object);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_in() = default;
    xapi_in(const table* t, void* o) : ops(t), object(o) {}
    explicit xapi_in(const vorqjson::element& e);

    bool is_null() const { return !ops || !object; }
    int32_t type_() const { return is_null() ? -1 : ops->type_(object); }
    xapi_in<netbuf> get_nb_() const;
    xapi_in<netbuf> get_nb_raw_() const;
    xapi_in<std::string> get_str_() const;
    xapi_in<std::string> get_str_raw_() const;
    xapi_in<std::vector<vorqjson::element>> get_array_() const;
    xapi_in<std::map<std::string, vorqjson::element>> get_obj_() const;
    int64_t get_num_() const { return is_null() ? 0 : ops->get_num_(object); }

    // Builds a local element from the view by its kind; buffers share the
    // viewed memory. Any other kind (a null view included) throws "make".
    void make(vorqjson::element& target) const;

    static const table local_table;
};

template <>
struct xapi_in<std::vector<vorqjson::element>> {
    struct TOVU_XAPI_PACKED table {
        int32_t version;
        xapi_in<vorqjson::element> (*get_)(void* object, size_t index);
        size_t (*size_)(void* object);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_in() = default;
    xapi_in(const table* t, void* o) : ops(t), object(o) {}
    explicit xapi_in(const std::vector<vorqjson::element>& v);

    bool is_null() const { return !ops || !object; }
    size_t size_() const { return is_null() ? 0 : ops->size_(object); }
    // The caller keeps index below size_().
    xapi_in<vorqjson::element> get_(size_t index) const {
        return is_null() ? xapi_in<vorqjson::element>() : ops->get_(object, index);
    }
    // Resizes target to the view's size and builds each element.
    void make(std::vector<vorqjson::element>& target) const;

    static const table local_table;
};

template <>
struct xapi_out<vorqjson::element>;

template <>
struct xapi_in<std::map<std::string, vorqjson::element>> {
    typedef void (*insert_fn)(void* user, xapi_in<std::string> key,
                              xapi_in<vorqjson::element> value);

    struct TOVU_XAPI_PACKED table {
        int32_t version;
        bool (*has_)(void* object, xapi_in<std::string> key);
        bool (*get_)(void* object, xapi_in<std::string> key, xapi_out<vorqjson::element> value);
        size_t (*size_)(void* object);
        void (*insert_all_)(void* object, insert_fn callback, void* user);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_in() = default;
    xapi_in(const table* t, void* o) : ops(t), object(o) {}
    explicit xapi_in(const std::map<std::string, vorqjson::element>& m);

    bool is_null() const { return !ops || !object; }
    bool has_(xapi_in<std::string> key) const { return !is_null() && ops->has_(object, key); }
    bool get_(xapi_in<std::string> key, xapi_out<vorqjson::element> value) const;
    size_t size_() const { return is_null() ? 0 : ops->size_(object); }
    void insert_all_(insert_fn callback, void* user) const {
        if (!is_null()) ops->insert_all_(object, callback, user);
    }
    // The insert_all_ callback that builds the value into the
    // std::map<std::string, vorqjson::element> given as user.
    static void insert_(void* user, xapi_in<std::string> key, xapi_in<vorqjson::element> value);

    static const table local_table;
};

// Write view of a JSON element (aligned): set_ builds the target element from
// the given read view.
template <>
struct xapi_out<vorqjson::element> {
    struct table {
        int32_t version;
        void (*set_)(void* object, xapi_in<vorqjson::element> value);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_out() = default;
    xapi_out(const table* t, void* o) : ops(t), object(o) {}
    explicit xapi_out(vorqjson::element& target);

    bool is_null() const { return !ops || !object; }
    void set_(xapi_in<vorqjson::element> value) const {
        if (!is_null()) ops->set_(object, value);
    }
    // Hands a local element out through a read view of it.
    void set(const vorqjson::element& value) const;

    static const table local_table;
};

inline bool xapi_in<std::map<std::string, vorqjson::element>>::get_(
    xapi_in<std::string> key, xapi_out<vorqjson::element> value) const {
    return !is_null() && ops->get_(object, key, value);
}

inline xapi_in<netbuf> xapi_in<vorqjson::element>::get_nb_() const {
    return is_null() ? xapi_in<netbuf>() : ops->get_nb_(object);
}
inline xapi_in<netbuf> xapi_in<vorqjson::element>::get_nb_raw_() const {
    return is_null() ? xapi_in<netbuf>() : ops->get_nb_raw_(object);
}
inline xapi_in<std::string> xapi_in<vorqjson::element>::get_str_() const {
    return is_null() ? xapi_in<std::string>() : ops->get_str_(object);
}
inline xapi_in<std::string> xapi_in<vorqjson::element>::get_str_raw_() const {
    return is_null() ? xapi_in<std::string>() : ops->get_str_raw_(object);
}
inline xapi_in<std::vector<vorqjson::element>> xapi_in<vorqjson::element>::get_array_() const {
    return is_null() ? xapi_in<std::vector<vorqjson::element>>() : ops->get_array_(object);
}
inline xapi_in<std::map<std::string, vorqjson::element>> xapi_in<vorqjson::element>::get_obj_()
    const {
    return is_null() ? xapi_in<std::map<std::string, vorqjson::element>>() : ops->get_obj_(object);
}

// ---------------------------------------------------------------------------
// Small values (aligned)

template <>
struct xapi_out<bool> {
    struct table {
        int32_t version;
        void (*set_)(void* object, bool value);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_out() = default;
    xapi_out(const table* t, void* o) : ops(t), object(o) {}
    explicit xapi_out(bool& target);

    bool is_null() const { return !ops || !object; }
    void set_(bool value) const {
        if (!is_null()) ops->set_(object, value);
    }

    static const table local_table;
};

template <>
struct xapi_in<plugin_abi::settings_origin> {
    struct table {
        int32_t version;
        plugin_abi::settings_origin (*get_)(void* object);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_in() = default;
    xapi_in(const table* t, void* o) : ops(t), object(o) {}
    explicit xapi_in(const plugin_abi::settings_origin& value);

    bool is_null() const { return !ops || !object; }
    // DefaultValue (-1) for a null view.
    plugin_abi::settings_origin get_() const {
        return is_null() ? static_cast<plugin_abi::settings_origin>(-1) : ops->get_(object);
    }

    static const table local_table;
};

template <>
struct xapi_out<plugin_abi::settings_origin> {
    struct table {
        int32_t version;
        void (*set_)(void* object, plugin_abi::settings_origin value);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_out() = default;
    xapi_out(const table* t, void* o) : ops(t), object(o) {}
    explicit xapi_out(plugin_abi::settings_origin& target);

    bool is_null() const { return !ops || !object; }
    void set_(plugin_abi::settings_origin value) const {
        if (!is_null()) ops->set_(object, value);
    }

    static const table local_table;
};

// ---------------------------------------------------------------------------
// Futures of elements (packed, version 2)

// The object of a framework future's view is a heap handle on the future's
// shared state: xapi_copy makes another, xapi_del frees one. Someone who
// answers later keeps a copy and completes the future through it. No
// operation throws.
template <>
struct xapi_fut<vorqjson::element> {
    struct TOVU_XAPI_PACKED table {
        int32_t version;
        // 0: a second handle on the same future (null on failure).
        void* (*xapi_copy)(void* object);
        // 1: drops a handle (null ignored).
        void (*xapi_del)(void* object);
        // 2: resolves the future with an element built from the view.
        void (*xapi_set)(void* object, xapi_in<vorqjson::element> value);
        // 3: fails the future with the text.
        void (*xapi_set_exception)(void* object, const char* text);
        // 4 (deprecated): hands the value to out and returns null, or returns
        // an empty text when there is no value.
        const char* (*xapi_get_deprecated)(void* object, xapi_out<vorqjson::element> out);
        // 5 (deprecated): waits without limit, then as 4.
        const char* (*xapi_sync_deprecated)(void* object, xapi_out<vorqjson::element> out);
        // 6 (deprecated): registers a record; counter(user) is called when
        // it was added.
        void (*xapi_add_notify_deprecated)(void* object, const xapi_fut_notify* record,
                                           void (*counter)(void* user), void* user);
        // 7: 1 when the record was removed, else 0.
        int (*xapi_remove_notify)(void* object, const xapi_fut_notify* record);
        // 8: completes target with this future's value or error text.
        void (*xapi_copy_into)(void* object, xapi_fut<vorqjson::element> target);
        // 9: as 6; sets failed to true when the future had already failed.
        void (*xapi_add_notify)(void* object, const xapi_fut_notify* record,
                                void (*counter)(void* user), void* user, xapi_out<bool> failed);
        // 10: the error text of a failed future, else null.
        const char* (*xapi_try_exception)(void* object);
    };

    const table* ops = nullptr;
    void* object = nullptr;

    xapi_fut() = default;
    xapi_fut(const table* t, void* o) : ops(t), object(o) {}

    bool is_null() const { return !ops || !object; }
    // Makes target take this future's outcome: from a table of version 1 or
    // later through a copy of target and slot 8 (never blocks); from an older
    // one by reading the value through slot 4 and setting target through
    // slot 3 or slot 2.
    void copy_into(const xapi_fut& target) const;
};

// Layouts. Packed tables: operation k at byte 4 + 8 k; aligned ones at 8 + 8 k.
namespace tovu_xapi_layout {
typedef xapi_in<std::map<std::string, std::string>>::table xapi_string_map_in_table;
typedef xapi_out<std::map<std::string, std::string>>::table xapi_string_map_out_table;
typedef xapi_in<std::map<std::string, vorqjson::element>>::table xapi_element_map_in_table;
#define TOVU_XAPI_AT(T, field, offset) \
    static_assert(offsetof(T, field) == (offset), #T " layout: " #field)

TOVU_XAPI_AT(xapi_in<std::string>::table, c_str_, 4);
TOVU_XAPI_AT(xapi_in<std::string>::table, size_, 12);
static_assert(sizeof(xapi_in<std::string>::table) == 20, "string view table");

TOVU_XAPI_AT(xapi_out<std::string>::table, assign_, 4);
TOVU_XAPI_AT(xapi_out<std::string>::table, append_, 12);
TOVU_XAPI_AT(xapi_out<std::string>::table, clear_, 20);
static_assert(sizeof(xapi_out<std::string>::table) == 28, "string out table");

TOVU_XAPI_AT(xapi_string_map_in_table, has_, 4);
TOVU_XAPI_AT(xapi_string_map_in_table, get_, 12);
TOVU_XAPI_AT(xapi_string_map_in_table, size_, 20);
TOVU_XAPI_AT(xapi_string_map_in_table, insert_all_, 28);
static_assert(sizeof(xapi_string_map_in_table) == 36, "map table");

TOVU_XAPI_AT(xapi_string_map_out_table, clear_, 4);
TOVU_XAPI_AT(xapi_string_map_out_table, insert_, 12);
static_assert(sizeof(xapi_string_map_out_table) == 20, "map out table");

TOVU_XAPI_AT(xapi_element_map_in_table, has_, 4);
TOVU_XAPI_AT(xapi_element_map_in_table, get_, 12);
TOVU_XAPI_AT(xapi_element_map_in_table, size_, 20);
TOVU_XAPI_AT(xapi_element_map_in_table, insert_all_, 28);
static_assert(sizeof(xapi_element_map_in_table) == 36, "element map table");

TOVU_XAPI_AT(xapi_in<std::vector<vorqjson::element>>::table, get_, 4);
TOVU_XAPI_AT(xapi_in<std::vector<vorqjson::element>>::table, size_, 12);
static_assert(sizeof(xapi_in<std::vector<vorqjson::element>>::table) == 20, "vector table");

TOVU_XAPI_AT(xapi_in<vorqjson::element>::table, type_, 8);
TOVU_XAPI_AT(xapi_in<vorqjson::element>::table, get_nb_, 16);
TOVU_XAPI_AT(xapi_in<vorqjson::element>::table, get_nb_raw_, 24);
TOVU_XAPI_AT(xapi_in<vorqjson::element>::table, get_str_, 32);
TOVU_XAPI_AT(xapi_in<vorqjson::element>::table, get_str_raw_, 40);
TOVU_XAPI_AT(xapi_in<vorqjson::element>::table, get_array_, 48);
TOVU_XAPI_AT(xapi_in<vorqjson::element>::table, get_obj_, 56);
TOVU_XAPI_AT(xapi_in<vorqjson::element>::table, get_num_, 64);
static_assert(sizeof(xapi_in<vorqjson::element>::table) == 72, "element view table");

TOVU_XAPI_AT(xapi_out<vorqjson::element>::table, set_, 8);
TOVU_XAPI_AT(xapi_out<bool>::table, set_, 8);
TOVU_XAPI_AT(xapi_in<plugin_abi::settings_origin>::table, get_, 8);
TOVU_XAPI_AT(xapi_out<plugin_abi::settings_origin>::table, set_, 8);

TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, version, 0);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_copy, 4);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_del, 12);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_set, 20);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_set_exception, 28);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_get_deprecated, 36);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_sync_deprecated, 44);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_add_notify_deprecated, 52);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_remove_notify, 60);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_copy_into, 68);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_add_notify, 76);
TOVU_XAPI_AT(xapi_fut<vorqjson::element>::table, xapi_try_exception, 84);
static_assert(sizeof(xapi_fut<vorqjson::element>::table) == 92, "future table: 11 slots");

}  // namespace tovu_xapi_layout

#undef TOVU_XAPI_AT

// Every view is two words passed by value.
static_assert(sizeof(xapi_in<std::string>) == 16 && sizeof(xapi_out<std::string>) == 16,
              "two words");
static_assert(sizeof(xapi_in<vorqjson::element>) == 16 && sizeof(xapi_fut<vorqjson::element>) == 16,
              "two words");
