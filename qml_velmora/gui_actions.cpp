/*
 * Answers the calls that pages make on the state node "new" and deals with calls nobody registered
 * for. register_gui_actions installs one object for each purpose. Named actions enter at
 * handle_callback_ex, which starts the slow ones and returns a future, or passes the rest on to
 * handle_callback_. Starting a session first goes to the GUI thread, where sos_dialog may ask for
 * consent; the session is made after acceptance. Helper objects for checks and file selection are
 * reference counted and live as long as the task or checker holding them.
 */
#include "qml_velmora/gui_actions.h"

#include "qml_velmora/program_actions.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QRegularExpression>
#include <QString>
#include <atomic>
#include <map>

#include "services/app_shell.h"
#include "tovu-rpt/cmdline.h"
#include "common/config_init.h"
#include "common/configuration.h"
#include "common/dialogs.h"
#include "common/plugin_session.h"
#include "qml_velmora/session_cb.h"
#include "common/state_host.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/fmt.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/files.h"
#include "qml_velmora/gui_executor.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/address_checker.h"
#include "tovu-rpt/net/autotransport_c.h"
#include "tovu-rpt/net/conn_targets.h"
#include "tovu-rpt/net/connection_def.h"
#include "tovu-rpt/process.h"
#include "services/program_update.h"
#include "qml_velmora/qml_files.h"
#include "tovu-rpt/refc.h"
#include "qml_velmora/startup.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/timer.h"
#include "qml_velmora/translations.h"
#include "tovu-rpt/url.h"
#include "qml_velmora/vorq_state.h"
#include "qml_velmora/xml2qml.h"
#include "QtUtils/file_select.h"

namespace {

// The counters need static storage, since their addresses serve as template arguments of
// object_counter and are handed to register_counter.
int32_t g_actions_count = 0;
int32_t g_unknown_count = 0;
int32_t g_sos_count = 0;
int32_t g_checker_count = 0;
// Stays zero: the start-of-session dialog's result is read once the page
// says it is done, no sink watches it.
int32_t g_notify_eos_count = 0;

const tovu::errlog g_log("gui_action");

typedef std::map<std::string, std::string> text_map;

text_map text_map_of(const vorqjson::element& e) {
    text_map m;
    // A failed conversion may leave part of the map filled, so it is emptied; callers then see
    // options that are absent rather than half read.
    if (!vorqjson::simplify(&e, m)) m.clear();
    return m;
}

vorqjson::element element_of(const text_map& m) {
    vorqjson::element e;
    e.set(m);
    return e;
}

// Callers test the result for emptiness, so an empty value is treated like a missing one.
std::string text_at(const vorqjson::element& args, const char* key) {
    return args.c_get_value_auto(key, nullptr, std::string());
}

// The path counts from the root: "new" for the actions, "dialogs.sos." plus a name for a dialog,
// and an empty path for unknown_gui_actions.
plugin_abi::state_ifc* node_at(const std::string& path) {
    return plugin_abi::g_init_ifc->root_state()->sub(xapi_in<std::string>(path));
}

// ---- start-of-session dialog ----------------------------------------------

class sos_dialog_callback : public plugin::state_callback_proxy {
public:
    sos_dialog_callback() : plugin::state_callback_proxy(tovu::executor::immediate) {}

    // Ends the dialog: marks "sos_done", drops the registration and turns the page's "eos.ok" into
    // the answer. It is called by the page and also directly when the window closes, so it may run
    // twice.
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element&) override {
        if (name != "xmldialog_done") return vorqjson::element();
        const plugin::state& node = get_state();
        node.state_set("sos_done", 1);
        state_callback_clear();
        vorqjson::element ok;
        bool accepted = false;
        // A missing "eos.ok" leaves accepted false, and one that cannot be read as a bool is
        // forced back to false. Consent thus needs an explicit true.
        if (node.state_get("eos.ok", ok) && !vorqjson::simplify(&ok, accepted)) accepted = false;
        try {
            answer.set(accepted);
        } catch (const tovu::exception&) {
            // A second "xmldialog_done" changes nothing.
        }
        return vorqjson::element();
    }

    // Settled at most once. When sos_dialog finds nothing to show, it is returned unset and must
    // not be waited for.
    tovu::fut<bool> answer;

private:
    tovu::object_counter<&g_sos_count> m_live;
};

// ---- address check, transport check, file selection -----------------------

class address_check_sink : public tovu::i_address_checker {
public:
    explicit address_check_sink(text_map options) : m_options(std::move(options)) {}
    // Settles the future when the checker lets go of the sink without a usable result, so a
    // waiting page gets an error instead of waiting forever. If done() has already answered,
    // set_exception throws and that is ignored.
    ~address_check_sink() override {
        try {
            result.set_exception(tovu::exception("Failed retrieving connection parameters from server."));
        } catch (const tovu::exception&) {
            // Answered already.
        }
    }
    text_map get_params() override { return m_options; }

    void done(autotransport* handle) override {
        // No answer is given here; the destructor reports the failure once the last reference
        // goes.
        if (!handle) return;
        text_map r;
        // Adapts the library's getters, which return a pointer and a length, to a string; a failed
        // call, a null pointer or a zero length all give an empty string.
        const auto text = [handle](int (*get)(autotransport*, const char**, int*)) {
            const char* p = nullptr;
            int n = 0;
            return get(handle, &p, &n) && p && n > 0 ? std::string(p, size_t(n)) : std::string();
        };
        // The requested port is the starting value; ports reported with the service address
        // further down replace it.
        if (!m_options["httpt_port"].empty()) r["httpt_port"] = m_options["httpt_port"];
        std::string original = text(&autotransport_get_original);
        if (!original.empty()) {
            // Keeps the part before the first colon: "box:8200" gives "box". Without a colon, find
            // returns npos and the whole text stays.
            r["original"] = original.substr(0, original.find(':'));
            const char *address = nullptr, *ports = nullptr;
            int address_length = 0, ports_length = 0;
            if (autotransport_get_service_address(handle, &address, &address_length, &ports, &ports_length) &&
                address && address_length > 0) {
                r["address"] = std::string(address, size_t(address_length));
                if (ports && ports_length > 0) r["httpt_port"] = std::string(ports, size_t(ports_length));
            }
            // Runs after address and port are in r, because it copies both into the grid's
            // settings.
            record_grid(handle, r);
        }
        const std::string server = text(&autotransport_get_server);
        if (!server.empty()) r["server"] = server;
        const std::string options = text(&autotransport_get_connect_options);
        if (!options.empty()) {
            // The connect options are in query-string form; a parameter that is not there becomes
            // an empty string in the reply.
            const url_params p = cgi_parse_param(options);
            const auto get = [&p](const char* k) {
                auto it = p.find(k);
                return it == p.end() ? std::string() : it->second;
            };
            r["reproduce"] = get("info::reproduce");
            r["transport"] = get("info::description");
            r["transport_type"] = get("info::transport");
        }
        try {
            result.set(element_of(r));
        } catch (const tovu::exception&) {
        }
    }

    tovu::fut<vorqjson::element> result;

private:
    // Compares the configured proxy address with the one being checked, after server_address has
    // split off the port. "box:8200" needs both "box" and "8200" to match, while a bare "box"
    // matches whatever the port is.
    bool names_command_line_server() {
        const std::string given = velmora::configuration_simple("config")->get("skip_start.proxy-address");
        if (given.empty()) return false;
        const size_t colon = given.find(':');
        if (given.substr(0, colon) != m_options["connect"]) return false;
        return colon == std::string::npos || given.substr(colon + 1) == m_options["httpt_port"];
    }

    // What the server told about itself becomes a stored grid; a failure
    // keeps what was recorded so far.
    void record_grid(autotransport* handle, text_map& r) {
        try {
            std::unique_ptr<tovu::connection_def> def(tovu::create_connection_def_from_autotransport(handle));
            const std::string grid = def->grid_conf;
            r["grid_conf"] = grid;
            const std::string service = m_options["service"];
            // Falls back to the address originally asked for when the server reported none of its
            // own.
            def->set_grid_setting(service + "::address", r.count("address") ? r["address"] : r["original"]);
            if (!r["httpt_port"].empty()) def->set_grid_setting(service + "::ports", r["httpt_port"]);
            // The grid's name enters the configuration path in encoded form, while "grid_conf"
            // below keeps the plain text.
            velmora::configuration_ptr view =
                velmora::configuration_simple("config.grids." + urlencode(grid, urlencode_strict, true));
            view->set("grid_conf", grid);
            view->set("grid_id", def->get_grid_id());
            // The original address and the type "user" are stored just when the request left
            // service_disable_rproxy empty.
            if (m_options["service_disable_rproxy"].empty()) {
                view->set("address", r["original"]);
                view->set("type", "user");
            }
            // The server the command line names is this run's grid, so the
            // pages' grid services find it without a page selecting it.
            if (names_command_line_server()) {
                g_log.fmt_verbose("default grid of the proxy address: %1%", grid);
                xstd::set_config_string_ex(xstd::storage_user, "Velmora\\default_grid", grid, xstd::storage_memory);
            }
        } catch (...) {
            g_log.fmt_verbose("grid not recorded");
        }
    }

    // Not const, because the lookups use operator[], which adds an empty entry for a missing key.
    text_map m_options;
};

class transport_checker_impl : public tovu::refc_obj_class {
public:
    explicit transport_checker_impl(text_map options) : m_options(std::move(options)) {}
    // Delivers the result: the last reference goes when run() is over, so an early return for an
    // empty address also yields an answer, namely an empty list.
    ~transport_checker_impl() override {
        // The handle goes first, since its report callback writes to m_report through a plain
        // pointer to this object.
        if (m_handle) {
            autotransport_disconnect(m_handle);
            autotransport_delete(m_handle);
        }
        vorqjson::element list;
        list.set_array(m_report.begin(), m_report.end());
        try {
            result.set(list);
        } catch (const tovu::exception&) {
        }
    }

    void run() {
        const tovu::errlog log("transport_checker");
        m_handle = autotransport_new();
        // The library takes a C callback, so the lambda captures nothing and gets the object
        // through the void pointer. It is installed before the check starts, or early lines would
        // be lost.
        autotransport_set_report(
            m_handle, [](void* me, const char* text) { static_cast<transport_checker_impl*>(me)->m_report.push_back(text); },
            this);
        const std::string host = m_options["connect"];
        if (host.empty()) {
            log.fmt_verbose("empty address was given");
            return;
        }
        // A list such as 443,80 gives its first port.
        long long port = tovu::destringify<long long>(m_options["httpt_port"]);
        // Out-of-range ports fall back to 7615: 0 and 70000 are replaced, 443 is kept.
        if (port <= 0 || port > 65535) port = 7615;
        autotransport_set_target(m_handle, (host + ":" + std::to_string(port)).c_str());
        autotransport_set_http(m_handle, 1);
        autotransport_set_https(m_handle, 1);
        log.fmt_verbose("starting check");
        // The findings arrive through the report callback and gather in m_report, one entry per
        // call.
        autotransport_report_transports(m_handle);
        log.fmt_verbose("done");
        autotransport_disconnect(m_handle);
    }

    tovu::fut<vorqjson::element> result;

private:
    text_map m_options;
    autotransport* m_handle = nullptr;
    std::vector<std::string> m_report;
    tovu::object_counter<&g_checker_count> m_live;
};

class file_select_impl : public tovu::refc_obj_class {
public:
    explicit file_select_impl(text_map options) : m_options(std::move(options)) {}

    // Posted to the GUI thread, as it opens a dialog. Keys and values of the request are passed on
    // as dialog options.
    void run() {
        QtUtils::file_select_opts opts;
        for (const auto& o : m_options)
            opts.options[QString::fromStdString(o.first)] = QString::fromUtf8(o.second.c_str());
        opts.mode = QtUtils::file_select_mode(m_options["type"], true);
        // This reply stands when the requested type gives mode 0: the page gets "valid" as "false"
        // and no dialog appears.
        text_map r{{"valid", "false"}};
        if (opts.mode != 0) {
            const bool ok = opts.run();
            r = QtUtils::file_select_reply(opts);
            // Written after the reply has replaced the map, so "valid" reflects the dialog's
            // outcome whatever the reply holds.
            r["valid"] = ok ? "true" : "false";
        }
        result.set(element_of(r));
    }

    tovu::fut<vorqjson::element> result;

private:
    text_map m_options;
    // Shares its counter with transport_checker_impl, so the figure published as
    // qml_transport_checker_count includes file selections.
    tovu::object_counter<&g_checker_count> m_live;
};

// ---- the actions -----------------------------------------------------------

class basic_gui_actions : public plugin::state_callback_proxy {
public:
    basic_gui_actions() : plugin::state_callback_proxy(qt_gui_executor(false)) {}

    // Picks how an action runs: session starts go through the consent dialog, checks and file
    // selection return a future at once, and other names are offered to program_action_ex before
    // the base class takes them on to handle_callback_.
    tovu::fut<vorqjson::element> handle_callback_ex(const std::string& name, const vorqjson::element& args) override {
        if (name == "request_code" || name == "resume_session" || name == "connect") {
            // Checked before any dialog opens, so nobody is asked for consent in vain.
            // client_session and desk_session check again, because other sessions may start while
            // the dialog is open.
            velmora::check_session_limit();
            // The task may run after the caller has let go of this object, so it holds a reference
            // of its own.
            tovu::refc_obj<basic_gui_actions> self(this);
            // The dialog is a window: it is made on the GUI thread.
            return tovu::punwrap(tovu::executor::immediate,
                                 tovu::pcall_(qt_gui_executor(false), [self, name, args] {
                                     return self.get()->confirmed(name, args);
                                 }));
        }
        if (name == "server_address") return server_address(args);
        if (name == "connect_options.check") {
            tovu::refc_obj<transport_checker_impl> checker(new transport_checker_impl(text_map_of(args)));
            // The future is copied out before the checker is handed over, because the checker's
            // lifetime then belongs to the pool task and its end is what fills in the answer.
            tovu::fut<vorqjson::element> answer = checker->result;
            tovu::pcall_(tovu::scheduler_pool(), [checker] { checker->run(); });
            return answer;
        }
        if (name == "connect_options.grid_conf") {
            text_map m = text_map_of(args);
            vorqjson::element e;
            *e.make_string() = velmora::configuration_init::grid_conf_from_address(m["connect"], m["httpt_port"]);
            return tovu::fut<vorqjson::element>(e);
        }
        if (name == "file.select") {
            tovu::refc_obj<file_select_impl> picker(new file_select_impl(text_map_of(args)));
            // Taken before posting, so the caller holds the future however soon the picker
            // finishes and is released.
            tovu::fut<vorqjson::element> answer = picker->result;
            tovu::pcall_(qt_gui_executor(false), [picker] { picker->run(); });
            return answer;
        }
        tovu::fut<vorqjson::element> started;
        // True means the action was taken and "started" holds its future; otherwise the call goes
        // on to the base class.
        if (velmora_qml::program_action_ex(name, args, started)) return started;
        return plugin::state_callback_proxy::handle_callback_ex(name, args);
    }

    // program_action comes first, so a name it accepts does not reach the branches below. A name
    // matched by none of them returns an empty element.
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override {
        vorqjson::element result;
        if (velmora_qml::program_action(name, args, result)) return result;
        if (name == "connect_options.import") {
            text_map options;
            tovu::import_connect_options(options, "Velmora");
            result = element_of(options);
        } else if (name == "connect_options.store") {
            text_map options;
            // Arguments that cannot be read as a text map are not stored; the reply is an empty
            // object either way.
            if (vorqjson::simplify(&args, options)) tovu::store_connect_options(options, "Velmora");
            result.make_object();
        } else if (name == "request_code" || name == "resume_session") {
            result = desk_session(name, args);
        } else if (name == "connect") {
            result = client_session(args);
        } else if (name == "install") {
            // Setup runs on the pool and the 0 is returned straight away, so the reply says that
            // it was posted, not how it ended.
            tovu::pcall_(tovu::scheduler_pool(), [] {
                std::vector<std::string> setup{std::string(), "--setup"};
                velmora::check_setup(setup);
            });
            *result.make_number() = 0;
        } else if (name == "run_installed") {
            *result.make_number() = 0;
            // On success the process ends in this call; the 0 is therefore seen by a page when
            // nothing was started.
            run_installed();
        }
        return result;
    }

private:
    // On the GUI thread: the start-of-session dialog first when the bundle
    // has one.
    tovu::fut<vorqjson::element> confirmed(const std::string& name, const vorqjson::element& args) {
        bool shown = false;
        tovu::fut<bool> answer = velmora_qml::sos_dialog(name, shown);
        // With no dialog shown the future is never set, so the action runs directly instead of
        // waiting for it.
        if (!shown) return plugin::state_callback_proxy::handle_callback_ex(name, args);
        tovu::refc_obj<basic_gui_actions> self(this);
        // Runs once the answer is there, back on the GUI thread, and receives it as the argument.
        return tovu::pcall_(qt_gui_executor(false), [self, name, args](bool accepted) {
            return self.get()->handle_callback_resume(name, args, accepted);
        }, answer);
    }

    vorqjson::element handle_callback_resume(const std::string& name, const vorqjson::element& args, bool accepted) {
        // A refusal is reported as an exception, so the page's call fails rather than returning an
        // empty result.
        if (!accepted) throw tovu::exception::function("handle_callback_resume");
        // Calls handle_callback_ and not handle_callback_ex, which would open the consent dialog
        // again.
        return handle_callback_(name, args);
    }

    // The reply to a page is the new session's path, by which it can find the session's state.
    static vorqjson::element slot(const tovu::object<cb>& session) {
        vorqjson::element e;
        *e.make_string() = session->path();
        return e;
    }

    static tovu::object<cb> make_session(bool client, const std::string& grid) {
        // Held for the construction alone; the caller connects or requests a code after it is
        // released.
        tovu::rec_lock l(tovu::g_global_mutex);
        return tovu::object<cb>(new cb(client, grid, std::string()));
    }

    // Grid and code are checked before the session is made, so a call with missing arguments
    // leaves none behind.
    vorqjson::element client_session(const vorqjson::element& args) {
        velmora::check_session_limit();
        const std::string grid = text_at(args, "grid_conf");
        if (grid.empty()) throw tovu::exception("no grid specified");
        const std::string code = text_at(args, "code");
        if (code.empty()) throw tovu::exception("no code specified");
        tovu::object<cb> session = make_session(true, grid);
        // Stored ahead of connect(), so the code is in the session's state when connecting begins.
        session->state().state_set("session_params.code", code);
        session->connect();
        return slot(session);
    }

    // Serves both request_code and resume_session. The first may carry a "session" to resume but
    // does not need one; the second fails without it.
    vorqjson::element desk_session(const std::string& name, const vorqjson::element& args) {
        velmora::check_session_limit();
        const std::string grid = text_at(args, "grid_conf");
        if (grid.empty()) throw tovu::exception("no grid specified");
        // Points into args, so it is valid just as long as they are; the value is passed to
        // state_set below.
        const vorqjson::element* auth = args.c_get("auth");
        if (!auth) throw tovu::exception("no auth specified");
        const std::string resume = text_at(args, "session");
        if (resume.empty() && name == "resume_session") throw tovu::exception("no session specified");
        tovu::object<cb> session = make_session(false, grid);
        if (name == "request_code") {
            const std::string cmdline = text_at(args, "cmdline");
            if (!cmdline.empty()) {
                // A command line given by the page is applied to this session's own configuration,
                // found under the session's path, and not to the program's.
                velmora::configuration_init init(velmora::configuration_simple(session->path()));
                init.read_cmdline(cmdline, true, nullptr);
            }
        }
        session->state().state_set("auth", *auth);
        if (!resume.empty()) session->state().state_set("session_params.resume_session_string", resume);
        // Comes last: the command line, the login and the resume string have to be in place when
        // the code is requested.
        session->requestcode();
        return slot(session);
    }

    // The stored path is started as the program it names, never read by a
    // shell: blanks and shell characters in it stay part of the name.
    static void run_installed() {
        const std::string path =
            xstd::get_config_string_ex(xstd::storage_system, velmora_qml::get_velmora_schema("::Gui"));
        if (path.empty() || !tovu::file_exists(path)) return;
        // If the start fails, this program simply keeps running.
        if (!tovu::process::start_detached(path, {})) return;
        g_log.fmt_verbose("installed program started; ending");
        // The process ends abruptly on the next line, so the log is written out first or its last
        // entries could be lost.
        tovu::errlog::wait_for_flush();
        tovu::silent_terminate(false);
    }

    // Fills in the defaults and splits the address at its first colon: "box:8200" becomes connect
    // "box" and httpt_port "8200", replacing a port passed separately. Without a colon the
    // separate port is kept.
    static tovu::fut<vorqjson::element> server_address(const vorqjson::element& args) {
        text_map options = text_map_of(args);
        if (options["service"].empty()) options["service"] = "Velmora";
        options["product"] = "Velmora";
        const std::string connect = options["connect"];
        const size_t colon = connect.find(':');
        if (colon != std::string::npos) {
            options["httpt_port"] = connect.substr(colon + 1);
            options["connect"] = connect.substr(0, colon);
        }
        tovu::refc_obj<address_check_sink> sink(new address_check_sink(options));
        tovu::fut<vorqjson::element> answer = sink->result;
        // Gives the checker its own reference to the sink. The local one ends with this function,
        // after which the checker alone decides when the sink's destructor runs.
        tovu::start_address_checker(tovu::refc_obj<tovu::i_address_checker>(sink.get()));
        return answer;
    }

    tovu::object_counter<&g_actions_count> m_live;
};

// ---- calls nobody registered ------------------------------------------------

class unknown_gui_actions : public plugin::state_callback_proxy {
public:
    // Attached to the root node, so the paths it receives are complete ones. The pattern fits
    // paths such as "ss.12_d.stop" or "ss.3_c.stop".
    unknown_gui_actions()
        : plugin::state_callback_proxy(qt_gui_executor(false)),
          m_stop(QStringLiteral("ss\\.[0-9]+_[dc]\\.stop")) {
        state_init(node_at(std::string()));
    }

    // Any path ending in ".message.async" is sent on to the root's "message.async". For
    // "ss.3_c.message.async", 20 characters long, the comparison starts at 6; the size test before
    // it keeps the subtraction from wrapping on shorter paths.
    tovu::fut<vorqjson::element> handle_callback_ex(const std::string& path, const vorqjson::element& args) override {
        static const std::string async = ".message.async";
        if (path.size() >= async.size() && path.compare(path.size() - async.size(), async.size(), async) == 0)
            return get_state().state_callback_invoke("message.async", args, true);
        return plugin::state_callback_proxy::handle_callback_ex(path, args);
    }

    vorqjson::element handle_callback_(const std::string& path, const vorqjson::element& args) override {
        // The argument may carry a login or a session's data: only its
        // redacted form reaches the log.
        tovu::errlog("gui_action").fmt_verbose("unknown: %1% data: %2%", path, velmora_qml::log_form(args));
        // A prefix test on 11 characters: these calls count as answered, with an empty element and
        // no message.
        if (path.compare(0, 11, "dialogs.sod") == 0) return vorqjson::element();
        // A stop call without a handler fails quietly: the caller gets the exception, but the user
        // sees no message box.
        if (m_stop.match(QString::fromStdString(path)).hasMatch())
            throw tovu::exception::function("handle_callback");
        const QString shown = QString::fromUtf8(path.c_str());
        // The text on screen is built from the redacted data as well, not from the raw arguments.
        const QString data = QString::fromUtf8(vorqjson::dump_element_html(velmora::redact_secrets(args)).c_str());
        // The desktop test comes first, so a path that fits both patterns gets the desktop
        // message. The boxes are modal, and the exception at the end is thrown after the user has
        // dismissed one.
        if (match_wildcard(path, "*.desktop*", 100000)) {
            QMessageBox::critical(nullptr, "Plugin error",
                                  QString("Desktop plugin event failed to execute. Possible corrupt installation "
                                          "detected. Event path: %1; data: %2")
                                      .arg(shown)
                                      .arg(data),
                                  QMessageBox::Ok);
        } else if (match_wildcard(path, "*.file_transfer*", 100000)) {
            QMessageBox::critical(nullptr, "Plugin error",
                                  QString("File transfer plugin event failed to execute. Possible corrupt "
                                          "installation detected. Event path: %1; data: %2")
                                      .arg(shown)
                                      .arg(data),
                                  QMessageBox::Ok);
        } else {
            QMessageBox::warning(nullptr, "Unknown handler", QString("path: %1; data: %2").arg(shown).arg(data),
                                 QMessageBox::Ok);
        }
        // The page learns that nothing answered: a null would look like a
        // handler that did.
        throw tovu::exception("no handler");
    }

private:
    // Built once with the object, since each unknown call is matched against it.
    QRegularExpression m_stop;
    tovu::object_counter<&g_unknown_count> m_live;
};

// The plug-ins' file selection: no save dialog, and no reply unless
// something was chosen.
int32_t program_file_select(xapi_in<std::map<std::string, std::string>> options,
                            xapi_out<std::map<std::string, std::string>> result) {
    // The return value is 0 on every path, so a caller can tell a choice from a cancelled dialog
    // just by whether the result was filled in.
    text_map request;
    options.copy_to(request);
    if (request.empty()) return 0;
    QtUtils::file_select_opts opts;
    for (const auto& o : request) {
        // The mode comes from "type", which is still passed on as an option like the other
        // entries.
        if (o.first == "type") opts.mode = QtUtils::file_select_mode(o.second, false);
        opts.options[QString::fromStdString(o.first)] = QString::fromUtf8(o.second.c_str());
    }
    if (opts.mode == 0 || !opts.run()) return 0;
    result = QtUtils::file_select_reply(opts);
    return 0;
}

// Both are null until register_gui_actions has run. It adds a reference to each object that is not
// released here, so they stay for the rest of the process.
basic_gui_actions* g_actions = nullptr;
unknown_gui_actions* g_unknown = nullptr;

}  // namespace

namespace velmora_qml {

// Has three outcomes: no dialog in the bundle, with shown false and a future that is never set; a
// dialog on its way, with shown true and a future to wait for; or an exception. Call it on the GUI
// thread, as it makes a window.
tovu::fut<bool> sos_dialog(const std::string& action, bool& shown) {
    const tovu::errlog log("sos_dialog");
    shown = false;
    tovu::refc_obj<sos_dialog_callback> callback(new sos_dialog_callback());
    // Connecting reads the client's dialog file; request_code and resume_session read the other
    // one.
    const bool client = action == "connect";
    const std::string file = get_resource_path("conf_static", client ? "dialogs_client.ini" : "dialogs.ini");
    const std::string description =
        velmora::language::get_dialog_ini_(app_translator()->language(), file, "sos_dialog");
    if (description.empty()) {
        log.fmt_verbose("not showing sos: %1%", tovu::exception::function("run").description());
        return callback->answer;
    }
    // A bundle that asks for consent gets it or no session: a dialog that
    // cannot be shown fails the action.
    try {
        std::map<std::string, std::string> none;
        const std::string qml = velmora::xml_dialog_2_qml(description, none);
        const std::string path = qml.empty() ? std::string() : saveQMLDialogData(qml);
        // An empty conversion and a failed save both end here, so neither passes for a bundle
        // without a dialog.
        if (path.empty()) throw tovu::exception::function("run");
        std::string base = tovu::basename(path);
        // Drops the last four characters of the file name, such as an ending ".qml", to name the
        // node after the file; a name shorter than four gives an empty stem.
        const std::string node = "dialogs.sos." + base.substr(0, base.size() >= 4 ? base.size() - 4 : 0);
        log.fmt_verbose("starting sos in: %1%", node);
        // The callback is bound to the same node that the page is opened with, which is how it
        // sees the page's "eos.ok".
        callback->state_init(node_at(node));
        VorqQuickView* window = openQMLFile(path, false, node);
        if (!window) throw tovu::exception::function("run");
        callback->state_callback_add("xmldialog_done");
        // A window closed before the page said how it ended is declined,
        // never left waiting.
        QObject::connect(window, &VorqQuickView::startClose,
                         [callback] { callback->handle_callback_("xmldialog_done", vorqjson::element()); });
        callback->get_state().state_set("sos_done", 0);
        // Queued, so the window appears after the callback, the close handler and "sos_done" are
        // all in place.
        QMetaObject::invokeMethod(window, "show", Qt::QueuedConnection);
    } catch (const tovu::exception& e) {
        log.fmt_verbose("cannot show sos: %1%", e.description());
        // Takes back the registration before rethrowing, so a half-opened dialog leaves no handler
        // on the node.
        callback->state_callback_clear();
        throw;
    }
    // Set last: a caller that catches the exception still finds it false.
    shown = true;
    return callback->answer;
}

void register_gui_counters() {
    static const std::pair<const char*, int32_t*> counters[] = {
        {"velmora_sos_dialog_cb_count", &g_sos_count},   {"qml_notify_eos_count", &g_notify_eos_count},
        {"qml_gui_unknown_count", &g_unknown_count},     {"qml_gui_actions_count", &g_actions_count},
        {"qml_transport_checker_count", &g_checker_count},
    };
    velmora::register_session_counters();
    for (const auto& c : counters) tovu::register_counter(c.first, c.second);
}

void register_gui_actions() {
    // A second call returns here, so neither the counters nor the handlers are registered twice.
    if (g_actions) return;
    register_gui_counters();
    g_actions = new basic_gui_actions();
    g_actions->add_ref();
    // The node has to be set before the names are added below, because they are registered on it.
    g_actions->state_init(node_at("new"));
    // Just the names listed here are registered on "new", so a new action needs an entry here as
    // well as a branch in the class above.
    std::vector<const char*> names{"request_code", "resume_session", "connect", "upgrade_check",
                                   "periodical_upgrade_check", "run_ostrevo"};
    // An instant run offers "install" and an installed one "upgrade", not both.
    names.push_back(tovu::instant_app ? "install" : "upgrade");
    for (const char* n : {"run_installed", "server_address", "connect_options.import", "connect_options.store",
                          "connect_options.check", "connect_options.grid_conf", "file.select", "run_external",
                          "crash"})
        names.push_back(n);
    for (const char* n : names) g_actions->state_callback_add(n);

    g_unknown = new unknown_gui_actions();
    g_unknown->add_ref();
    // From here on, calls without a handler reach unknown_gui_actions, which shows a message and
    // fails the call.
    velmora::g_plugin_abi_impl_missing_handler = g_unknown;
    // A file selector that was set earlier is kept.
    if (!velmora::g_plugin_abi_impl_file_select) velmora::g_plugin_abi_impl_file_select = &program_file_select;
}

// Null before register_gui_actions; the caller receives a plain pointer with no reference added.
plugin_abi::state_callback_ifc* unknown_actions() { return g_unknown; }

plugin::state_callback_proxy* gui_actions() { return g_actions; }

}  // namespace velmora_qml
