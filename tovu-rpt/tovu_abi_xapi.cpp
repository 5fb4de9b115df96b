#include "tovu-rpt/tovu_abi_xapi.h"

#include <cstring>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/vorqjson.h"

using vorqjson::element;

namespace {

typedef std::map<std::string, std::string> string_map;
typedef std::map<std::string, element> element_map;
typedef std::vector<element> element_vector;

const std::string& as_string(void* o) { return *static_cast<const std::string*>(o); }
const element& as_element(void* o) { return *static_cast<const element*>(o); }

// --- strings ---

const char* str_c_str(void* o) { return as_string(o).c_str(); }
size_t str_size(void* o) { return as_string(o).size(); }

void str_assign(void* o, const char* bytes, size_t length) {
    std::string& s = *static_cast<std::string*>(o);
    if (length)
        s.assign(bytes, length);
    else
        s.clear();
}
void str_append(void* o, const char* bytes, size_t length) {
    if (length)
        static_cast<std::string*>(o)->append(bytes, length);
}
void str_clear(void* o) { static_cast<std::string*>(o)->clear(); }

// --- maps of strings ---

const string_map& as_string_map(void* o) { return *static_cast<const string_map*>(o); }

bool smap_has(void* o, xapi_in<std::string> key) { return as_string_map(o).count(key.str()) > 0; }
bool smap_get(void* o, xapi_in<std::string> key, xapi_out<std::string> value) {
    const string_map& m = as_string_map(o);
    auto it = m.find(key.str());
    if (it == m.end())
        return false;
    value = it->second;
    return true;
}
size_t smap_size(void* o) { return as_string_map(o).size(); }
void smap_insert_all(void* o, xapi_in<string_map>::insert_fn callback, void* user) {
    for (const auto& entry : as_string_map(o))
        callback(user, xapi_in<std::string>(entry.first), xapi_in<std::string>(entry.second));
}

void smap_out_clear(void* o) { static_cast<string_map*>(o)->clear(); }
void smap_out_insert(void* o, xapi_in<std::string> key, xapi_in<std::string> value) {
    (*static_cast<string_map*>(o))[key.str()] = value.str();
}

// --- maps of elements ---

const element_map& as_element_map(void* o) { return *static_cast<const element_map*>(o); }

bool emap_has(void* o, xapi_in<std::string> key) { return as_element_map(o).count(key.str()) > 0; }
bool emap_get(void* o, xapi_in<std::string> key, xapi_out<element> value) {
    const element_map& m = as_element_map(o);
    auto it = m.find(key.str());
    if (it == m.end())
        return false;
    value.set(it->second);
    return true;
}
size_t emap_size(void* o) { return as_element_map(o).size(); }
void emap_insert_all(void* o, xapi_in<element_map>::insert_fn callback, void* user) {
    for (const auto& entry : as_element_map(o))
        callback(user, xapi_in<std::string>(entry.first), xapi_in<element>(entry.second));
}

// --- vectors of elements ---

const element_vector& as_vector(void* o) { return *static_cast<const element_vector*>(o); }

xapi_in<element> vec_get(void* o, size_t index) { return xapi_in<element>(as_vector(o)[index]); }
size_t vec_size(void* o) { return as_vector(o).size(); }

// --- elements ---

int32_t el_type(void* o) { return as_element(o).type(); }

xapi_in<netbuf> el_buffer(void* o, int32_t kind) {
    const element& e = as_element(o);
    return e.type() == kind ? xapi_in<netbuf>(*e.c_netbuf()) : xapi_in<netbuf>();
}
xapi_in<netbuf> el_get_nb(void* o) { return el_buffer(o, element::type_binary); }
xapi_in<netbuf> el_get_nb_raw(void* o) { return el_buffer(o, element::type_raw_javascript_nb); }

xapi_in<std::string> el_text(void* o, int32_t kind) {
    const element& e = as_element(o);
    if (e.type() != kind)
        return xapi_in<std::string>(&xapi_in<std::string>::local_table, nullptr);
    return xapi_in<std::string>(*e.c_string());
}
xapi_in<std::string> el_get_str(void* o) { return el_text(o, element::type_string); }
xapi_in<std::string> el_get_str_raw(void* o) { return el_text(o, element::type_raw_javascript); }

xapi_in<element_vector> el_get_array(void* o) {
    const element_vector* a = as_element(o).c_array();
    return a ? xapi_in<element_vector>(*a)
             : xapi_in<element_vector>(&xapi_in<element_vector>::local_table, nullptr);
}
xapi_in<element_map> el_get_obj(void* o) {
    const element_map* m = as_element(o).c_object();
    return m ? xapi_in<element_map>(*m)
             : xapi_in<element_map>(&xapi_in<element_map>::local_table, nullptr);
}
int64_t el_get_num(void* o) {
    const long long* n = as_element(o).c_number();
    return n ? *n : 0;
}

void el_out_set(void* o, xapi_in<element> value) { value.make(*static_cast<element*>(o)); }

// --- small values ---

void bool_set(void* o, bool value) { *static_cast<bool*>(o) = value; }

plugin_abi::settings_origin origin_get(void* o) {
    return *static_cast<const plugin_abi::settings_origin*>(o);
}
void origin_set(void* o, plugin_abi::settings_origin value) {
    *static_cast<plugin_abi::settings_origin*>(o) = value;
}

}  // namespace

// --- tables ---

const xapi_in<std::string>::table xapi_in<std::string>::local_table = {0, &str_c_str, &str_size};
const xapi_out<std::string>::table xapi_out<std::string>::local_table = {0, &str_assign, &str_append,
                                                                         &str_clear};
const xapi_in<string_map>::table xapi_in<string_map>::local_table = {0, &smap_has, &smap_get,
                                                                     &smap_size, &smap_insert_all};
const xapi_out<string_map>::table xapi_out<string_map>::local_table = {0, &smap_out_clear,
                                                                       &smap_out_insert};
const xapi_in<element_map>::table xapi_in<element_map>::local_table = {0, &emap_has, &emap_get,
                                                                       &emap_size, &emap_insert_all};
const xapi_in<element_vector>::table xapi_in<element_vector>::local_table = {0, &vec_get, &vec_size};
const xapi_in<element>::table xapi_in<element>::local_table = {
    0, &el_type, &el_get_nb, &el_get_nb_raw, &el_get_str, &el_get_str_raw, &el_get_array, &el_get_obj,
    &el_get_num};
const xapi_out<element>::table xapi_out<element>::local_table = {0, &el_out_set};
const xapi_out<bool>::table xapi_out<bool>::local_table = {0, &bool_set};
const xapi_in<plugin_abi::settings_origin>::table xapi_in<plugin_abi::settings_origin>::local_table = {
    0, &origin_get};
const xapi_out<plugin_abi::settings_origin>::table
    xapi_out<plugin_abi::settings_origin>::local_table = {0, &origin_set};

// --- views over local values ---

xapi_in<netbuf>::xapi_in(const netbuf& nb) : body(nb.get_ptr()) {}

void xapi_in<netbuf>::copy_to(netbuf& target) const {
    if (body)
        target.assign_from_ptr(body);
    else
        target.clear();
}

xapi_out<netbuf>::xapi_out(netbuf& target) : body(target.get_ptr()) {}

void xapi_out<netbuf>::set_(void* target_body, void* raw) {
    if (!target_body)
        return;
    netbuf target(target_body, false);
    if (raw)
        target.assign_from_ptr(raw);
    else
        target.clear();
    target.detach_ptr();
}

std::string xapi_in<std::string>::str() const {
    if (is_null())
        return std::string();
    const size_t n = size_();
    return n ? std::string(c_str_(), n) : std::string();
}

int xapi_in<std::string>::cmp(const char* bytes, size_t length) const {
    const size_t mine = size_();
    const size_t n = mine < length ? mine : length;
    if (n) {
        const int c = std::memcmp(c_str_(), bytes, n);
        if (c)
            return c < 0 ? -1 : 1;
    }
    if (mine == length)
        return 0;
    return mine < length ? -1 : 1;
}

xapi_out<std::string>::xapi_out(std::string& target) : ops(&local_table), object(&target) {}

xapi_in<string_map>::xapi_in(const string_map& m) : ops(&local_table), object(const_cast<string_map*>(&m)) {}

void xapi_in<string_map>::insert_(void* user, xapi_in<std::string> key, xapi_in<std::string> value) {
    (*static_cast<string_map*>(user))[key.str()] = value.str();
}

void xapi_in<string_map>::copy_to(string_map& target) const {
    string_map copy;
    insert_all_(&insert_, &copy);
    target.swap(copy);
}

xapi_out<string_map>::xapi_out(string_map& target) : ops(&local_table), object(&target) {}

xapi_out<string_map>& xapi_out<string_map>::operator=(const string_map& m) {
    if (is_null())
        return *this;
    ops->clear_(object);
    for (const auto& entry : m)
        ops->insert_(object, xapi_in<std::string>(entry.first), xapi_in<std::string>(entry.second));
    return *this;
}

xapi_in<element_map>::xapi_in(const element_map& m)
    : ops(&local_table), object(const_cast<element_map*>(&m)) {}

void xapi_in<element_map>::insert_(void* user, xapi_in<std::string> key, xapi_in<element> value) {
    value.make((*static_cast<element_map*>(user))[key.str()]);
}

xapi_in<element_vector>::xapi_in(const element_vector& v)
    : ops(&local_table), object(const_cast<element_vector*>(&v)) {}

void xapi_in<element_vector>::make(element_vector& target) const {
    const size_t n = size_();
    target.resize(n);
    for (size_t i = 0; i < n; ++i)
        get_(i).make(target[i]);
}

xapi_in<element>::xapi_in(const element& e) : ops(&local_table), object(const_cast<element*>(&e)) {}

void xapi_in<element>::make(element& target) const {
    switch (type_()) {
        case element::type_null:
            target = element();
            return;
        case element::type_string:
            *target.make_string() = get_str_().str();
            return;
        case element::type_raw_javascript:
            *target.make_raw_javascript() = get_str_raw_().str();
            return;
        case element::type_array: {
            // Built aside: the view may read the target itself.
            element_vector items;
            get_array_().make(items);
            target.make_array()->swap(items);
            return;
        }
        case element::type_object: {
            element_map entries;
            get_obj_().insert_all_(&xapi_in<element_map>::insert_, &entries);
            target.make_object()->swap(entries);
            return;
        }
        case element::type_number:
            *target.make_number() = get_num_();
            return;
        case element::type_binary: {
            netbuf shared;
            get_nb_().copy_to(shared);
            target.make_netbuf()->swap(shared);
            return;
        }
        case element::type_raw_javascript_nb: {
            netbuf shared;
            get_nb_raw_().copy_to(shared);
            target.make_raw_javascript_nb()->swap(shared);
            return;
        }
        default:
            throw tovu::exception::function("make");
    }
}

xapi_out<element>::xapi_out(element& target) : ops(&local_table), object(&target) {}

void xapi_out<element>::set(const element& value) const { set_(xapi_in<element>(value)); }

xapi_out<bool>::xapi_out(bool& target) : ops(&local_table), object(&target) {}

xapi_in<plugin_abi::settings_origin>::xapi_in(const plugin_abi::settings_origin& value)
    : ops(&local_table), object(const_cast<plugin_abi::settings_origin*>(&value)) {}

xapi_out<plugin_abi::settings_origin>::xapi_out(plugin_abi::settings_origin& target)
    : ops(&local_table), object(&target) {}

// --- futures ---

void xapi_fut<element>::copy_into(const xapi_fut& target) const {
    if (is_null() || target.is_null())
        return;
    if (ops->version >= 1) {
        void* copy = target.ops->xapi_copy(target.object);
        if (!copy)
            return;
        ops->xapi_copy_into(object, xapi_fut(target.ops, copy));
        target.ops->xapi_del(copy);
        return;
    }
    element value;
    const char* error = ops->xapi_get_deprecated(object, xapi_out<element>(value));
    if (error)
        target.ops->xapi_set_exception(target.object, error);
    else
        target.ops->xapi_set(target.object, xapi_in<element>(value));
}
