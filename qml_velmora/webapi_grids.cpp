#include "qml_velmora/webapi_grids.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQmlContext>
#include <QThread>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "common/config_init.h"
#include "common/plugin_def.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/net/connection_def.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/process.h"
#include "common/configuration.h"
#include "services/error_reporting.h"
#include "services/app_shell.h"
#include "qml_velmora/gui_executor.h"
#include "tovu-rpt/log.h"
#include "common/product.h"
#include "qml_velmora/qml_files.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/url.h"

namespace velmora_qml {

namespace {

typedef tovu::webapi2::string_map string_map;

int32_t g_grids_count = 0;
const bool g_counter_registered = [] {
    tovu::register_counter("qml_webapi2_grids_count", &g_grids_count);
    return true;
}();

std::mutex g_language_mutex;
std::string g_language;
std::atomic<int> g_language_generation{0};

std::string web_language() {
    std::lock_guard<std::mutex> l(g_language_mutex);
    return g_language;
}

bool on_gui_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Runs f on the GUI thread: at once when already there, else posted.
template <class F>
void on_gui(F f) {
    if (on_gui_thread()) {
        f();
        return;
    }
    tovu::pcall_(qt_gui_executor(false), std::move(f));
}

// Armed for the first connection to the maker's hosted service only.
std::atomic<bool> g_error_reporting_armed{false};

}  // namespace

class webapi2_obj::grid_cons : public tovu::refc_obj_class {
public:
    explicit grid_cons(const std::string& grid)
        : m_grid(grid), m_encoded(encoded(grid)), m_language_generation(g_language_generation.load()) {}

    ~grid_cons() override {
        for (QPointer<VorqQuickView>* page : {&m_server_page, &m_login_page})
            if (*page) (*page)->deleteLater();
    }

    // The pages and the keep-alive echo; after the grid is in the registry,
    // so that a page's window preparing this same grid finds it there.
    void start() {
        velmora::configuration_ptr pages = velmora::configuration_simple("config.qml");
        const std::string server = pages->get("server");
        m_login_path = pages->get("server_login");
        if (!server.empty()) {
            tovu::refc_obj<grid_cons> self(this);
            on_gui([self, server] {
                VorqQuickView* page = openQMLFile(server, true, "config.grids." + self->m_encoded);
                tovu::rec_lock l(self->m_mutex);
                self->m_server_page = page;
            });
        }
        struct keep_alive {
            tovu::refc_obj<grid_cons> grid;
            void run() { grid->keep_alive_echo(); }
        };
        tovu::schedule_task_executor(30000, tovu::periodic, tovu::scheduler_pool(),
                                     tovu::runnable_f<keep_alive>::make(new keep_alive{tovu::refc_obj<grid_cons>(this)}));
    }

    tovu::refc_obj<tovu::webapi2::i_client> alloc_client(const std::string& product);
    void set_weblogin(const std::string& token);
    void update_login_page();
    void keep_alive_echo();
    vorqjson::element try_session_ret(const std::string& websid, tovu::pcatch_t<vorqjson::element>& outcome);
    void client_closed(const std::string& service, const tovu::webapi2::i_client* client);
    void set_service_state(const std::string& service, const char* state) {
        velmora::configuration_simple("grids." + m_encoded + ".service")->set(service, state);
    }

    const std::string m_grid;
    const std::string m_encoded;

private:
    string_map session_params() {
        string_map params;
        {
            tovu::rec_lock l(m_mutex);
            if (!m_weblogin.empty()) params["hs"] = m_weblogin;
        }
        params["hl"] = web_language();
        return params;
    }

    tovu::object_counter<&g_grids_count> m_counter;
    tovu::rec_mutex m_mutex;
    std::map<std::string, tovu::refc_obj<tovu::webapi2::i_client>> m_clients;
    std::string m_weblogin;
    std::string m_service;
    std::string m_login_path;
    int m_language_generation;
    bool m_params_dirty = false;
    QPointer<VorqQuickView> m_server_page;
    QPointer<VorqQuickView> m_login_page;
};

namespace {

std::recursive_mutex g_registry_mutex;
// Never destroyed: grids live for the process, and their clients and sinks
// hold each other until then.
std::map<std::string, tovu::refc_obj<webapi2_obj::grid_cons>>& registry() {
    static auto* grids = new std::map<std::string, tovu::refc_obj<webapi2_obj::grid_cons>>();
    return *grids;
}

tovu::refc_obj<webapi2_obj::grid_cons> find_grid(const std::string& grid) {
    std::lock_guard<std::recursive_mutex> l(g_registry_mutex);
    auto it = registry().find(grid);
    return it == registry().end() ? tovu::refc_obj<webapi2_obj::grid_cons>() : it->second;
}

class webapi2_sink : public tovu::webapi2::i_sink {
public:
    webapi2_sink(const tovu::refc_obj<webapi2_obj::grid_cons>& grid, const std::string& service,
                 const string_map& options)
        : m_grid(grid), m_service(service), m_options(options) {}

    void set_client(const tovu::webapi2::i_client* client) {
        tovu::rec_lock l(m_mutex);
        m_client = client;
    }

    void connected() override {}
    void connected(const tovu::webapi2::string_map& info) override {
        m_grid->set_service_state(m_service, "connected");
        string_map options;
        {
            tovu::rec_lock l(m_mutex);
            options.swap(m_options);
        }
        // The maker's hosted service: "hosted_domain" of configuration.ini.
        const std::string hosted = velmora::configuration_simple("config.config")->get("hosted_domain");
        auto connect = options.find("connect");
        if (hosted.empty() || connect == options.end() || connect->second.size() < hosted.size() ||
            connect->second.compare(connect->second.size() - hosted.size(), hosted.size(), hosted) != 0)
            return;
        if (g_error_reporting_armed.exchange(true)) return;
        auto reproduce = info.find("info::reproduce");
        tovu::error_reporting_watch(velmora::get_loc_executable(), std::string(), connect->second,
                                    cgi_get_param(options, urlencode_strict),
                                    reproduce == info.end() ? std::string() : reproduce->second,
                                    std::string("Velmora_") + velmora::velmora_version(), velmora::get_loc_instance(),
                                    "dmp#out#txt#minicrash#crash");
    }
    void closed(const tovu::exception&) override {
        const tovu::webapi2::i_client* client;
        {
            tovu::rec_lock l(m_mutex);
            client = m_client;
        }
        m_grid->client_closed(m_service, client);
    }
    void session_token_changed(const std::string& token) override { m_grid->set_weblogin(token); }

private:
    tovu::refc_obj<webapi2_obj::grid_cons> m_grid;
    const std::string m_service;
    tovu::rec_mutex m_mutex;
    string_map m_options;
    const tovu::webapi2::i_client* m_client = nullptr;
};

}  // namespace

tovu::refc_obj<tovu::webapi2::i_client> webapi2_obj::grid_cons::alloc_client(const std::string& product) {
    const tovu::errlog log("get_service");
    tovu::refc_obj<tovu::webapi2::i_client> result;
    std::vector<tovu::refc_obj<tovu::webapi2::i_client>> to_update;
    {
        tovu::rec_lock l(m_mutex);
        std::string service = product;
        if (product == "API") service = m_service.empty() ? "Velmora" : m_service;
        if (service != m_service) {
            log.fmt_verbose("change service: %1%", service);
            m_service = service;
        }
        auto found = m_clients.find(service);
        if (found != m_clients.end()) {
            result = found->second;
        } else {
            velmora::connect_options options;
            if (!velmora::configuration_init::grid_connect_params(m_grid, service, options))
                throw tovu::exception::function("alloc_client");
            options["service"] = service;
            options["product"] = "Velmora";
            options["noping"] = std::string();
            tovu::refc_obj<webapi2_sink> sink(new webapi2_sink(tovu::refc_obj<grid_cons>(this), service, options));
            set_service_state(service, "connecting");
            result = tovu::webapi2::create(options, sink);
            sink->set_client(result.get());
            m_clients[service] = result;
            to_update.push_back(result);
        }
        const int generation = g_language_generation.load();
        if (generation != m_language_generation || m_params_dirty) {
            m_language_generation = generation;
            m_params_dirty = false;
            to_update.clear();
            for (auto& c : m_clients) to_update.push_back(c.second);
        }
    }
    if (!to_update.empty()) {
        const string_map params = session_params();
        for (auto& c : to_update) c->set_params(params);
    }
    return result;
}

void webapi2_obj::grid_cons::client_closed(const std::string& service, const tovu::webapi2::i_client* client) {
    tovu::refc_obj<tovu::webapi2::i_client> gone;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_clients.find(service);
        // A client made since for the service stays.
        if (it == m_clients.end() || it->second.get() != client) return;
        gone = it->second;
        m_clients.erase(it);
    }
    // Dropped first: whoever sees "broken" and calls gets a new client.
    set_service_state(service, "broken");
}

void webapi2_obj::grid_cons::set_weblogin(const std::string& token) {
    for (const std::string& path : {std::string("config.auth"), "grids." + m_encoded + ".auth"}) {
        velmora::configuration_ptr view = velmora::configuration_simple(path);
        if (token.empty())
            view->erase("weblogin");
        else
            view->set("weblogin", token);
    }
    bool flipped;
    {
        tovu::rec_lock l(m_mutex);
        if (token == m_weblogin) return;
        flipped = token.empty() != m_weblogin.empty();
        m_weblogin = token;
        m_params_dirty = true;
    }
    if (flipped) {
        tovu::refc_obj<grid_cons> self(this);
        tovu::pcall_(qt_gui_executor(false), [self] { self->update_login_page(); });
    }
}

// On the GUI thread. The page opens outside our lock, as in start(): its
// window prepares this grid under the grids' lock, which comes before ours.
void webapi2_obj::grid_cons::update_login_page() {
    bool open = false;
    std::string path;
    QPointer<VorqQuickView> closing;
    {
        tovu::rec_lock l(m_mutex);
        open = !m_weblogin.empty() && !m_login_page && !m_login_path.empty();
        path = m_login_path;
        if (m_weblogin.empty() && m_login_page) {
            closing = m_login_page;
            m_login_page = nullptr;
        }
    }
    if (open) {
        VorqQuickView* page = openQMLFile(path, true, "grids." + m_encoded);
        if (page) page->show();
        tovu::rec_lock l(m_mutex);
        m_login_page = page;
    } else if (closing) {
        velmora::configuration_simple("config")->erase("auth");
        velmora::configuration_simple("grids." + m_encoded)->erase("Vorq Ostrevo");
        closing->deleteLater();
    }
}

void webapi2_obj::grid_cons::keep_alive_echo() {
    tovu::refc_obj<tovu::webapi2::i_client> client;
    {
        tovu::rec_lock l(m_mutex);
        if (m_service.empty() || m_weblogin.empty()) return;
        auto it = m_clients.find(m_service);
        if (it == m_clients.end()) return;
        client = it->second;
    }
    try {
        vorqjson::element empty;
        empty.make_object();
        client->call("utils/echo/1", empty);
    } catch (...) {
        // Not awaited: a closed client is replaced by the next call.
    }
}

vorqjson::element webapi2_obj::grid_cons::try_session_ret(const std::string& websid,
                                                          tovu::pcatch_t<vorqjson::element>& outcome) {
    if (outcome.is2()) throw tovu::exception(outcome.get2());
    const vorqjson::element& result = outcome.get1();
    // The answer may carry the session's own secrets.
    tovu::errlog("session").fmt_verbose("session resolved: %1%", velmora::redact_secrets(result).to_javascript());
    std::string code;
    if (const vorqjson::element* c = result.c_get("result.code")) vorqjson::simplify(c, code);
    if (code == "OK") {
        set_weblogin(websid);
        try {
            vorqjson::element empty;
            empty.make_object();
            alloc_client("API")->call("utils/echo/1", empty);
        } catch (...) {
            // Not awaited.
        }
    }
    return result;
}

std::string webapi2_obj::encoded(const std::string& grid) { return urlencode(grid, urlencode_strict, true); }

tovu::refc_obj<tovu::webapi2::i_client> webapi2_obj::get_client(const std::string& grid, const std::string& product) {
    tovu::refc_obj<grid_cons> cons;
    {
        std::lock_guard<std::recursive_mutex> l(g_registry_mutex);
        auto it = registry().find(grid);
        if (it != registry().end()) {
            cons = it->second;
        } else {
            cons = tovu::refc_obj<grid_cons>(new grid_cons(grid));
            registry()[grid] = cons;
            cons->start();
        }
    }
    return cons->alloc_client(product);
}

void webapi2_obj::prepare_grid(const std::string& grid) {
    if (grid.empty() || find_grid(grid)) return;
    try {
        vorqjson::element empty;
        empty.make_object();
        for (const char* product : {"Vorq Ostrevo", "Velmora"}) get_client(grid, product)->call("utils/echo/1", empty);
    } catch (...) {
        // A grid without connection parameters is prepared by nobody.
    }
}

tovu::fut<vorqjson::element> webapi2_obj::try_session(const std::string& grid, const std::string& websid) {
    tovu::fut<vorqjson::element> failed;
    tovu::refc_obj<grid_cons> cons = find_grid(grid);
    if (!cons || websid.empty()) {
        failed.set_exception(tovu::exception::function("try_session"));
        return failed;
    }
    tovu::fut<vorqjson::element> query;
    try {
        tovu::refc_obj<tovu::webapi2::i_client> client = cons->alloc_client("API");
        client->set_params({{"hs", websid}, {"hl", web_language()}});
        vorqjson::element empty;
        empty.make_object();
        query = client->call("utils/users/query/1", empty);
    } catch (const tovu::exception& e) {
        failed.set_exception(e);
        return failed;
    }
    return tovu::pcall_(
        tovu::executor::immediate,
        [cons, websid](tovu::pcatch_t<vorqjson::element>& outcome) { return cons->try_session_ret(websid, outcome); },
        tovu::pcatch(tovu::executor::immediate, query));
}

void webapi2_obj::update_webapi_lng(const std::string& language) {
    {
        std::lock_guard<std::mutex> l(g_language_mutex);
        g_language = language;
    }
    ++g_language_generation;
}

}  // namespace velmora_qml

tovu::refc_obj<tovu::webapi2::i_client> VorqQuickView::getClient(const std::string& grid, const std::string& method) {
    const char* product = "API";
    if (method.compare(0, 8, "ostrevo/") == 0)
        product = "Vorq Ostrevo";
    else if (method.compare(0, 8, "velmora/") == 0)
        product = "Velmora";
    return velmora_qml::webapi2_obj::get_client(grid, product);
}

tovu::fut<vorqjson::element> VorqQuickView::trySession(const std::string& grid, const std::string& websid) {
    return velmora_qml::webapi2_obj::try_session(grid, websid);
}

void VorqQuickView::update_webapi_lng(const std::string& language) {
    velmora_qml::webapi2_obj::update_webapi_lng(language);
}

bool VorqQuickView::gridSelect(QString gri) {
    const std::string grid = gri.toUtf8().toStdString();
    if (grid.empty()) return false;
    tovu::connection_def user(xstd::storage_user), machine(xstd::storage_system);
    user.grid_conf = machine.grid_conf = grid;
    if (!user.exists() && !machine.exists()) return false;
    m_default_grid = grid;
    xstd::set_config_string_ex(xstd::storage_user, "Velmora\\default_grid", grid,
                               tovu::instant_app ? xstd::storage_memory : xstd::storage_file);
    if (m_context) m_context->setContextProperty("gridConf", gri);
    velmora_qml::webapi2_obj::prepare_grid(grid);
    return true;
}

QString VorqQuickView::gridGet(bool type_urlenc) {
    const std::string grid = type_urlenc ? velmora_qml::webapi2_obj::encoded(m_default_grid) : m_default_grid;
    return QString::fromUtf8(grid.data(), int(grid.size()));
}

QString VorqQuickView::getFullUser() {
    velmora::configuration_ptr root = velmora::configuration_simple("");
    vorqjson::element e;
    if (root->get_element("grids." + velmora_qml::webapi2_obj::encoded(m_default_grid) + ".user.id", e))
        if (const std::string* id = e.c_string())
            if (!id->empty()) return QString::fromUtf8(id->data(), int(id->size()));
    if (root->get_element("config.auth.user", e))
        if (const std::string* user = e.c_string()) return QString::fromUtf8(user->data(), int(user->size()));
    return QString();
}

namespace {

// Hexadecimal text as bytes; a text of odd length stays as it is, and a
// character that is no hexadecimal digit counts as 0.
std::string from_hex(const std::string& text) {
    std::string bytes = text;
    try {
        xstd::dehexcode(bytes);
    } catch (...) {
        return text;
    }
    return bytes;
}

}  // namespace

QString VorqQuickView::getOstrevoConnectAuthResponse(QString auth, QString pwd, bool pwd_md5) {
    const std::string password = pwd.toUtf8().toStdString();
    const std::string p = pwd_md5 ? from_hex(password) : tovu::get_md5(password);
    return QString::fromStdString(xstd::hexcode(tovu::get_md5(from_hex(auth.toUtf8().toStdString()) + p)));
}
