// The talk session: its call state (options callback), the handler proxy
// that reaches the module sockets, the connection watcher and the talk
// socket, which carries nothing but tells that the peer talks too.
#include "plugins/talk/plugin/call_state.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "tovu-rpt/clocks.h"
#include "tovu-rpt/timer.h"

namespace talk {

namespace {

tovu::errlog g_log("Talk plugin");

class talk_session;

std::string text_of(const vorqjson::element& e) {
    if (const std::string* s = e.c_string())
        return *s;
    if (const netbuf* nb = e.c_netbuf())
        return nb->to_string();
    return std::string();
}

// The call state machine of one session, fed by the "talk" node's events.
class options_state_callback : public plugin::state_callback_proxy {
public:
    options_state_callback(plugin_abi::session_program_ifc* program, talk_session* session);
    vorqjson::element handle_callback_(const std::string&, const vorqjson::element&) override {
        throw tovu::exception("handle_callback");
    }
    tovu::fut<vorqjson::element> handle_callback_ex(const std::string& name, const vorqjson::element& args) override {
        try {
            tovu::refc_obj<options_state_callback> self(this);
            tovu::pcall_(get_executor(0), [self, name, args]() { self.get()->handle_event(name, args); });
        } catch (const tovu::exception& e) {
            // The event was not taken: the caller hears so, not a success.
            tovu::fut<vorqjson::element> failed;
            failed.set_exception(e);
            return failed;
        }
        return tovu::fut<vorqjson::element>(vorqjson::element());
    }
    void handle_event(const std::string& name, const vorqjson::element& args);
    void drop_session();

private:
    tovu::rec_mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    // Touched only on the talk thread.
    uint32_t m_state = 0;
    // Names the session in the log.
    std::string m_prefix;
    live_count m_live{&g_options_count};
};

// Answers "audio_handler", "video_handler" and "check_handler": switches the
// module on and waits for its socket before handing the call on.
class not_running_proxy : public plugin::state_callback_proxy {
public:
    not_running_proxy(plugin_abi::session_program_ifc* program, const tovu::refc_obj<talk_manager>& m);
    vorqjson::element handle_callback_(const std::string&, const vorqjson::element&) override {
        throw tovu::exception("handle_callback");
    }
    tovu::fut<vorqjson::element> handle_callback_ex(const std::string& name, const vorqjson::element& args) override;
    void check_enable(const std::string& kind);
    tovu::fut<vorqjson::element> run_handler(const std::string& name, const vorqjson::element& args);
    void want_both() {
        m_audio_wanted = true;
        m_video_wanted = true;
    }
    void drop_session();
    const std::string& prefix() const { return m_prefix; }

private:
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program();

    tovu::rec_mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    tovu::refc_obj<talk_manager> m_manager;
    std::atomic<bool> m_audio_wanted{false};
    std::atomic<bool> m_video_wanted{false};
    std::string m_prefix;
    live_count m_live{&g_handler_count};
};

// "connection.status" changes as "connection_up" / "connection_down".
class handle_connection : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    explicit handle_connection(plugin_abi::session_program_ifc* program)
        : m_root(program->get_state(xapi_in<std::string>(std::string()))) {}
    int32_t notify(xapi_in<std::string>) override {
        std::string status;
        m_root.state_get("connection.status", status);
        vorqjson::element e;
        e.set(std::map<std::string, std::string>{{"action", status == "up" ? "connection_up" : "connection_down"}});
        m_root.state_callback_invoke("talk.handler", e, true);
        return 0;
    }
    const plugin::state& root() const { return m_root; }

private:
    plugin::state m_root;
    live_count m_live{&g_handle_connection_count};
};

class talk_socket : public plugin_abi::counted<plugin_abi::socket_sink> {
public:
    talk_socket(plugin_abi::session_program_ifc* program, plugin_abi::socket_trans* transport, uint32_t version)
        : m_program(program), m_transport(transport), m_remote_version(version) {}
    int32_t version() override { return 1; }
    void closed() override {
        m_transport = tovu_abi::refc_obj<plugin_abi::socket_trans>();
        m_program = tovu_abi::refc_obj<plugin_abi::session_program_ifc>();
    }
    void opened() override { tovu::errlog("talk_socket").fmt_verbose("start"); }
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf>) override { return 0; }
    int32_t forwarded(xapi_in<netbuf>) override { return 0; }

private:
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_transport;
    uint32_t m_remote_version;
    live_count m_live{&g_socket_count};
};

class talk_session : public plugin::session_base {
public:
    explicit talk_session(plugin_abi::session_program_ifc* program);
    void stop() override;
    bool accept(uint32_t v) override;
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans* socket) override;

private:
    tovu::refc_obj<options_state_callback> m_options;
    tovu_abi::refc_obj<handle_connection> m_connection;
    tovu::refc_obj<not_running_proxy> m_handlers;
    std::atomic<uint32_t> m_remote_version{0xffffffffu};
    live_count m_live{&g_session_count};
};

options_state_callback::options_state_callback(plugin_abi::session_program_ifc* program, talk_session*)
    : m_program(program), m_prefix(this_path(program)) {
    state_init(program->get_state(xapi_in<std::string>(std::string("talk"))));
    get_state().state_set("", vorqjson::element(), false);
    for (const char* n : {"handler", "audio_event", "video_event", "timestamp"})
        state_callback_add(n);
}

void options_state_callback::drop_session() {
    tovu::rec_lock l(m_mutex);
    m_program = tovu_abi::refc_obj<plugin_abi::session_program_ifc>();
}

void options_state_callback::handle_event(const std::string& name, const vorqjson::element& args) {
    const call_effects fx = call_event(m_state, name, args);
    for (const std::string& line : fx.logs)
        g_log.fmt_verbose("%1%", line);
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
    {
        tovu::rec_lock l(m_mutex);
        p = m_program;
    }
    for (const std::string& line : fx.chat_lines) {
        if (!p)
            break;
        std::map<std::string, std::string> fields{{"text", line}, {"translate", "true"}};
        p.get()->chat_append(xapi_in<std::map<std::string, std::string>>(fields));
    }
    m_state = fx.state;
    if (fx.write_status) {
        get_state().state_set("internal_status", fx.status, false);
        g_log.fmt_verbose("%1% internal_status \"%2%\"", m_prefix, fx.status);
    }
    for (const auto& call : fx.handler_calls)
        get_state().state_callback_invoke(call.first, call.second, true);
}

not_running_proxy::not_running_proxy(plugin_abi::session_program_ifc* program, const tovu::refc_obj<talk_manager>& m)
    : plugin::state_callback_proxy(m.get()->executor()), m_program(program), m_manager(m) {
    state_init(program->get_state(xapi_in<std::string>(std::string("talk"))));
    for (const char* n : {"audio_handler", "video_handler", "check_handler"})
        state_callback_add(n);
    m_prefix = this_path(program) + ".talk.";
}

tovu_abi::refc_obj<plugin_abi::session_program_ifc> not_running_proxy::program() {
    tovu::rec_lock l(m_mutex);
    return m_program;
}

void not_running_proxy::drop_session() {
    tovu::rec_lock l(m_mutex);
    m_program = tovu_abi::refc_obj<plugin_abi::session_program_ifc>();
}

tovu::fut<vorqjson::element> not_running_proxy::handle_callback_ex(const std::string& name,
                                                                  const vorqjson::element& args) {
    const std::string tail = "_handler";
    if (name.size() < tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        g_log.fmt_verbose("unknown request: %1%", name);
        throw tovu::exception("handle_callback_ex");
    }
    tovu::refc_obj<not_running_proxy> self(this);
    if (name == "check_handler") {
        const std::string kind = text_of(args);
        tovu::pcall_(m_manager.get()->executor(), [self, kind]() { self.get()->check_enable(kind); });
        return tovu::fut<vorqjson::element>(args);
    }
    g_log.fmt_verbose("calling handler: %1%", name);
    const tovu::executor ex = m_manager.get()->executor();
    return tovu::punwrap(ex, tovu::pcall_(ex, [self, name, args]() { return self.get()->run_handler(name, args); }));
}

void not_running_proxy::check_enable(const std::string& kind) {
    const bool flag = kind == "audio" ? m_audio_wanted.load() : m_video_wanted.load();
    g_log.fmt_verbose("check enable %1%:%2%", kind, flag ? 1 : 0);
    if (!flag)
        return;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    if (p)
        p.get()->enable_plugin(kind.c_str(), true);
}

tovu::fut<vorqjson::element> not_running_proxy::run_handler(const std::string& name, const vorqjson::element& args) {
    const bool audio = name.compare(0, 5, "audio") == 0;
    bool created = false;
    tovu::refc_obj<talk_manager::data> entry = m_manager.get()->find_or_create(m_prefix + name, created);
    tovu::refc_obj<talk_manager> m = m_manager;
    if (created)
        tovu::pcall_(m.get()->executor(), [entry](int&) { entry.get()->expire(0); },
                     tovu::ptimer(tovu::relative_time() + (audio ? 5000 : 20000)));
    (audio ? m_audio_wanted : m_video_wanted) = true;
    g_log.fmt_verbose("check enable %1%:%2%", audio ? "audio" : "video", 1);
    if (created) {
        tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
        if (!p)
            throw tovu::exception("get");
        p.get()->enable_plugin(audio ? "audio" : "video", true);
    }
    return tovu::pcall_(m.get()->executor(), [entry, name, args](bool&) -> vorqjson::element {
        tovu_abi::refc_obj<sink> s = entry.get()->socket;
        if (!s)
            throw tovu::exception("get");
        return s.get()->call_handler(xapi_in<std::string>(name), xapi_in<vorqjson::element>(args));
    }, entry.get()->ready);
}

talk_session::talk_session(plugin_abi::session_program_ifc* program) : session_base(program) {
    m_options = tovu::refc_obj<options_state_callback>(new options_state_callback(program, this));
    m_connection = tovu_abi::refc_obj<handle_connection>(new handle_connection(program));
    m_connection.get()->root().state_notify_add("connection.status", m_connection.get(), true);
    m_handlers = tovu::refc_obj<not_running_proxy>(new not_running_proxy(program, manager()));
}

bool talk_session::accept(uint32_t v) {
    g_log.fmt_verbose("remote ver: %1%", v);
    m_remote_version = v;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    if (p) {
        plugin::state talk(p.get()->get_state(xapi_in<std::string>(std::string("talk"))));
        talk.state_set("remote_version", static_cast<long long>(v), false);
    }
    return v >= 1 && v <= 10;
}

plugin_abi::socket_sink* talk_session::create_sink(plugin_abi::socket_trans* socket) {
    tovu::rec_lock l(m_mutex);
    talk_socket* s = new talk_socket(raw(m_program), socket, m_remote_version);
    if (m_handlers)
        m_handlers.get()->want_both();
    return s;
}

void talk_session::stop() {
    tovu::refc_obj<options_state_callback> options;
    tovu_abi::refc_obj<handle_connection> connection;
    tovu::refc_obj<not_running_proxy> handlers;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program;
    {
        tovu::rec_lock l(m_mutex);
        std::swap(options, m_options);
        std::swap(connection, m_connection);
        std::swap(handlers, m_handlers);
        std::swap(program, m_program);
    }
    if (connection)
        connection.get()->root().state_notify_del("connection.status", connection.get());
    if (options) {
        options.get()->state_callback_clear();
        options.get()->drop_session();
    }
    if (handlers) {
        handlers.get()->state_callback_clear();
        handlers.get()->drop_session();
        tovu::refc_obj<talk_manager> m = manager();
        const std::string prefix = handlers.get()->prefix();
        if (m)
            tovu::pcall_(m.get()->executor(), [m, prefix]() { m.get()->release_sockets(prefix); });
    }
    if (program) {
        const std::string self = this_path(program.get());
        const std::string name = self.empty() ? "talk.plugin_release" : self + ".talk.plugin_release";
        if (plugin_abi::g_init_ifc)
            plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>(name), xapi_in<netbuf>(netbuf()));
    }
}

}  // namespace

plugin_abi::session_plugin_ifc* talk_factory(plugin_abi::session_program_ifc* program) {
    return new talk_session(program);
}

}  // namespace talk
