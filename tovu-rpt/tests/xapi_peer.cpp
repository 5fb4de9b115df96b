// A stand-in plug-in for the ABI view tests: a shared object built without
// the framework. It knows the packed table layouts only, keeps its values in
// its own types, and talks to framework futures through their tables alone.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tovu-rpt/tovu_abi_xapi.h"

// C linkage keeps the exported names unmangled, so they can be looked up by plain name. Default
// visibility exports them even when the build hides symbols.
#define PEER_API extern "C" __attribute__((visibility("default")))

namespace {

// Serves as a template argument to name the view types. The peer neither creates nor dereferences
// an E.
typedef vorqjson::element E;
typedef xapi_in<E> in_el;

// --- the peer's own values ---

struct node {
    // Selects which member below is meaningful: 1 and 5 use text, 4 uses num, 2 uses items and 3
    // uses fields. Kind 0 is null and uses none of them.
    int32_t kind = 0;
    std::string text;
    int64_t num = 0;
    std::vector<node> items;
    std::vector<std::pair<std::string, node>> fields;  // in key order
};

node text_node(int32_t kind, const std::string& s) {
    node n;
    n.kind = kind;
    n.text = s;
    return n;
}
node number_node(int64_t v) {
    node n;
    n.kind = 4;
    n.num = v;
    return n;
}

// The pointer leads into the peer's own string and stays valid until that string is changed or
// destroyed.
const char* s_c_str(void* o) { return static_cast<const std::string*>(o)->c_str(); }
size_t s_size(void* o) { return static_cast<const std::string*>(o)->size(); }
// Entries are matched by position, so their order must follow the table type. The same goes for
// the other tables here.
const xapi_in<std::string>::table g_string_table = {0, &s_c_str, &s_size};

// Borrows s without copying, so s must outlive the view. The const_cast is needed because the view
// stores a plain void pointer; the two callbacks cast it back to const.
xapi_in<std::string> string_view(const std::string& s) {
    return xapi_in<std::string>(&g_string_table, const_cast<std::string*>(&s));
}
// A usable table with a null object stands for "no string". The getters return it when a node has
// another kind, and read_string turns it into an empty string.
xapi_in<std::string> null_string() { return xapi_in<std::string>(&g_string_table, nullptr); }

// Reads a string view through whatever table it carries.
std::string read_string(const xapi_in<std::string>& v) {
    if (!v.ops || !v.object)
        return std::string();
    // Built from pointer and size, so embedded zero bytes are kept.
    return std::string(v.ops->c_str_(v.object), v.ops->size_(v.object));
}

node& as_node(void* o) { return *static_cast<node*>(o); }

// Declared ahead because of a cycle: the container callbacks return node views, a node view needs
// the node table, and that table refers to the container callbacks.
in_el node_view(const node& n);

int32_t n_type(void* o) { return as_node(o).kind; }
// No node holds binary data, so this one function fills both buffer slots with a default view.
xapi_in<netbuf> n_nb(void*) { return xapi_in<netbuf>(); }
xapi_in<std::string> n_str(void* o) {
    return as_node(o).kind == 1 ? string_view(as_node(o).text) : null_string();
}
xapi_in<std::string> n_str_raw(void* o) {
    return as_node(o).kind == 5 ? string_view(as_node(o).text) : null_string();
}

// The index is not checked, so the caller must keep it below v_size. The view points into the
// node's items and is not a copy.
in_el v_get(void* o, size_t i) { return node_view(as_node(o).items[i]); }
size_t v_size(void* o) { return as_node(o).items.size(); }
const xapi_in<std::vector<E>>::table g_vector_table = {0, &v_get, &v_size};

// A node serves as its own vector: the same object pointer is handed on under another table, or
// null when the node is no array.
xapi_in<std::vector<E>> n_array(void* o) {
    return xapi_in<std::vector<E>>(&g_vector_table, as_node(o).kind == 2 ? o : nullptr);
}

const node* find_field(void* o, const xapi_in<std::string>& key) {
    const std::string k = read_string(key);
    for (const auto& f : as_node(o).fields) {
        if (f.first == k)
            return &f.second;
    }
    return nullptr;
}
bool m_has(void* o, xapi_in<std::string> key) { return find_field(o, key) != nullptr; }
// When the key is missing, value stays untouched and the result is false. When it is found, set_
// receives a borrowed view of the field.
bool m_get(void* o, xapi_in<std::string> key, xapi_out<E> value) {
    const node* n = find_field(o, key);
    if (!n)
        return false;
    value.ops->set_(value.object, node_view(*n));
    return true;
}
size_t m_size(void* o) { return as_node(o).fields.size(); }
// Calls back once for each field before returning, in stored order, with key and value views that
// borrow from the node.
void m_insert_all(void* o, xapi_in<std::map<std::string, E>>::insert_fn callback, void* user) {
    for (const auto& f : as_node(o).fields)
        callback(user, string_view(f.first), node_view(f.second));
}
const xapi_in<std::map<std::string, E>>::table g_map_table = {0, &m_has, &m_get, &m_size,
                                                             &m_insert_all};

xapi_in<std::map<std::string, E>> n_obj(void* o) {
    return xapi_in<std::map<std::string, E>>(&g_map_table, as_node(o).kind == 3 ? o : nullptr);
}
int64_t n_num(void* o) { return as_node(o).kind == 4 ? as_node(o).num : 0; }

const in_el::table g_node_table = {0,      &n_type,  &n_nb,  &n_nb, &n_str, &n_str_raw,
                                   &n_array, &n_obj, &n_num};

// Borrows n, so a view must not be used after its node is gone or has moved, for example when the
// vector holding it grows.
in_el node_view(const node& n) { return in_el(&g_node_table, const_cast<node*>(&n)); }

// Copies a foreign element view into a node (strings, numbers, containers).
void read_into(node& target, const in_el& v) {
    // Clears what an earlier read left, so old items or fields cannot mix with the new value.
    target = node();
    target.kind = v.ops->type_(v.object);
    switch (target.kind) {
        case 1:
            target.text = read_string(v.ops->get_str_(v.object));
            break;
        case 5:
            target.text = read_string(v.ops->get_str_raw_(v.object));
            break;
        case 4:
            target.num = v.ops->get_num_(v.object);
            break;
        case 2: {
            xapi_in<std::vector<E>> a = v.ops->get_array_(v.object);
            const size_t n = a.ops->size_(a.object);
            // Sized once before the recursion, so the references to the items stay valid while
            // they are filled.
            target.items.resize(n);
            for (size_t i = 0; i < n; ++i)
                read_into(target.items[i], a.ops->get_(a.object, i));
            break;
        }
        case 3: {
            xapi_in<std::map<std::string, E>> m = v.ops->get_obj_(v.object);
            m.ops->insert_all_(
                m.object,
                [](void* user, xapi_in<std::string> key, in_el value) {
                    // The callback is a plain function pointer and cannot capture, so the target
                    // vector arrives through user.
                    auto* fields = static_cast<std::vector<std::pair<std::string, node>>*>(user);
                    // The field is appended empty and then filled in place. The recursion grows
                    // the new node's own vectors and not this one, so the reference from back()
                    // holds.
                    fields->emplace_back(read_string(key), node());
                    read_into(fields->back().second, value);
                },
                &target.fields);
            break;
        }
        // Null ends here, as does a kind the peer does not handle. For the latter just the kind is
        // kept, and describe prints it, such as kind7 for 7.
        default:
            break;
    }
}

// The value is deep-copied during the call, so the caller's view may expire right after it.
void out_set(void* o, in_el v) { read_into(as_node(o), v); }
const xapi_out<E>::table g_out_table = {0, &out_set};

// Compact text of a node, for the test to compare.
std::string describe(const node& n) {
    // The value of peer_set_sample would read
    // {list:['a',-7,[]],n:42,name:'peer',nested:{k:'v'},none:null,raw:raw([1,2])}. Strings are not
    // escaped, so the text is meant for comparing and not for parsing.
    switch (n.kind) {
        case 0:
            return "null";
        case 1:
            return "'" + n.text + "'";
        case 4:
            return std::to_string(n.num);
        case 5:
            return "raw(" + n.text + ")";
        case 2: {
            std::string s = "[";
            for (size_t i = 0; i < n.items.size(); ++i)
                s += (i ? "," : "") + describe(n.items[i]);
            return s + "]";
        }
        case 3: {
            std::string s = "{";
            for (size_t i = 0; i < n.fields.size(); ++i)
                s += (i ? "," : "") + n.fields[i].first + ":" + describe(n.fields[i].second);
            return s + "}";
        }
        default:
            return "kind" + std::to_string(n.kind);
    }
}

// Writes nothing when cap is 0. Otherwise the result is always terminated, and longer text is cut
// to cap - 1 bytes.
void copy_out(const std::string& s, char* out, size_t cap) {
    if (!cap)
        return;
    std::snprintf(out, cap, "%s", s.c_str());
}

// --- the peer's own future ---

struct pfut_state {
    std::mutex mutex;
    // Counts the pfut_handle objects that point here. The handle that brings it to zero deletes
    // the state.
    int handles = 0;
    std::string outcome = "pending";
    // The object field "name" read through the map view's get_, when any.
    std::string name;
};

struct pfut_handle {
    pfut_state* state;
};

pfut_state& state_of(void* o) { return *static_cast<pfut_handle*>(o)->state; }

// Each copy is a separate handle on the shared state, so each one must be given to pf_del exactly
// once.
void* pf_copy(void* o) {
    pfut_state& s = state_of(o);
    std::lock_guard<std::mutex> l(s.mutex);
    ++s.handles;
    return new pfut_handle{&s};
}
void pf_del(void* o) {
    if (!o)
        return;
    pfut_state* s = static_cast<pfut_handle*>(o)->state;
    bool last;
    {
        // The lock has its own scope because the mutex is part of the state: it must be released
        // before the state is deleted. The count is read under the lock, so just one caller sees
        // itself as the last.
        std::lock_guard<std::mutex> l(s->mutex);
        last = --s->handles == 0;
    }
    delete static_cast<pfut_handle*>(o);
    if (last)
        delete s;
}
void pf_set(void* o, in_el v) {
    node n;
    // The foreign view is read completely before the lock is taken, so no callback of the other
    // side runs while the mutex is held.
    read_into(n, v);
    std::string name;
    if (n.kind == 3) {
        xapi_in<std::map<std::string, E>> m = v.ops->get_obj_(v.object);
        node value;
        // Needs to be a named variable, since the key view borrows it for the duration of the get_
        // call.
        const std::string key = "name";
        if (m.ops->get_(m.object, string_view(key), xapi_out<E>(&g_out_table, &value)))
            name = describe(value);
    }
    pfut_state& s = state_of(o);
    std::lock_guard<std::mutex> l(s.mutex);
    s.outcome = "value " + describe(n);
    s.name = name;
}
// Copies the text into the outcome, so the caller's buffer is free afterwards. It must not be
// null, and it replaces any earlier outcome.
void pf_set_exception(void* o, const char* text) {
    pfut_state& s = state_of(o);
    std::lock_guard<std::mutex> l(s.mutex);
    s.outcome = std::string("error ") + text;
}
// Delivers no value. The result is non-null, which peer_get takes for a failure even though the
// text is empty.
const char* pf_get(void*, xapi_out<E>) { return ""; }
void pf_add_notify(void*, const xapi_fut_notify*, void (*)(void*), void*) {}
int pf_remove_notify(void*, const xapi_fut_notify*) { return 0; }
void pf_copy_into(void*, xapi_fut<E>) {}
void pf_add_notify2(void*, const xapi_fut_notify*, void (*)(void*), void*, xapi_out<bool>) {}
const char* pf_try_exception(void*) { return nullptr; }

// Slots are counted from 0 after the leading version number: pf_set is slot 2, the two pf_get
// entries are slots 4 and 5, and pf_try_exception is slot 10.
const xapi_fut<E>::table g_fut_table = {2,
                                        &pf_copy,
                                        &pf_del,
                                        &pf_set,
                                        &pf_set_exception,
                                        &pf_get,
                                        &pf_get,
                                        &pf_add_notify,
                                        &pf_remove_notify,
                                        &pf_copy_into,
                                        &pf_add_notify2,
                                        &pf_try_exception};

// A future of a table older than version 1, read through slot 4 only.
struct old_future {
    bool fail;
    node value;
};
// The old futures are static objects, so a copy is the same pointer and old_del has nothing to
// release.
void* old_copy(void* o) { return o; }
void old_del(void*) {}
// Null means success and that out has been set. Any text means failure, and then out is left
// alone.
const char* old_get(void* o, xapi_out<E> out) {
    old_future& f = *static_cast<old_future*>(o);
    if (f.fail)
        return "old failure";
    out.ops->set_(out.object, node_view(f.value));
    return nullptr;
}
const xapi_fut<E>::table g_old_table = {0,       &old_copy, &old_del,        &pf_set,
                                        &pf_set_exception, &old_get,  &old_get, &pf_add_notify,
                                        &pf_remove_notify, &pf_copy_into, &pf_add_notify2,
                                        &pf_try_exception};
// Entry 0 delivers the string legacy and entry 1 fails; peer_old_future picks between them.
old_future g_old_futures[2] = {{false, text_node(1, "legacy")}, {true, node()}};

// --- a watcher registered through slot 9 ---

struct watch {
    int counted = 0;
    int values = 0;
    std::string failure;
    bool already_failed = false;
};
// One record for the whole peer, so it holds the results of one registration at a time.
watch g_watch;

void w_count(void* user) { ++static_cast<watch*>(user)->counted; }
void w_value(void* owner) { ++static_cast<watch*>(owner)->values; }
void w_exception(void* owner, const char* text) { static_cast<watch*>(owner)->failure = text; }
// Writes the flag straight into the bool given as object, which for the watcher is already_failed.
void w_flag(void* o, bool v) { *static_cast<bool*>(o) = v; }
const xapi_out<bool>::table g_bool_table = {0, &w_flag};

}  // namespace

// Resolves a framework future through slot 2 with the peer's sample value.
PEER_API void peer_set_sample(xapi_fut<E> f) {
    // The sample holds kinds 0 to 5, an empty array and a nested object. Its fields are written in
    // key order by hand, since nothing here sorts them.
    node root;
    root.kind = 3;
    node list;
    list.kind = 2;
    list.items = {text_node(1, "a"), number_node(-7), node()};
    list.items[2].kind = 2;
    node nested;
    nested.kind = 3;
    nested.fields = {{"k", text_node(1, "v")}};
    root.fields = {{"list", list},
                   {"n", number_node(42)},
                   {"name", text_node(1, "peer")},
                   {"nested", nested},
                   {"none", node()},
                   {"raw", text_node(5, "[1,2]")}};
    // The view borrows root, which ends with this function, so the view must not be used after the
    // call returns.
    f.ops->xapi_set(f.object, node_view(root));
}

// Fails a framework future through slot 3.
PEER_API void peer_fail(xapi_fut<E> f, const char* text) { f.ops->xapi_set_exception(f.object, text); }

// The error text through slot 10: 1 and the text, or 0.
PEER_API int peer_try_exception(xapi_fut<E> f, char* out, size_t cap) {
    // Null means there is no exception. In that case out is not written at all.
    const char* text = f.ops->xapi_try_exception(f.object);
    if (!text)
        return 0;
    copy_out(text, out, cap);
    return 1;
}

// The value through slot 4: 1 and its description, 0 and "" for none.
PEER_API int peer_get(xapi_fut<E> f, char* out, size_t cap) {
    node n;
    // Success is decided by the returned pointer alone, so even an empty error text counts as a
    // failure, and out then receives the word none.
    const char* error = f.ops->xapi_get_deprecated(f.object, xapi_out<E>(&g_out_table, &n));
    copy_out(error ? std::string("none") : describe(n), out, cap);
    return error ? 0 : 1;
}

PEER_API void peer_new_future(xapi_fut<E>* out) {
    pfut_state* s = new pfut_state();
    // Accounts for the one handle created below. Its owner has to release it, for instance with
    // peer_free_future.
    s->handles = 1;
    *out = xapi_fut<E>(&g_fut_table, new pfut_handle{s});
}

// "<outcome>|name=<name>|handles=<n>".
PEER_API void peer_future_report(xapi_fut<E> f, char* out, size_t cap) {
    // Works for the peer's own futures alone, as the object is cast to its handle type. The lock
    // keeps outcome, name and count consistent with each other.
    pfut_state& s = state_of(f.object);
    std::lock_guard<std::mutex> l(s.mutex);
    copy_out(s.outcome + "|name=" + s.name + "|handles=" + std::to_string(s.handles), out, cap);
}

// Drops one handle. The state lives on while other handles still refer to it.
PEER_API void peer_free_future(xapi_fut<E> f) { pf_del(f.object); }

PEER_API void peer_old_future(int fail, xapi_fut<E>* out) {
    *out = xapi_fut<E>(&g_old_table, &g_old_futures[fail ? 1 : 0]);
}

// Registers the peer's watcher through slot 9.
PEER_API void peer_watch(xapi_fut<E> f) {
    // Resets the results of an earlier registration before the new one can report.
    g_watch = watch();
    // The record is a local and its address is valid just during the call. What it points to,
    // g_watch and the two functions, lasts as long as the library.
    const xapi_fut_notify record{&g_watch, &w_value, &w_exception};
    f.ops->xapi_add_notify(f.object, &record, &w_count, &g_watch,
                           xapi_out<bool>(&g_bool_table, &g_watch.already_failed));
}

// "counted=<n> values=<n> failure=<text> already=<0|1>".
PEER_API void peer_watch_report(char* out, size_t cap) {
    copy_out("counted=" + std::to_string(g_watch.counted) + " values=" +
                 std::to_string(g_watch.values) + " failure=" + g_watch.failure +
                 " already=" + std::to_string(g_watch.already_failed ? 1 : 0),
             out, cap);
}

// Takes the watcher off through slot 7: the slot's result.
PEER_API int peer_unwatch(xapi_fut<E> f) {
    // Holds the same three pointers as the record in peer_watch but sits at another address, so
    // the registration can be recognised by its contents and not by the record's address.
    const xapi_fut_notify record{&g_watch, &w_value, &w_exception};
    return f.ops->xapi_remove_notify(f.object, &record);
}
