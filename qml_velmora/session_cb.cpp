#include "qml_velmora/session_cb.h"

#include <QMetaObject>

#include "common/config_init.h"
#include "common/plugin_host.h"
#include "common/settings.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "qml_velmora/gui_executor.h"
#include "qml_velmora/qml_files.h"
#include "qml_velmora/xml2qml.h"
#include "common/dialogs.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/url.h"
#include "tovu-rpt/vorqhtml.h"

namespace velmora {

namespace {

int32_t g_options_count = 0;
int32_t g_optionsg_count = 0;
int32_t g_toast_count = 0;
int32_t g_dialog_cb_count = 0;
std::atomic<int> g_sequence{0};
std::atomic<int> g_auto_close{0};

tovu::rec_mutex g_notification_lock;
tovu::refc_obj<notification_i> g_notification;

const tovu::errlog g_single_log("velmora_callback_single");
const tovu::errlog g_got_code_log("got_code");
const tovu::errlog g_query_log("query_plugins");

int live_sessions() { return __atomic_load_n(&g_velmora_session_count, __ATOMIC_SEQ_CST); }
void live_add(int n) { __atomic_add_fetch(&g_velmora_session_count, n, __ATOMIC_SEQ_CST); }

void invoke_shutdown(const char* data) {
    netbuf b;
    b.append(std::string(data));
    const std::string name = "shutdown";
    plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>(name), xapi_in<netbuf>(b));
}

vorqjson::element text_object(std::initializer_list<std::pair<const char*, std::string>> members) {
    vorqjson::element e;
    vorqjson::object_type* o = e.make_object();
    for (const auto& m : members) *(*o)[m.first].make_string() = m.second;
    return e;
}

std::string tr_main(const std::string& text) { return get_translator().translate("main", text); }

}  // namespace

void register_session_counters() {
    static const bool once = [] {
        tovu::register_counter("velmora_session_count", &g_velmora_session_count);
        tovu::register_counter("velmora_options_count", &g_options_count);
        tovu::register_counter("velmora_optionsg_count", &g_optionsg_count);
        tovu::register_counter("velmora_toast_count", &g_toast_count);
        tovu::register_counter("velmora_dialog_cb_count", &g_dialog_cb_count);
        return true;
    }();
    (void)once;
}

void check_session_limit() {
    if (live_sessions() < 10) return;
    plugins::dump_counters();
    throw tovu::exception(tr_main("[]Maximum number of active sessions reached."));
}

void shutdown(bool ordered) {
    if (ordered) {
        invoke_shutdown("begin");
        invoke_shutdown("end");
    } else {
        invoke_shutdown("silent");
    }
}

void shutdown_logoff() { invoke_shutdown("logoff"); }
bool shutdown_allowed() { return live_sessions() != 0; }
int sessions_count() { return live_sessions(); }

void set_global_notification(tovu::refc_obj<notification_i> sink) {
    tovu::rec_lock l(g_notification_lock);
    g_notification = sink;
}

void count_auto_close() { ++g_auto_close; }

}  // namespace velmora

using namespace velmora;

qml_velmora_counter::qml_velmora_counter(QObject* parent) : QObject(parent) { live_add(1); }
qml_velmora_counter::~qml_velmora_counter() { live_add(-1); }

// ---- handler objects -------------------------------------------------------

class cb::options_state_callback : public plugin::state_callback_proxy {
public:
    options_state_callback(tovu::object<cb> owner, const plugin::state& node) : m_owner(std::move(owner)) {
        state_init(node.node());
    }

    tovu::fut<vorqjson::element> handle_callback_ex(const std::string& name, const vorqjson::element& args) override {
        if (name != "server_get") return plugin::state_callback_proxy::handle_callback_ex(name, args);
        tovu::object<cb> owner = m_owner;
        return tovu::pcall_(tovu::scheduler_pool(), [owner] { return server_list(owner); });
    }

    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override {
        cb& s = *m_owner.get();
        vorqjson::element answer;
        if (name == "stop") {
            s.stop();
        } else if (name == "force_stop") {
            s.stop();
            s.force_stop();
        } else if (name == "timestamp") {
            *answer.make_number() = s.session_duration();
        } else if (name == "check_transfer_status") {
            bool flag = false;
            s.check_transfer_status(flag, template_transfer);
            *answer.make_number() = flag ? 1 : 0;
        } else if (name == "transfer") {
            bool revoke = false;
            vorqjson::simplify(&args, revoke);
            *answer.make_string() = s.transfer_action(revoke, template_transfer);
        } else if (name == "request_email_template") {
            std::string which;
            vorqjson::simplify(&args, which);
            if (which == "transfer" || which == "attach") s.transfer_action(false, template_transfer);
            answer.set(s.request_email_template(which));
        } else if (name == "server_switch") {
            if (const std::string* address = args.c_string()) s.connect_switch(*address);
        }
        return answer;
    }

private:
    static vorqjson::element server_list(const tovu::object<cb>& owner) {
        std::vector<std::string> list;
        try {
            list = owner->rpc()->co_server_list();
        } catch (...) {
            // No server to ask: the list holds the original address alone.
            list.clear();
        }
        std::string original = owner->config()->get("connect_params.original");
        const size_t colon = original.find(':');
        if (colon != std::string::npos) original.resize(colon);
        list.insert(list.begin(), original);
        vorqjson::element e;
        e.set_array(list.begin(), list.end());
        return e;
    }

    tovu::object<cb> m_owner;
    tovu::object_counter<&g_options_count> m_live;
};

class cb::dialog_callback : public plugin::state_callback_proxy {
public:
    dialog_callback(tovu::object<cb> owner, const plugin::state& node) : m_owner(std::move(owner)) {
        state_init(node.node());
    }
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element&) override {
        if (name == "xmldialog_done") m_owner->eos_finalize();
        return vorqjson::element();
    }

private:
    tovu::object<cb> m_owner;
    tovu::object_counter<&g_dialog_cb_count> m_live;
};

class cb::velmora_callback_single : public plugin_abi::callback_ifc, public tovu::refc_obj_class {
public:
    explicit velmora_callback_single(tovu::object<cb> owner) : m_owner(std::move(owner)) {}
    int32_t add_ref() override { return m_refc.add(1); }
    int32_t release() override {
        const int32_t left = m_refc.add(-1);
        if (left == 0) tovu::refc_obj_default_destroy::destroy(this);
        return left;
    }
    int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf> data) override {
        try {
            netbuf copy;
            data.copy_to(copy);
            callback(name.str(), copy);
        } catch (...) {
            // A detached handler or a failing session: the event passes.
        }
        return 0;
    }
    virtual std::string name() = 0;
    virtual void callback(const std::string& name, const netbuf& data) = 0;

    tovu::object<cb> owner(bool detach) {
        tovu::rec_lock l(m_mutex);
        tovu::object<cb> copy = m_owner;
        if (detach) m_owner = tovu::object<cb>();
        return copy;
    }

private:
    tovu::object<cb> m_owner;
    tovu::rec_mutex m_mutex;
};

class cb::global_callback : public cb::velmora_callback_single {
public:
    using velmora_callback_single::velmora_callback_single;
    std::string name() override { return "shutdown"; }
    void callback(const std::string&, const netbuf& data) override {
        const std::string event = data.to_string();
        if (event == "suspend") {
            tovu::object<cb> s = owner(false);
            configuration_ptr c = s->config();
            if (c->get("session_params.shutdown_silent") != "true") {
                c->set("session_params.shutdown_silent", "true");
                s->state().state_callback_invoke(
                    "message.remote",
                    text_object({{"text_tr",
                                  "[context=main]Velmora session was stopped because Velmora Client was "
                                  "suspended. Please start a new session to reconnect to the remote device."}}),
                    true);
                s->stop();
            } else {
                s->force_stop();
            }
            return;
        }
        tovu::object<cb> s = owner(event == "silent");
        configuration_ptr c = s->config();
        c->set("session_params.shutdown_event", "true");
        long long restart = 0;
        vorqjson::element armed;
        if (c->get_element("desktop.restart_enabled", armed) && !vorqjson::simplify(&armed, restart))
            restart = tovu::atoi(c->get("desktop.restart_enabled"));
        if (restart != 0) {
            c->set("session_params.ignore_stop", "true");
            s->stop_with_resume_enabled();
            owner(true);
            return;
        }
        if (event == "logoff") {
            c->set("session_params.shutdown_silent", "true");
            s->stop();
        } else if (event == "end") {
            s->stop();
        } else if (event == "silent") {
            c->set("session_params.shutdown_silent", "true");
            if (s->connect_file_exists())
                s->stop();
            else
                s->force_stop();
        }
    }

private:
    tovu::object_counter<&g_optionsg_count> m_live;
};

class cb::toast_callback : public cb::velmora_callback_single {
public:
    toast_callback() : velmora_callback_single(tovu::object<cb>()) {}
    std::string name() override { return std::string(); }
    void callback(const std::string&, const netbuf&) override { m_handle = tovu::refc_obj<tovu::refc_obj_class>(); }

private:
    std::string m_text;
    tovu::refc_obj<tovu::refc_obj_class> m_handle;
    tovu::object_counter<&g_toast_count> m_live;
};

// ---- the session -------------------------------------------------------------

template <class F>
void cb::post_gui(F step) {
    tovu::object<cb> self = me();
    tovu::pcall_(qt_gui_executor(false), [self, step] {
        step(*self.get());
        return 0;
    });
}

tovu::object<cb> cb::me() { return tovu::object<cb>(this); }

cb::cb(bool client, std::string grid_conf, std::string broadcast_path)
    : m_client(client), m_grid_conf(std::move(grid_conf)), m_broadcast(std::move(broadcast_path)) {
    register_session_counters();
    const int n = ++g_sequence;
    const char* t = client ? "c" : "d";
    m_path = "ss." + std::to_string(n) + "_" + t;
    m_updater_key = "ss_" + std::to_string(n) + "_" + t;
    m_log_name = "cb " + m_path;
    m_log = tovu::errlog(m_log_name.c_str());
    if (m_broadcast.empty()) m_broadcast = "b_" + m_path;
    if (!client) m_broadcast.clear();

    m_view = configuration_simple(m_path);
    m_state = plugin::state(plugin_abi::g_init_ifc->root_state()->sub(xapi_in<std::string>(m_path)));
    vorqjson::element defaults;
    if (configuration_simple("config")->get_element("", defaults)) m_view->set_element("", defaults);
    m_view->set("this", m_path);
    if (!m_broadcast.empty()) m_view->set("session_broadcast", m_broadcast);
    m_view->set("status.code", "waiting");
    m_view->set("type", client ? "client" : "desk");
    settings::path_set(m_view, plugin_abi::RunningSession, m_path + ".settings.");
    settings::path_set(m_view, plugin_abi::CommandLine, m_path + ".app_on.");
    settings::path_set(m_view, plugin_abi::FeaturesSession, m_path + ".features.");
    vorqjson::element empty_list;
    empty_list.make_array();
    m_view->set_element("chat", empty_list);
    if (!m_grid_conf.empty()) {
        try {
            connect_options params;
            if (configuration_init::grid_connect_params(m_grid_conf, "Velmora", params)) {
                m_view->set_map("connect_params", params);
                m_view->set("grid_conf", m_grid_conf);
            }
        } catch (...) {
            // A grid without an address leaves the parameters unset.
        }
        if (m_view->get("options.auto_close") == "true") count_auto_close();
    }
    m_view->set("options.features", "velmora_v2");
    tovu::refc_obj<notification_i> sink;
    {
        tovu::rec_lock l(g_notification_lock);
        sink = g_notification;
    }
    init(m_view, sink);

    m_options = tovu_abi::refc_obj<options_state_callback>(new options_state_callback(me(), m_state));
    m_options->state_callback_add("stop");
    m_options->state_callback_add("force_stop");
    if (client) {
        m_options->state_callback_broadcast("stop", m_broadcast);
        m_options->state_callback_broadcast("force_stop", m_broadcast);
    }
    for (const char* p : {"timestamp", "transfer", "request_email_template", "check_transfer_status", "server_get",
                          "server_switch"})
        m_options->state_callback_add(p);
    m_global = tovu_abi::refc_obj<global_callback>(new global_callback(me()));
    const std::string global_name = m_global->name();
    plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>(global_name), m_global.get(), true);
    m_toast = tovu_abi::refc_obj<toast_callback>(new toast_callback());

    const std::string page = configuration_simple("config.qml")->get("session");
    m_page = openQMLFile(page, false, m_path);
    set_status("init");
}

cb::~cb() {
    m_log.fmt_verbose("in");
    // The last handle may go on any thread: the page is only touched on its own.
    if (!m_page.isNull()) {
        QPointer<QObject> page = m_page;
        tovu::pcall_(qt_gui_executor(false), [page] {
            if (page) QMetaObject::invokeMethod(page.data(), "close", Qt::QueuedConnection);
            return 0;
        });
    }
    // This session is the last one still counted.
    if (g_auto_close != 0 && live_sessions() <= 1) velmora_qml::qml_on_terminate();
}

void cb::set_status(const std::string& value) { m_view->set("status", value); }

void cb::cb_message(const std::string& title, const std::string& text, unsigned) {
    m_state.state_callback_invoke("message.async", text_object({{"text", text}, {"title", title}}), true);
}

void cb::cb_canceled() { set_status("canceled"); }
void cb::cb_connected() {
    if (!m_peer_joined) set_status("connected");
}
void cb::cb_waiting() {
    if (!m_peer_joined) set_status("waiting");
}

void cb::cb_session_continue() {
    m_eos_wanted = true;
    m_peer_joined = true;
    try {
        const std::string file = velmora_qml::get_resource_path(
            "conf_static", m_client ? "dialogs_client.ini" : "dialogs.ini");
        const std::string text = language::get_dialog_ini_(get_translator().language(), file, "eos_dialog");
        if (text.empty()) throw tovu::exception::function("cb_session_continue");
        // A dialog that cannot become a page is known now, not at the end.
        xml_dialog_read(text);
        m_view->set("options.eos_dialog", text);
    } catch (const tovu::exception& e) {
        m_log.fmt_verbose("not showing eos: %1%", e.description());
    }
    set_status("continue");
}

void cb::cb_stopped() {
    m_chat_transcript = m_state.state_callback_invoke("chat.transcript", vorqjson::element(), false);
    if (m_client && !m_broadcast.empty()) {
        const std::string sid = m_view->get("session_params.sid_string");
        configuration_ptr group = configuration_simple(m_broadcast);
        if (!sid.empty() && group->get(sid) == m_path) {
            group->set_element(sid, vorqjson::element());
            vorqjson::element to;
            *to.make_string() = m_broadcast;
            tovu::fut<vorqjson::element> switched = m_state.state_callback_invoke("attached_switch", to, false);
            tovu::object<cb> self = me();
            tovu::pcall_(tovu::executor::immediate, [self](tovu::pcatch_t<vorqjson::element>&) {
                self->post_gui([](cb& s) { s.eos_end(); });
                return 0;
            }, tovu::pcatch(tovu::executor::immediate, switched));
            return;
        }
    }
    post_gui([](cb& s) { s.eos_end(); });
}

void cb::cb_restarting() {}

void cb::cb_connect_error(const std::string& text) {
    set_status("error");
    m_view->set("connect.error", text);
    m_error_message = m_state.state_callback_invoke(
        "message.async", text_object({{"text", text}, {"title", tr_main("[]Connection Error")}}), true);
    m_error_shown = true;
    clearing();
}

void cb::cb_service_ready(const std::string&) {}
void cb::cb_service_address(const std::string&, const std::string&) {}

void cb::cb_server_call(const netbuf& call) {
    // Only the call's name: its arguments may carry what users typed.
    netbuf copy(call);
    std::string name;
    try {
        tovu_packet<std::string>::pop(copy, name);
    } catch (const tovu::exception&) {
        name = "(unnamed)";
    }
    m_log.fmt_verbose("rpc: %1% (%2% bytes)", name, call.size());
}

bool cb::cb_login_prompt(std::string& user, std::string& password) {
    const std::map<std::string, std::string> auth = m_view->get_map("auth");
    auto u = auth.find("username");
    auto p = auth.find("password");
    user = u == auth.end() ? std::string() : u->second;
    password = p == auth.end() ? std::string() : p->second;
    return true;
}

void cb::cb_got_code(const std::string& code, const std::string& sid, const std::string& grid,
                     const std::string& server, const std::string& dbid) {
    const std::string file = m_view->get("options.code-output-file");
    if (!file.empty()) {
        std::string line = code + " " + sid + " " + grid + " " + server;
        if (!dbid.empty()) line += " " + dbid;
        try {
            tovu::put_file(file, line);
        } catch (const tovu::exception&) {
            g_got_code_log.fmt_verbose("could not write code to file: %1%", file);
        }
    }
    if (!dbid.empty()) m_updater_key = dbid;
}

void cb::cb_query_plugins(std::vector<std::map<std::string, std::string>>& list) {
    session::cb_query_plugins(list);
    if (!list.empty()) return;
    g_query_log.fmt_verbose("no plugins");
    try {
        netbuf bytes;
        tovu::get_file(bytes, velmora_qml::get_resource_path("plugins", "plugins.info"));
        std::vector<std::map<std::string, std::string>> shipped;
        tovu_packet<std::vector<std::map<std::string, std::string>>>::pop(bytes, shipped);
        list.swap(shipped);
    } catch (const tovu::exception&) {
        // No shipped list either.
    }
}

void cb::cb_remote_calls(std::map<std::string, std::string>& calls) { calls["message.remote"] = "message.async"; }

void cb::cb_attached_sessions(const netbuf& list) {
    if (!m_client) throw tovu::exception::function("cb_attached_sessions");
    netbuf copy(list);
    post_gui([copy](cb& s) { s.cb_attached_sessions_(copy); });
}

void cb::cb_attached_sessions_(const netbuf& list) {
    netbuf packet(list);
    std::set<std::string> attach, skip;
    try {
        tovu_packet<std::set<std::string>>::pop(packet, attach);
        tovu_packet<std::set<std::string>>::pop(packet, skip);
    } catch (const tovu::exception&) {
        // What was not read stays empty.
    }
    for (const std::string& k : skip)
        if (m_attached_keys.insert(k).second) m_log.fmt_verbose("skip attach: %1%", k);
    for (const std::string& entry : attach) {
        if (!m_attached_keys.insert(entry).second) continue;
        m_log.fmt_verbose("attaching session: %1%", entry);
        try {
            const auto p = cgi_parse_param(entry);
            const std::string sid = m_view->get("session_params.sid_string");
            if (sid.empty() || sid.find('.') != std::string::npos) continue;
            auto value = [&](const char* k) {
                auto it = p.find(k);
                return it == p.end() ? std::string() : it->second;
            };
            tovu::object<cb> linked(new cb(true, m_grid_conf, m_broadcast));
            configuration_ptr lc = linked->config();
            vorqjson::element lines;
            if (m_view->get_element("chat.lines", lines)) lc->set_element("chat.lines", lines);
            lc->set("session_params.code", value("code"));
            lc->set("session_params.attach_session", "true");
            lc->set("linked.root", sid);
            for (const char* k : {"app_on.connect.desktop.show", "app_on.connect.desktop.control", "app_run.desktop"})
                lc->set(k, "true");
            m_view->set("linked." + value("sid"), linked->path());
            lc->set("linked." + sid, m_path);
            configuration_ptr group = configuration_simple(m_broadcast);
            group->set(sid, m_path);
            group->set(value("sid"), linked->path());
            linked->connect();
        } catch (...) {
            // That entry is given up; the next one is tried.
        }
    }
}

// ---- end of session ------------------------------------------------------------

void cb::eos_end() {
    if (m_eos_wanted) {
        if (m_view->get("session_params.shutdown_silent") == "true") {
            m_log.fmt_verbose("silent shutdown: ignore eos dialog");
            m_eos_wanted = false;
        }
    }
    if (m_eos_wanted && m_view->get("session_params.__restore_connection__") == "true") {
        m_log.fmt_verbose("restored connection: ignore eos dialog");
        m_eos_wanted = false;
    }
    if (m_eos_wanted) {
        const bool has_dialog = !m_view->get("options.eos_dialog").empty();
        if (has_dialog) {
            tovu_abi::refc_obj<dialog_callback> d(new dialog_callback(me(), m_state));
            d->state_callback_add("xmldialog_done");
            tovu_abi::refc_obj<dialog_callback> earlier;
            {
                tovu::rec_lock l(m_handlers_lock);
                earlier = std::move(m_dialog);
                m_dialog = std::move(d);
            }
            if (earlier) earlier->state_callback_clear();
            m_view->set("running_eos", "true");
        }
        long long send_chat = 0;
        vorqjson::element e;
        if (m_view->get_element("options.send_chat_transcript", e)) vorqjson::simplify(&e, send_chat);
        m_log.fmt_verbose("setting wait for EOS: %1%, send chat: %2%", has_dialog, send_chat);
        if (!has_dialog && send_chat != 1) m_eos_wanted = false;
    }
    if (!m_eos_wanted) {
        m_chat_transcript = tovu::fut<vorqjson::element>();
        m_chat_transcript.set_exception(tovu::exception());
    }
    m_peer_joined = false;
    if (!m_error_shown) {
        m_error_message = tovu::fut<vorqjson::element>();
        m_error_message.set_exception(tovu::exception());
    }
    clearing();
    tovu::object<cb> self = me();
    tovu::pcall_(tovu::executor::immediate,
                 [self](tovu::pcatch_t<vorqjson::element>& transcript, tovu::pcatch_t<vorqjson::element>&) {
                     self->eos_disconnecting(transcript);
                     return 0;
                 },
                 tovu::pcatch(tovu::executor::immediate, m_chat_transcript),
                 tovu::pcatch(tovu::executor::immediate, m_error_message));
}

void cb::eos_disconnecting(const tovu::pcatch_t<vorqjson::element>& transcript) {
    m_chat_transcript = tovu::fut<vorqjson::element>();
    m_log.fmt_verbose("disconnecting");
    set_status("disconnected");
    if (transcript.is1()) {
        eos_transcript_ready(transcript.get1());
        return;
    }
    m_log.fmt_verbose("chat err: %1%", transcript.get2().description());
    post_gui([](cb& s) { s.eos_disconnected(); });
}

void cb::eos_transcript_ready(const vorqjson::element& transcript) {
    if (const std::string* text = transcript.c_string()) {
        if (!text->empty()) {
            m_transcript_text = *text;
            m_transcript_plain = xstd::from_wide(
                XSTD_CP_UTF8, tovu::vorqhtml_as_guitext(xstd::to_wide(XSTD_CP_UTF8, *text)));
        }
    }
    const std::string dialog = m_view->get("options.eos_dialog");
    if (dialog.empty()) {
        post_gui([](cb& s) { s.eos_finalize(); });
        return;
    }
    try {
        std::map<std::string, std::string> values;
        if (!m_transcript_text.empty()) {
            values["@CHAT_TRANSCRIPT_PLAIN@"] = m_transcript_plain;
            values["@CHAT_TRANSCRIPT@"] = m_transcript_text;
        }
        const std::string qml = xml_dialog_2_qml(dialog, values);
        vorqjson::element data;
        vorqjson::object_type* members = data.make_object();
        for (const auto& v : values) {
            std::string member = v.first;
            replace_all(member, ".", "_");
            (*members)[member] = text_object({{"k", v.first}, {"v", v.second}});
        }
        m_state.state_set("eos.data", data);
        post_gui([qml](cb& s) { s.eos_show_dialog(qml); });
    } catch (const std::exception& e) {
        m_log.fmt_verbose("no eos dialog: %1%", std::string(e.what()));
        post_gui([](cb& s) { s.eos_finalize(); });
    }
}

void cb::eos_show_dialog(const std::string& qml) {
    const std::string path = saveQMLDialogData(qml);
    if (path.empty()) {
        // Nothing could show the dialog, so nothing would ever answer it.
        m_log.fmt_verbose("eos dialog not saved: finalizing");
        eos_finalize();
        return;
    }
    m_log.fmt_verbose("eos dialog: %1%", path);
    vorqjson::element arg;
    *arg.make_string() = path;
    tovu::fut<vorqjson::element> shown = m_state.state_callback_invoke("finalize_eos", arg, true);
    m_log.fmt_verbose("attached to session page");
    // A page that cannot take the dialog lets the session end all the same.
    tovu::object<cb> self = me();
    tovu::pcall_(tovu::executor::immediate, [self](tovu::pcatch_t<vorqjson::element>& outcome) {
        if (outcome.is2()) {
            self->m_log.fmt_verbose("finalize_eos failed: %1%", outcome.get2().description());
            self->post_gui([](cb& s) { s.eos_finalize(); });
        }
        return 0;
    }, tovu::pcatch(tovu::executor::immediate, shown));
}

void cb::eos_finalize() {
    if (m_finalized.exchange(true)) return;
    m_log.fmt_verbose("session finalize");
    vorqjson::element eos;
    if (m_state.state_get("eos", eos)) {
        std::string name = "results";
        if (const vorqjson::element* r = eos.c_get("results"))
            if (const std::string* s = r->c_string()) name = *s;
        std::map<std::string, std::string> values;
        if (const vorqjson::element* d = eos.c_get("data"))
            if (const vorqjson::object_type* o = d->c_object())
                for (const auto& m : *o) {
                    std::string k, v;
                    if (const vorqjson::element* ke = m.second.c_get("k")) vorqjson::simplify(ke, k);
                    // A password field's value is kept as a secret.
                    const vorqjson::element* ve = m.second.c_get("v");
                    if (!ve) ve = m.second.c_get("secret");
                    if (ve) vorqjson::simplify(ve, v);
                    values[k] = v;
                }
        netbuf packet;
        tovu_packet<std::string>::push(packet, name);
        tovu_packet<std::map<std::string, std::string>>::push(packet, values);
        queue_result(packet);
        m_log.fmt_verbose("saving eos");
    }
    long long send_chat = 0;
    vorqjson::element e;
    if (m_view->get_element("options.send_chat_transcript", e)) vorqjson::simplify(&e, send_chat);
    if (send_chat == 1) {
        netbuf packet;
        tovu_packet<std::string>::push(packet, std::string(m_client ? "client_chat" : "desk_chat"));
        tovu_packet<std::map<std::string, std::string>>::push(
            packet, {{"CHAT_TRANSCRIPT_PLAIN", m_transcript_plain}, {"CHAT_TRANSCRIPT", m_transcript_text}});
        queue_result(packet);
        m_log.fmt_verbose("saving chat");
    }
    tovu::object<cb> self = me();
    tovu::pcall_(get_executor(pool_1), [self] {
        self->flush_session_data();
        return 0;
    });
    m_view->set("running_eos", "false");
    tovu_abi::refc_obj<dialog_callback> d;
    {
        tovu::rec_lock l(m_handlers_lock);
        d = std::move(m_dialog);
    }
    if (d) d->state_callback_clear();
    eos_disconnected();
}

void cb::eos_disconnected() {
    const std::string destination = m_view->get("recording.destination_first");
    if (!destination.empty()) {
        m_state.state_settings_init();
        if (m_state.state_settings_get_str("recording.open_at_end") != "false") {
            live_add(1);
            const std::string path = m_path;
            tovu::pcall_(qt_gui_executor(false), [path] {
                live_add(-1);
                VorqQuickView* window = openQMLFile("qml/common/OpenRecording.qml", false, path);
                if (window) {
                    qml_velmora_counter* counter = new qml_velmora_counter();
                    QObject::connect(window, &VorqQuickView::startClose, counter, &QObject::deleteLater);
                    QMetaObject::invokeMethod(window, "show", Qt::QueuedConnection);
                }
                return 0;
            });
        }
    }
    set_status("disconnected");
}

void cb::clearing() {
    m_log.fmt_verbose("clearing");
    m_updater_key.clear();
    tovu_abi::refc_obj<options_state_callback> options;
    tovu_abi::refc_obj<global_callback> global;
    tovu_abi::refc_obj<toast_callback> toast;
    {
        tovu::rec_lock l(m_handlers_lock);
        options = std::move(m_options);
        global = std::move(m_global);
        toast = std::move(m_toast);
    }
    if (options) {
        options->state_callback_clear();
        m_log.fmt_verbose("options: %1%", options->m_refc.count());
    }
    if (global) {
        global->owner(true);
        const std::string name = global->name();
        if (plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>(name), global.get(), false) != 0)
            g_single_log.fmt_verbose("cannot remove callback");
        m_log.fmt_verbose("globals: %1%", global->m_refc.count());
    }
    if (toast) m_log.fmt_verbose("toast: %1%", toast->m_refc.count());
    m_log.fmt_verbose("cleared");
}
