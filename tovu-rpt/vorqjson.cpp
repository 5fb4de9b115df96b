// vorqjson::element: value operations, paths, comparison, merging,
// conversions and the change expansion.
#include "tovu-rpt/vorqjson.h"

#include <cctype>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/text.h"

namespace vorqjson {

namespace {

[[noreturn]] void invalid_path() {
    throw tovu::exception("invalid_path");
}

// A path reaches no deeper than the readers build trees.
const size_t max_path_steps = 512;
// An index may reach at most this far past an array's end. Real paths
// append ("[]") or name an index near the end; a larger gap would only fill
// memory with nulls (a path from outside may say "[2000000000]").
const size_t max_index_growth = 65536;
// Freeing recurses this deep at most (records nest a few levels), a few
// hundred bytes of stack per level.
const int max_recursive_free_depth = 16;

[[noreturn]] void bad_get() {
    throw tovu::exception::function("get");
}

// The number in an index step as a stream reads an int: leading blanks
// skipped, digits up to the first other character, 0 without digits, the
// int's limits on overflow.
int parse_index(const std::string& path, size_t begin, size_t end) {
    while (begin < end && std::isspace(static_cast<unsigned char>(path[begin])))
        ++begin;
    bool negative = false;
    if (begin < end && (path[begin] == '+' || path[begin] == '-'))
        negative = path[begin++] == '-';
    long long v = 0;
    bool digits = false;
    for (; begin < end && path[begin] >= '0' && path[begin] <= '9'; ++begin) {
        digits = true;
        if (v <= INT_MAX)
            v = v * 10 + (path[begin] - '0');
    }
    if (!digits)
        return 0;
    if (negative)
        return v > -(long long)INT_MIN ? INT_MIN : int(-v);
    return v > INT_MAX ? INT_MAX : int(v);
}

// One step of a path, read from path[start...].
struct path_step {
    bool index = false;     // an index step, else a key step
    bool insert = false;    // "[+...]"
    int position = 0;       // -1 for the end of the array
    size_t key_begin = 0;   // key step: path[key_begin, key_end)
    size_t key_end = 0;
    size_t next = 0;        // where the rest of the path begins
};

// The first "." ends the step. Within it, "[" ... "]" opening the step makes
// an index step (text after "]" ignored); after a name it makes the name the
// step and leaves the bracket for the next one.
path_step read_step(const std::string& path, size_t start) {
    path_step s;
    size_t n = path.size();
    size_t dot = path.find('.', start);
    size_t step_end = dot == std::string::npos ? n : dot;
    s.next = dot == std::string::npos ? n : dot + 1;
    size_t open = path.find('[', start);
    size_t close = std::string::npos;
    if (open < step_end) {
        close = path.find(']', open + 1);
        if (close >= step_end)
            close = std::string::npos;
    } else {
        open = std::string::npos;
    }
    if (open == start && close != std::string::npos) {
        s.index = true;
        size_t b = open + 1;
        if (b < close && path[b] == '+') {
            s.insert = true;
            ++b;
        }
        s.position = b == close ? -1 : parse_index(path, b, close);
        return s;
    }
    s.key_begin = start;
    if (open != std::string::npos && close != std::string::npos) {
        s.key_end = open;
        s.next = open;
    } else {
        s.key_end = step_end;
    }
    return s;
}

bool bytes_of(const element& e, std::string& out) {
    if (const std::string* s = e.type() == element::type_string ? e.c_string() : nullptr) {
        out = *s;
        return true;
    }
    if (e.type() == element::type_binary) {
        out = e.c_netbuf()->to_string();
        return true;
    }
    return false;
}

bool same_bytes(const element& a, const element& b) {
    const std::string* sa = a.type() == element::type_string ? a.c_string() : nullptr;
    const std::string* sb = b.type() == element::type_string ? b.c_string() : nullptr;
    if (sa && sb)
        return *sa == *sb;
    if (sa)
        return b.c_netbuf()->size() == int(sa->size()) && b.c_netbuf()->compare(sa->data(), int(sa->size())) == 0;
    if (sb)
        return a.c_netbuf()->size() == int(sb->size()) && a.c_netbuf()->compare(sb->data(), int(sb->size())) == 0;
    return a.c_netbuf()->to_string() == b.c_netbuf()->to_string();
}

bool is_bytes(int32_t type) {
    return type == element::type_string || type == element::type_binary;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value operations

element::element(const element& other) {
    if (other.m_type == type_array || other.m_type == type_object) {
        element copy;
        copy_tree(copy, other);
        swap(copy);
        return;
    }
    switch (other.m_type) {
    case type_string:
    case type_raw_javascript:
        m_value = new std::string(*static_cast<const std::string*>(other.m_value));
        break;
    case type_number:
        m_number = other.m_number;
        break;
    case type_binary:
    case type_raw_javascript_nb:
        m_value = new netbuf(*static_cast<const netbuf*>(other.m_value));
        break;
    default:
        return;
    }
    m_type = other.m_type;
}

// Trees are copied, compared, merged and freed with a stack of their own:
// a tree built step by step may be far deeper than a thread's stack allows.
void element::copy_tree(element& dst, const element& src) {
    std::vector<std::pair<element*, const element*>> pending{{&dst, &src}};
    while (!pending.empty()) {
        element* d = pending.back().first;
        const element* from = pending.back().second;
        pending.pop_back();
        if (const array_type* a = from->c_array()) {
            array_type* copy = static_cast<array_type*>(d->make(type_array));
            copy->resize(a->size());
            // Last pushed, first copied: items come out in order, as the
            // readers build them and the freeing walks them.
            for (size_t i = a->size(); i-- > 0;) {
                const int32_t t = (*a)[i].m_type;
                if (t == type_array || t == type_object)
                    pending.emplace_back(&(*copy)[i], &(*a)[i]);
                else
                    (*copy)[i] = (*a)[i];
            }
        } else if (const object_type* o = from->c_object()) {
            object_type* copy = static_cast<object_type*>(d->make(type_object));
            for (const auto& entry : *o) {
                element& child = copy->emplace_hint(copy->end(), entry.first, element())->second;
                const int32_t t = entry.second.m_type;
                if (t == type_array || t == type_object)
                    pending.emplace_back(&child, &entry.second);
                else
                    child = entry.second;
            }
        } else {
            *d = *from;
        }
    }
}

element::element(element&& other) noexcept : m_type(other.m_type), m_value(other.m_value) {
    other.m_type = type_null;
    other.m_value = nullptr;
}

element& element::operator=(const element& other) {
    if (this != &other) {
        element copy(other);
        swap(copy);
    }
    return *this;
}

element& element::operator=(element&& other) noexcept {
    if (this != &other) {
        element moved(std::move(other));
        swap(moved);
    }
    return *this;
}

element::~element() {
    clear();
}

void element::swap(element& other) noexcept {
    std::swap(m_type, other.m_type);
    std::swap(m_value, other.m_value);
}

void element::clear() noexcept {
    void* v = m_value;
    int32_t t = m_type;
    m_value = nullptr;
    m_type = type_null;
    free_value(t, v);
}

void element::free_value(int32_t t, void* v) noexcept {
    switch (t) {
    case type_string:
    case type_raw_javascript:
        delete static_cast<std::string*>(v);
        return;
    case type_binary:
    case type_raw_javascript_nb:
        delete static_cast<netbuf*>(v);
        return;
    case type_array:
    case type_object:
        break;
    default:
        return;
    }
    // The first levels free the plain recursive way, one pass over each
    // container. Deeper, containers inside a container move to the pending
    // list before it is deleted, so deleting never descends more than one
    // level further; without memory for the list a child is freed the
    // recursive way.
    static thread_local int recursive_depth = 0;
    if (recursive_depth < max_recursive_free_depth) {
        ++recursive_depth;
        if (t == type_array)
            delete static_cast<array_type*>(v);
        else
            delete static_cast<object_type*>(v);
        --recursive_depth;
        return;
    }
    std::vector<std::pair<int32_t, void*>> pending;
    pending.emplace_back(t, v);
    auto defer = [&pending](element& child) {
        if (child.m_type != type_array && child.m_type != type_object)
            return;
        try {
            pending.emplace_back(child.m_type, child.m_value);
        } catch (...) {
            return;
        }
        child.m_type = type_null;
        child.m_value = nullptr;
    };
    while (!pending.empty()) {
        const auto [type, value] = pending.back();
        pending.pop_back();
        if (type == type_array) {
            array_type* a = static_cast<array_type*>(value);
            // Items in the order they were built: the blocks follow in memory.
            for (auto child = a->rbegin(); child != a->rend(); ++child)
                defer(*child);
            delete a;
        } else {
            object_type* o = static_cast<object_type*>(value);
            for (auto& entry : *o)
                defer(entry.second);
            delete o;
        }
    }
}

void* element::make(int32_t type) {
    if (type == type_number) {
        if (m_type != type_number) {
            clear();
            m_type = type_number;
            m_number = 0;
        }
        return &m_number;
    }
    if (m_type == type)
        return m_value;
    void* v = nullptr;
    switch (type) {
    case type_string:
    case type_raw_javascript:
        v = new std::string();
        break;
    case type_array:
        v = new array_type();
        break;
    case type_object:
        v = new object_type();
        break;
    case type_binary:
    case type_raw_javascript_nb:
        v = new netbuf();
        break;
    default:
        break;
    }
    clear();
    m_type = type;
    m_value = v;
    return v;
}

std::string* element::make_string() { return static_cast<std::string*>(make(type_string)); }
array_type* element::make_array() { return static_cast<array_type*>(make(type_array)); }
object_type* element::make_object() { return static_cast<object_type*>(make(type_object)); }
long long* element::make_number() { return static_cast<long long*>(make(type_number)); }
std::string* element::make_raw_javascript() { return static_cast<std::string*>(make(type_raw_javascript)); }
netbuf* element::make_netbuf() { return static_cast<netbuf*>(make(type_binary)); }
netbuf* element::make_raw_javascript_nb() { return static_cast<netbuf*>(make(type_raw_javascript_nb)); }

std::string* element::as_string() {
    if (m_type == type_binary) {
        std::string bytes = static_cast<netbuf*>(m_value)->to_string();
        make_string()->swap(bytes);
    }
    return m_type == type_string ? static_cast<std::string*>(m_value) : nullptr;
}

const std::string* element::c_string() const noexcept {
    return m_type == type_string || m_type == type_raw_javascript ? static_cast<const std::string*>(m_value) : nullptr;
}
const array_type* element::c_array() const noexcept {
    return m_type == type_array ? static_cast<const array_type*>(m_value) : nullptr;
}
const object_type* element::c_object() const noexcept {
    return m_type == type_object ? static_cast<const object_type*>(m_value) : nullptr;
}
const long long* element::c_number() const noexcept {
    return m_type == type_number ? &m_number : nullptr;
}
const netbuf* element::c_netbuf() const noexcept {
    return m_type == type_binary || m_type == type_raw_javascript_nb ? static_cast<const netbuf*>(m_value) : nullptr;
}

// ---------------------------------------------------------------------------
// Paths

namespace {

// Refuses, before anything changes, a path get cannot follow within bounds:
// too many steps, or an index far past the end of the array it reaches (an
// array the walk would create is empty).
void check_get_path(const element& root, const std::string& path) {
    size_t steps = 0;
    bool far_index = false;
    for (size_t pos = 0; pos < path.size();) {
        const path_step s = read_step(path, pos);
        pos = s.next;
        if (++steps > max_path_steps)
            bad_get();
        far_index = far_index || (s.index && s.position > 0 && size_t(s.position) > max_index_growth);
    }
    if (!far_index)
        return;
    const element* at = &root;  // null once the walk leaves the tree
    std::string key;
    for (size_t pos = 0; pos < path.size();) {
        const path_step s = read_step(path, pos);
        pos = s.next;
        if (s.index) {
            const array_type* a = at ? at->c_array() : nullptr;
            const size_t size = a ? a->size() : 0;
            const int i = s.position;
            if (i >= 0 && size_t(i) >= size && size_t(i) - size > max_index_growth)
                bad_get();
            at = a && i >= 0 && size_t(i) < size && !s.insert ? &(*a)[size_t(i)] : nullptr;
        } else {
            const object_type* o = at ? at->c_object() : nullptr;
            at = nullptr;
            if (o) {
                key.assign(path, s.key_begin, s.key_end - s.key_begin);
                auto it = o->find(key);
                if (it != o->end())
                    at = &it->second;
            }
        }
    }
}

}  // namespace

element& element::get(const std::string& path) {
    check_get_path(*this, path);
    element* at = this;
    size_t pos = 0;
    while (pos < path.size()) {
        path_step s = read_step(path, pos);
        pos = s.next;
        if (s.index) {
            array_type* a = at->make_array();
            int i = s.position;
            if (i < 0) {
                // "[]" appends, "[+]" inserts at the front; an index below -1
                // names no element, so it appends as well.
                if (s.insert && i == -1 && !a->empty()) {
                    a->emplace(a->begin());
                    at = &a->front();
                } else {
                    a->emplace_back();
                    at = &a->back();
                }
            } else if (size_t(i) >= a->size()) {
                a->resize(size_t(i) + 1);
                at = &(*a)[size_t(i)];
            } else if (s.insert) {
                at = &*a->emplace(a->begin() + i);
            } else {
                at = &(*a)[size_t(i)];
            }
        } else {
            object_type* o = at->make_object();
            at = &(*o)[path.substr(s.key_begin, s.key_end - s.key_begin)];
        }
    }
    return *at;
}

const element* element::c_get(const std::string& path) const {
    const element* at = this;
    size_t pos = 0;
    std::string key;
    while (at && pos < path.size()) {
        path_step s = read_step(path, pos);
        pos = s.next;
        if (s.index) {
            const array_type* a = at->c_array();
            if (!a)
                return nullptr;
            int i = s.position;
            if (i == -1)
                at = a->empty() ? nullptr : &a->back();
            else if (i >= 0 && size_t(i) < a->size())
                at = &(*a)[size_t(i)];
            else
                at = nullptr;
        } else {
            const object_type* o = at->c_object();
            if (!o)
                return nullptr;
            key.assign(path, s.key_begin, s.key_end - s.key_begin);
            auto it = o->find(key);
            at = it == o->end() ? nullptr : &it->second;
        }
    }
    return at;
}

namespace {

// Removes element position (-1: the last) of a; "invalid_path" when absent.
void erase_index(element* e, int position) {
    if (e->type() != element::type_array)
        invalid_path();
    array_type* a = e->make_array();
    if (position == -1) {
        if (a->empty())
            invalid_path();
        a->pop_back();
    } else if (position >= 0 && size_t(position) < a->size()) {
        a->erase(a->begin() + position);
    } else {
        invalid_path();
    }
}

}  // namespace

void element::reset(const std::string& path) {
    if (path.empty()) {
        clear();
        return;
    }
    std::vector<std::string> pieces;
    get_tokens(pieces, path, '.');
    if (pieces.empty())
        invalid_path();
    element* at = this;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        at = const_cast<element*>(at->c_get(pieces[i]));
        if (!at)
            invalid_path();
    }
    const std::string& last = pieces.back();
    path_step s = read_step(last, 0);
    if (s.index) {
        erase_index(at, s.position);
        return;
    }
    if (at->type() != type_object)
        invalid_path();
    object_type* o = at->make_object();
    auto it = o->find(last.substr(s.key_begin, s.key_end - s.key_begin));
    if (it == o->end())
        invalid_path();
    if (s.next < last.size()) {
        path_step bracket = read_step(last, s.next);
        erase_index(&it->second, bracket.position);
        return;
    }
    o->erase(it);
}

bool element::equal(const element& other) const {
    std::vector<std::pair<const element*, const element*>> pending{{this, &other}};
    while (!pending.empty()) {
        const element& a = *pending.back().first;
        const element& b = *pending.back().second;
        pending.pop_back();
        if (a.m_type == type_raw_javascript || a.m_type == type_raw_javascript_nb)
            throw tovu::exception::function("equal");
        if (is_bytes(a.m_type) && is_bytes(b.m_type)) {
            if (!same_bytes(a, b))
                return false;
            continue;
        }
        if (a.m_type != b.m_type)
            return false;
        switch (a.m_type) {
        case type_null:
            break;
        case type_number:
            if (*a.c_number() != *b.c_number())
                return false;
            break;
        case type_array: {
            const array_type& x = *a.c_array();
            const array_type& y = *b.c_array();
            if (x.size() != y.size())
                return false;
            for (size_t i = x.size(); i-- > 0;)
                pending.emplace_back(&x[i], &y[i]);
            break;
        }
        case type_object: {
            const object_type& x = *a.c_object();
            const object_type& y = *b.c_object();
            if (x.size() != y.size())
                return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first)
                    return false;
            for (auto i = x.rbegin(), j = y.rbegin(); i != x.rend(); ++i, ++j)
                pending.emplace_back(&i->second, &j->second);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

std::string element::c_get_value_auto(const std::string& path, bool* found, const std::string& def) const {
    const element* e = c_get(path);
    std::string out;
    bool ok = e && bytes_of(*e, out);
    if (found)
        *found = ok;
    return ok ? out : def;
}

netbuf element::c_get_value_auto(const std::string& path, bool* found, const netbuf& def) const {
    const element* e = c_get(path);
    int32_t t = e ? e->type() : type_null;
    if (found)
        *found = is_bytes(t);
    if (t == type_string)
        return netbuf::from_string(*e->c_string());
    if (t == type_binary)
        return *e->c_netbuf();
    return def;
}

void element::set(const array_type& values) {
    element result;
    *result.make_array() = values;
    swap(result);
}

void element::set(const object_type& values) {
    element result;
    *result.make_object() = values;
    swap(result);
}

// ---------------------------------------------------------------------------
// Conversions

elementencode::elementencode(bool v) { *value.make_number() = v ? 1 : 0; }
elementencode::elementencode(int v) { *value.make_number() = v; }
elementencode::elementencode(long long v) { *value.make_number() = v; }
elementencode::elementencode(const std::string& v) { *value.make_string() = v; }
elementencode::elementencode(const char* v) { value.make_string()->assign(v ? v : ""); }

elementencode::elementencode(const std::vector<std::string>& values) {
    value.set_array(values.begin(), values.end());
}
elementencode::elementencode(const std::set<std::string>& values) {
    value.set_array(values.begin(), values.end());
}
elementencode::elementencode(const std::map<std::string, std::string>& values) { value.set(values); }
elementencode::elementencode(const std::map<std::string, long long>& values) { value.set(values); }
elementencode::elementencode(const std::map<std::string, std::map<std::string, std::string>>& values) {
    value.set(values);
}
elementencode::elementencode(const array_type& values) { value.set(values); }
elementencode::elementencode(const object_type& values) { value.set(values); }

bool simplifier<long long>::run(const element* e, long long& out) {
    const long long* n = e ? e->c_number() : nullptr;
    if (!n)
        return false;
    out = *n;
    return true;
}

bool simplifier<std::string>::run(const element* e, std::string& out) {
    return e && bytes_of(*e, out);
}

bool simplifier<bool>::run(const element* e, bool& out) {
    if (!e)
        return false;
    if (const long long* n = e->c_number()) {
        out = *n == 1;
        return true;
    }
    std::string bytes;
    if (!bytes_of(*e, bytes))
        return false;
    out = bytes == "true";
    return true;
}

void merge_overwrite(element& dst, const element& src) {
    if (dst.type() != element::type_object || src.type() != element::type_object) {
        // src may live inside dst: copy before replacing.
        element copy(src);
        dst.swap(copy);
        return;
    }
    if (&dst == &src)
        return;
    // Depth first, entry by entry, as a recursive merge would go.
    struct level {
        object_type* d;
        const object_type* s;
        object_type::const_iterator next;
    };
    std::vector<level> stack{{dst.make_object(), src.c_object(), src.c_object()->begin()}};
    while (!stack.empty()) {
        level& top = stack.back();
        if (top.next == top.s->end()) {
            stack.pop_back();
            continue;
        }
        const auto& entry = *top.next++;
        object_type& d = *top.d;
        auto it = d.find(entry.first);
        if (it == d.end()) {
            d.emplace(entry.first, entry.second);
            continue;
        }
        element& to = it->second;
        const element& from = entry.second;
        if (to.type() == element::type_object && from.type() == element::type_object) {
            if (&to != &from)
                stack.push_back(level{to.make_object(), from.c_object(), from.c_object()->begin()});
            continue;
        }
        element copy(from);
        to.swap(copy);
    }
}

void encode_map(element& e, const char* const* pairs) {
    object_type* o = e.make_object();
    if (!pairs)
        return;
    for (; pairs[0] && pairs[1]; pairs += 2)
        *(*o)[pairs[0]].make_string() = pairs[1];
}

// ---------------------------------------------------------------------------
// Change expansion

namespace {

// As deep as get may go: a value nested deeper is refused, also before it
// could exhaust the stack here.
void expand_value(const std::string& path, const element& value, change_map& changes, size_t depth) {
    if (depth > max_path_steps)
        bad_get();
    if (const array_type* a = value.c_array()) {
        element empty;
        empty.make_array();
        changes[path] = std::move(empty);
        // After an index, a nested index is its own step ("a[0].[1]"):
        // "a[0][1]" would address a[0].
        std::string open = !path.empty() && path.back() == ']' ? path + ".[" : path + "[";
        for (size_t i = 0; i < a->size(); ++i)
            expand_value(open + std::to_string(i) + "]", (*a)[i], changes, depth + 1);
    } else if (const object_type* o = value.c_object()) {
        element empty;
        empty.make_object();
        changes[path] = std::move(empty);
        for (const auto& entry : *o)
            expand_value(path.empty() ? entry.first : path + "." + entry.first, entry.second, changes, depth + 1);
    } else {
        changes[path] = value;
    }
}

size_t path_steps(const std::string& path) {
    size_t steps = 0;
    for (size_t pos = 0; pos < path.size(); ++steps)
        pos = read_step(path, pos).next;
    return steps;
}

}  // namespace

void modify_expand(const std::string& path, const element& value, change_map& changes) {
    expand_value(path, value, changes, 0);
}

std::string element_path_expand(const element& root, const std::string& path, change_map& changes) {
    std::vector<std::string> pieces;
    tokenize(pieces, path, '.');
    // As deep as get may go; refused before anything is recorded. With the
    // element at each prefix followed along, the work is the path's length
    // times its depth at most.
    size_t steps = 0;
    for (const std::string& piece : pieces) {
        const size_t open = piece.find('[');
        const bool bracket = open != std::string::npos && piece.find(']', open + 1) != std::string::npos;
        steps += (bracket && open == 0) ? 1 : bracket ? 2 : 1;
    }
    if (steps > max_path_steps)
        bad_get();
    std::string result;
    const element* at = &root;  // the element at result, or null
    for (const std::string& piece : pieces) {
        size_t open = piece.find('[');
        size_t close = open == std::string::npos ? std::string::npos : piece.find(']', open + 1);
        bool bracket = close != std::string::npos;
        std::string name = bracket ? piece.substr(0, open) : piece;
        std::string text;
        if (bracket) {
            text = piece.substr(open + 1, close - open - 1);
            if (!text.empty() && text[0] == '+')
                text.erase(0, 1);
        }
        if (bracket && name.empty()) {
            // A bare index step (as in "a.[2]") continues the array at the
            // result: it needs no object there (recording one would wipe the
            // array), and it is written in the canonical form: "a[2]" after a
            // key, "a[1].[2]" after an index.
            if (!result.empty() && result.back() == ']')
                result += '.';
        } else {
            const object_type* parent = at ? at->c_object() : nullptr;
            if (!parent) {
                element empty;
                empty.make_object();
                changes[result] = std::move(empty);
            }
            if (!result.empty())
                result += '.';
            result += name;
            at = nullptr;
            if (parent) {
                auto it = parent->find(name);
                if (it != parent->end())
                    at = &it->second;
            }
        }
        if (!bracket)
            continue;
        const array_type* a = at ? at->c_array() : nullptr;
        if (text.empty()) {
            // Append form: the next free index, also past the appends that
            // earlier changes of the same batch already recorded.
            size_t n = 0;
            if (a) {
                n = a->size();
            } else {
                element empty;
                empty.make_array();
                changes[result] = std::move(empty);
            }
            while (changes.count(result + "[" + std::to_string(n) + "]"))
                ++n;
            result += "[" + std::to_string(n) + "]";
            at = nullptr;
        } else {
            result += "[" + text + "]";
            const int i = parse_index(text, 0, text.size());
            const size_t size = a ? a->size() : 0;
            if (i >= 0 && size_t(i) >= size && size_t(i) - size > max_index_growth)
                bad_get();
            at = !a ? nullptr
                 : i == -1 ? (a->empty() ? nullptr : &a->back())
                 : i >= 0 && size_t(i) < a->size() ? &(*a)[size_t(i)]
                           : nullptr;
        }
    }
    return result;
}

void element_modify_expand(const element& root, const std::vector<modify>& modifies, change_map& changes) {
    for (const modify& m : modifies) {
        std::string path = element_path_expand(root, m.path, changes);
        if (!m.value.is_null())
            modify_expand(path, m.value, changes);
        else
            changes[m.path] = element();
    }
    // Every path a document will get must be one get takes (keys may hold
    // dots): refused here, the batch changes nothing.
    for (const auto& change : changes)
        if (!change.second.is_null() && path_steps(change.first) > max_path_steps)
            bad_get();
}

}  // namespace vorqjson
