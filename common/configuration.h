// Views of the process's one configuration document.
//
// All live configuration and shared state sit in one vorqjson::i_dom. A view
// is fixed to a path prefix; a value written through one view is at once
// visible through every view whose prefix covers it, and watchers on any
// view hear the change (matched at path boundaries only: a watcher on
// "conn" does not hear "connection.status"). Every operation is one
// transaction on the document and is complete when it returns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/plugin_abi.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/vorqjson.h"
#include "tovu-rpt/vorqjson_dom.h"

namespace velmora {

class configuration_i : public tovu::refc_obj_class {
public:
    // A copy of the element at path; false when the path does not exist.
    virtual bool get_element(const std::string& path, vorqjson::element& out) = 0;
    // Members of an object or elements of an array; 0 for anything else.
    virtual uint32_t child_count(const std::string& path) = 0;
    // Replaces the value at path, creating the path.
    virtual void set_element(const std::string& path, const vorqjson::element& value) = 0;
    // Removes the member; a missing path is no error.
    virtual void erase(const std::string& path) = 0;
    // The view's prefix joined with path.
    virtual std::string full_path(const std::string& path) = 0;
    // Registers (add) or removes a watcher on path. With flush and an
    // existing path the watcher is told "" at once. Errors are swallowed.
    virtual void notify_manage(const std::string& path,
                               const tovu_abi::refc_obj<plugin_abi::state_notify_ifc>& watcher,
                               bool add, bool flush) = 0;
    // Forgets the view's own watcher records (the document keeps them).
    virtual void notify_clear() = 0;

    // A string (or buffer) element's bytes; "" for anything else.
    std::string get(const std::string& path);
    void set(const std::string& path, const std::string& value);
    // String members of an object; other members are skipped.
    std::map<std::string, std::string> get_map(const std::string& path);
    // Replaces the whole object.
    void set_map(const std::string& path, const std::map<std::string, std::string>& values);
    // String elements of an array, in order; others are skipped.
    std::vector<std::string> get_vector(const std::string& path);
    void set_vector(const std::string& path, const std::vector<std::string>& values);
    // Sets each entry under path, one transaction per key; other members stay.
    void append(const std::string& path, const std::map<std::string, std::string>& values);
};

typedef tovu::refc_obj<configuration_i> configuration_ptr;

// A new view of the process document (created on first use); "" is the root.
configuration_ptr configuration_simple(const std::string& prefix);

// The process document itself.
tovu::refc_obj<vorqjson::i_dom> configuration_document();

// Whether a key names a secret (passwords, tokens, secrets, proxy accounts):
// such values are shown and logged as "***".
bool is_secret_key(const std::string& key);
// A copy of e (a tree from the root) with every string under a secret key
// replaced by "***"; the schema entry of a secret setting stays readable
// except for its values (its default).
vorqjson::element redact_secrets(const vorqjson::element& e);
// Program arguments as shown: the values of "--password" and "--web-login",
// and secret keys inside option sets ("--conn-options", "--on-..."), as "***".
std::vector<std::string> redacted_args(const std::vector<std::string>& args);
// key=value pairs as URL parameters, secret values as "***".
std::string redacted_params(const std::map<std::string, std::string>& values);

}  // namespace velmora
