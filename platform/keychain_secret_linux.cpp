// The desktop keyring through libsecret: see keychain.h.
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/keychain.h"

namespace platform {
namespace keychain {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.velmora.GenericPassword",
        // Found by service and account alone, whoever stored the item.
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

struct error_box {
    GError* e = nullptr;
    ~error_box() {
        if (e)
            g_error_free(e);
    }
};

template <typename T>
struct ref {
    T* p = nullptr;
    ~ref() {
        if (p)
            g_object_unref(p);
    }
};

struct item_list {
    GList* items = nullptr;
    ~item_list() { g_list_free_full(items, g_object_unref); }
};

int32_t status_of(const GError* e) {
    if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
        return locked;
    if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return no_such_keychain;
    if (e && g_dbus_error_is_remote_error(e)) {
        gchar* name = g_dbus_error_get_remote_error(e);
        const bool is_locked = name && g_str_equal(name, "org.freedesktop.Secret.Error.IsLocked");
        g_free(name);
        if (is_locked)
            return locked;
    }
    return service_failed;
}

// Whether GLib has a session bus to connect to without starting one: it
// would otherwise fork dbus-launch out of a threaded program and leave a
// bus behind that no keyring answers on.
bool session_bus_named() {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    struct stat st;
    return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
           S_ISSOCK(st.st_mode);
}

// A fresh proxy of the service each time: one cached across a bus that went
// away would fail for the rest of the process.
int32_t open(ref<SecretService>& service) {
    if (!session_bus_named())
        return not_available;
    error_box err;
    ref<GDBusConnection> bus;
    bus.p = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
    if (!bus.p)
        return not_available;
    // A bus that goes away is an error of the next operation, not the end
    // of the program (GLib's default for the shared session connection).
    g_dbus_connection_set_exit_on_close(bus.p, FALSE);
    service.p = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &err.e);
    if (!service.p)
        return status_of(err.e);
    // Open only makes a proxy: ask the service once, so that a name nobody
    // owns is its own error.
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.p));
    if (owner) {
        g_free(owner);
        return success;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.p, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer", "Ping",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err.e);
    if (!reply)
        return status_of(err.e);
    g_variant_unref(reply);
    return success;
}

struct attributes {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    attributes(const std::string& service, const std::string& account) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~attributes() { g_hash_table_unref(table); }
};

bool bad_names(const std::string& service, const std::string& account) {
    // A name with a NUL in it would be cut short, and so match another.
    return account.empty() || service.find('\0') != std::string::npos ||
           account.find('\0') != std::string::npos || !g_utf8_validate(service.data(), service.size(), nullptr) ||
           !g_utf8_validate(account.data(), account.size(), nullptr);
}

// A locked keyring may hold what a search does not show: its not-found is
// no answer.
bool default_locked(SecretService* service) {
    error_box err;
    ref<SecretCollection> c;
    c.p = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                           &err.e);
    return c.p && secret_collection_get_locked(c.p);
}

// The unlocked items of (service, account): item_not_found for none,
// locked when one is still locked after the service was asked to unlock it.
int32_t search(SecretService* service, const std::string& svc, const std::string& account, bool secrets,
               item_list& found) {
    attributes attrs(svc, account);
    error_box err;
    const int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    found.items = secret_service_search_sync(service, schema(), attrs.table, SecretSearchFlags(flags), nullptr,
                                             &err.e);
    if (err.e)
        return status_of(err.e);
    if (!found.items)
        return default_locked(service) ? locked : item_not_found;
    for (GList* l = found.items; l; l = l->next)
        if (secret_item_get_locked(SECRET_ITEM(l->data)))
            return locked;
    return success;
}

struct value {
    SecretValue* v;
    explicit value(const std::string& data)
        : v(secret_value_new(data.data(), gssize(data.size()), "application/octet-stream")) {}
    ~value() { secret_value_unref(v); }
};

int32_t store_new(SecretService* service, const std::string& svc, const std::string& account,
                  const std::string& data) {
    attributes attrs(svc, account);
    value secret(data);
    const std::string label = account + " (" + svc + ")";
    error_box err;
    if (!secret_service_store_sync(service, schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   secret.v, nullptr, &err.e))
        return status_of(err.e);
    return success;
}

int32_t set_all(const item_list& found, const std::string& data) {
    value secret(data);
    for (GList* l = found.items; l; l = l->next) {
        error_box err;
        if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), secret.v, nullptr, &err.e))
            return status_of(err.e);
    }
    return success;
}

// Adds the item or replaces its data.
int32_t put(SecretService* service, const std::string& svc, const std::string& account, const std::string& data) {
    item_list found;
    const int32_t st = search(service, svc, account, false, found);
    if (st == item_not_found)
        return store_new(service, svc, account, data);
    return st == success ? set_all(found, data) : st;
}

int32_t find_in(SecretService* service, const std::string& svc, const std::string& account, std::string* data) {
    item_list found;
    const int32_t st = search(service, svc, account, data != nullptr, found);
    if (st != success || !data)
        return st;
    SecretValue* secret = secret_item_get_secret(SECRET_ITEM(found.items->data));
    if (!secret)
        return service_failed;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret, &length);
    data->assign(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(secret);
    return success;
}

// The service and the items of (service, account), for an operation on
// that item.
int32_t open_search(const std::string& svc, const std::string& account, ref<SecretService>& s,
                    item_list& found) {
    if (bad_names(svc, account))
        return param_error;
    const int32_t st = open(s);
    return st == success ? search(s.p, svc, account, false, found) : st;
}

int32_t find_generic_password(const std::string& service, const std::string& account, std::string* data) {
    if (bad_names(service, account))
        return param_error;
    ref<SecretService> s;
    const int32_t st = open(s);
    return st == success ? find_in(s.p, service, account, data) : st;
}

int32_t add_generic_password(const std::string& service, const std::string& account, const std::string& data) {
    ref<SecretService> s;
    item_list found;
    const int32_t st = open_search(service, account, s, found);
    if (st == success)
        return duplicate_item;
    return st == item_not_found ? store_new(s.p, service, account, data) : st;
}

int32_t modify_generic_password(const std::string& service, const std::string& account,
                                const std::string& data) {
    ref<SecretService> s;
    item_list found;
    const int32_t st = open_search(service, account, s, found);
    return st == success ? set_all(found, data) : st;
}

int32_t delete_generic_password(const std::string& service, const std::string& account) {
    ref<SecretService> s;
    item_list found;
    const int32_t st = open_search(service, account, s, found);
    for (GList* l = st == success ? found.items : nullptr; l; l = l->next) {
        error_box err;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &err.e))
            return status_of(err.e);
    }
    return st;
}

}  // namespace

const store secret_service = {&find_generic_password, &add_generic_password, &modify_generic_password,
                              &delete_generic_password};

migration migrate_plaintext() {
    migration m;
    m.folder = plaintext_folder();
    std::vector<plaintext_item> items;
    const int32_t listed = list_plaintext(items);
    if (listed == item_not_found)
        return m;
    if (listed != success) {
        plaintext_item whole;
        whole.status = listed;
        m.kept.push_back(whole);
        return m;
    }
    ref<SecretService> s;
    const int32_t opened = items.empty() ? success : open(s);
    for (plaintext_item& it : items) {
        if (it.status == success)
            it.status = opened != success ? opened : bad_names(it.service, it.account) ? param_error
                                                                                       : put(s.p, it.service, it.account, it.data);
        std::string back;
        if (it.status == success)
            it.status = find_in(s.p, it.service, it.account, &back);
        if (it.status == success && back != it.data)
            it.status = service_failed;
        if (it.status == success)
            it.status = plaintext.remove(it.service, it.account);
        std::string().swap(it.data);
        if (it.status == success)
            ++m.moved;
        else
            m.kept.push_back(it);
    }
    m.folder_removed = m.kept.empty() && rmdir(m.folder.c_str()) == 0;
    return m;
}

std::string error_message(int32_t code) {
    switch (code) {
        case success:
            return "No error.";
        case io_error:
            return "The keychain could not be read or written.";
        case param_error:
            return "A parameter was not valid.";
        case write_permission:
            return "The keychain cannot be written.";
        case service_failed:
            return "The desktop keyring (Secret Service) failed the request.";
        case not_available:
            return "No desktop keyring: there is no D-Bus session bus to reach the Secret Service on.";
        case no_such_keychain:
            return "No desktop keyring is running: nothing answers the Secret Service "
                   "(org.freedesktop.secrets) on the session bus.";
        case invalid_keychain:
            return "The keychain folder is not private to this user.";
        case duplicate_item:
            return "The item already exists in the keychain.";
        case item_not_found:
            return "The item could not be found in the keychain.";
        case locked:
            return "The desktop keyring is locked: unlock it and try again.";
        default:
            return std::string();
    }
}

}  // namespace keychain
}  // namespace platform
