// vorqjson::element: the system's one dynamic value.
//
// An element is a kind code and one owning pointer to a separately allocated
// value; a number sits in the pointer's place instead. The kind codes travel in the ABI-neutral views that carry elements
// between deliverables, so their numbers never change. There is no boolean
// and no fractional number: a boolean is the number 0 or 1.
//
// Paths address elements inside a tree: steps separated by ".", where a step
// is an object key or a bracketed array index: "[3]" (the fourth element),
// "[+3]" (insert before it), "[]" (the end) and "[+]" (insert at the front).
// "list[3].x" is the key "list", then index 3, then the key "x".
//
// Copying an element copies strings, arrays, objects and numbers deeply; the
// two buffer kinds copy as views of the same chunks. An element has no lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class netbuf;

namespace vorqjson {

class element;

typedef std::vector<element> array_type;
typedef std::map<std::string, element> object_type;

class element {
public:
    enum type_code : int32_t {
        type_null = 0,
        type_string = 1,
        type_array = 2,
        type_object = 3,
        type_number = 4,
        type_raw_javascript = 5,       // text written out verbatim
        type_binary = 6,               // netbuf of bytes
        type_raw_javascript_nb = 7,    // netbuf of text written out verbatim
    };

    element() noexcept = default;
    element(const element& other);
    // Leaves other null.
    element(element&& other) noexcept;
    element& operator=(const element& other);
    element& operator=(element&& other) noexcept;
    ~element();

    void swap(element& other) noexcept;

    int32_t type() const noexcept { return m_type; }
    bool is_null() const noexcept { return m_type == type_null; }

    // The value of the kind, for filling in place. An element of that kind
    // keeps its value; any other value is freed and replaced by an empty one.
    std::string* make_string();
    array_type* make_array();
    object_type* make_object();
    long long* make_number();
    std::string* make_raw_javascript();
    netbuf* make_netbuf();
    netbuf* make_raw_javascript_nb();

    // A binary element turns into a string with the same bytes first; then
    // the string, or null for every other kind (raw JavaScript included).
    std::string* as_string();

    // Read-only views of the held value; null when the kind does not hold it.
    // c_string serves kinds 1 and 5, c_netbuf kinds 6 and 7.
    const std::string* c_string() const noexcept;
    const array_type* c_array() const noexcept;
    const object_type* c_object() const noexcept;
    const long long* c_number() const noexcept;
    const netbuf* c_netbuf() const noexcept;

    // The element at path, created on the way; whatever stands in the way is
    // reshaped into the object or array the path needs. Throws "get",
    // changing nothing, for a path of more than 512 steps (the readers' depth
    // bound) or an index more than 65,536 past the end of its array.
    element& get(const std::string& path);
    element& operator[](const std::string& path) { return get(path); }
    // The element at path, or null; changes nothing.
    const element* c_get(const std::string& path) const;
    // Deletes the element at path (the empty path makes this element null).
    // Throws "invalid_path", changing nothing, for a path it cannot follow.
    void reset(const std::string& path = std::string());

    // Strings and binary values compare by their bytes; other kinds only
    // with their own kind. Throws "equal" when this element is raw JavaScript.
    bool equal(const element& other) const;

    // The bytes of a string or binary element at path (found true), else
    // def (found false); numbers are not turned into text. found may be null.
    std::string c_get_value_auto(const std::string& path, bool* found, const std::string& def) const;
    // The same as a buffer: a copy of a string's bytes or a view of a binary
    // value; otherwise a view of def.
    netbuf c_get_value_auto(const std::string& path, bool* found, const netbuf& def) const;

    // Replace the whole content by an object or array built from a container.
    template <class T>
    void set(const std::map<std::string, T>& values);
    void set(const array_type& values);
    void set(const object_type& values);
    // An array built from a range of strings or of maps of elements.
    template <class It>
    void set_array(It first, It last);

    // JSON text: no whitespace, object keys in ascending order, strings as
    // ASCII-only literals with every special character as \uXXXX. Throws
    // "to_javascript" for a kind outside 0 to 7.
    void to_javascript(netbuf& out) const;
    std::string to_javascript() const;
    // Reads exactly length bytes of text (no terminator needed) into out.
    // Lenient: commas optional, apostrophe strings, no blank before ":".
    // Standard JSON escapes and surrogate pairs are decoded too. Throws
    // "parse_json" on rejection; out then holds what was read.
    static void parse_json(element& out, const char* text, int length);

    // The binary form: appended at the end of dst, taken off the end of src
    // (see tovu_packet). Raw JavaScript is written as the value its text
    // parses to. as_binary makes popped byte strings binary elements (views
    // of src) instead of string copies, at every depth.
    void push(netbuf& dst) const;
    void pop(netbuf& src, bool as_binary);

private:
    void clear() noexcept;
    void* make(int32_t type);
    static void free_value(int32_t type, void* value) noexcept;
    static void copy_tree(element& dst, const element& src);

    int32_t m_type = type_null;
    // Numbers are most of a tree's leaves: held here they cost no block.
    union {
        void* m_value = nullptr;
        long long m_number;
    };
};

// A requested change: a null value asks for deletion of the path.
struct modify {
    std::string path;
    element value;

    modify() = default;
    modify(const std::string& path, const element& value) : path(path), value(value) {}
};

// Turns plain values into elements; what setters of the state tree take.
class elementencode {
public:
    elementencode(bool value);
    elementencode(int value);
    elementencode(long long value);
    elementencode(const std::string& value);
    // A null pointer gives the empty string.
    elementencode(const char* value);
    elementencode(const std::vector<std::string>& values);
    elementencode(const std::set<std::string>& values);
    elementencode(const std::map<std::string, std::string>& values);
    elementencode(const std::map<std::string, long long>& values);
    elementencode(const std::map<std::string, std::map<std::string, std::string>>& values);
    elementencode(const array_type& values);
    elementencode(const object_type& values);

    element value;
};

template <class T>
void element::set(const std::map<std::string, T>& values) {
    element result;
    object_type* o = result.make_object();
    for (const auto& entry : values)
        (*o)[entry.first] = std::move(elementencode(entry.second).value);
    swap(result);
}

template <class It>
void element::set_array(It first, It last) {
    element result;
    array_type* a = result.make_array();
    for (; first != last; ++first) {
        a->push_back(std::move(elementencode(*first).value));
    }
    swap(result);
}

// Recursively: objects merge key by key; anything else in src replaces dst
// (arrays are replaced, a null src makes dst null).
void merge_overwrite(element& dst, const element& src);

// Conversions from elements. Each returns false and leaves out unchanged
// when the element is missing or of the wrong kind; containers are cleared
// only once the kind is accepted, and their entries that do not convert are
// skipped.
template <class T>
struct simplifier;

template <>
struct simplifier<long long> {
    static bool run(const element* e, long long& out);
};
template <>
struct simplifier<std::string> {
    static bool run(const element* e, std::string& out);
};
// The number 1 or the bytes "true" give true; any other number or text false.
template <>
struct simplifier<bool> {
    static bool run(const element* e, bool& out);
};
template <class T>
struct simplifier<std::map<std::string, T>> {
    static bool run(const element* e, std::map<std::string, T>& out) {
        const object_type* o = e ? e->c_object() : nullptr;
        if (!o)
            return false;
        out.clear();
        for (const auto& entry : *o) {
            T value;
            if (simplifier<T>::run(&entry.second, value))
                out[entry.first] = value;
        }
        return true;
    }
};
template <class T>
struct simplifier<std::vector<T>> {
    static bool run(const element* e, std::vector<T>& out) {
        const array_type* a = e ? e->c_array() : nullptr;
        if (!a)
            return false;
        out.clear();
        for (const element& item : *a) {
            T value;
            if (simplifier<T>::run(&item, value))
                out.push_back(value);
        }
        return true;
    }
};
template <class T>
struct simplifier<std::set<T>> {
    static bool run(const element* e, std::set<T>& out) {
        std::vector<T> items;
        if (!simplifier<std::vector<T>>::run(e, items))
            return false;
        out.clear();
        out.insert(items.begin(), items.end());
        return true;
    }
};

template <class T>
bool simplify(const element* e, T& out) {
    return simplifier<T>::run(e, out);
}

// c_get followed by simplify.
template <class T>
bool c_get_value(const element& e, const std::string& path, T& out) {
    return simplifier<T>::run(e.c_get(path), out);
}
// The converted value at path, or def when nothing converts; found (when
// given) tells which.
template <class T>
T c_get_value(const element& e, const std::string& path, bool* found, T def) {
    T out = def;
    bool ok = simplifier<T>::run(e.c_get(path), out);
    if (found)
        *found = ok;
    return ok ? out : def;
}

// Makes e an object (an existing object keeps its entries) and stores the
// string entries key, value, key, value, ... up to the first null pointer.
void encode_map(element& e, const char* const* pairs);

// Change expansion: the exact paths a change touches, as path -> new value.
// Containers are recorded as empty ones, followed by their entries.
typedef std::map<std::string, element> change_map;

// Flattens value under path into changes. Throws "get" for a value nested
// more than 512 deep.
void modify_expand(const std::string& path, const element& value, change_map& changes);
// The concrete path for a requested one ("[]" becomes the index it appends
// at); records the containers the change will create. Throws "get" for a
// path that get refuses (more than 512 steps, an index far past its array's
// end); only the depth is checked before anything is recorded.
std::string element_path_expand(const element& root, const std::string& path, change_map& changes);
// Every modify in order; a deletion keeps its path as requested. Throws
// "get" when a path to set would take more than 512 steps.
void element_modify_expand(const element& root, const std::vector<modify>& modifies,
                           change_map& changes);

// Indented text for logs (4 blanks per level).
std::string dump_element(const element& e);
// Nested HTML lists for the document's debug view.
std::string dump_element_html(const element& e);

}  // namespace vorqjson

namespace xstd {

// Moves e to the end of v without copying it; e is left null.
inline void push_back_swap(std::vector<vorqjson::element>& v, vorqjson::element& e) {
    v.emplace_back();
    v.back().swap(e);
}

}  // namespace xstd
