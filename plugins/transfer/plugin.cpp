// The `transfer` plug-in's entry: registration, the per-session object, the
// per-connection socket with its handlers, and the ioctl packets.
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/transfer/transfer.h"

namespace {

// Connects the host's plug-in interface to the transfer engine. The load entry sets up the
// framework, registers the counters and the session factory and stores the default destination;
// the session object then makes one sink for each socket the host hands it. The sink and its
// callback object share one transfer session, so requests made through the state tree and packets
// from the peer work on the same data. A received packet is offered to the engine first and read
// as an ioctl only when the engine throws.
int32_t g_socket_count = 0;
int32_t g_options_count = 0;
int32_t g_session_count = 0;

// The update is atomic, so objects made and destroyed on different threads lose no change. The
// callers pass 1 from constructors and -1 from destructors.
void count(int32_t& c, int d) { __atomic_add_fetch(&c, d, __ATOMIC_SEQ_CST); }

// The pushes run in reverse of the reading order: received() pops "ioctl" first and the name
// second. With the two swapped, the name would be taken for the command and the packet dropped.
netbuf ioctl_packet(const std::string& name) {
    netbuf b;
    tovu_packet<std::string>::push(b, name);
    tovu_packet<std::string>::push(b, "ioctl");
    return b;
}

// Items that are not strings are passed over without an error, and an element that is no array
// gives an empty list. A "send" with such arguments therefore reaches StartSend with no files in
// the request.
std::vector<std::string> string_list(const vorqjson::element& e) {
    std::vector<std::string> out;
    if (const vorqjson::array_type* a = e.c_array())
        for (const vorqjson::element& item : *a)
            if (const std::string* s = item.c_string())
                out.push_back(*s);
    return out;
}

// Turns the callbacks that create_sink adds into actions on the shared session. It holds its own
// reference to the session, so the session outlives any callback still running here.
class socket_options : public plugin::state_callback_proxy {
public:
    explicit socket_options(const ft::session_ptr& s) : m_session(s) { count(g_options_count, 1); }
    ~socket_options() override { count(g_options_count, -1); }

    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override {
        ft::send_request r;
        if (name == "send" || name == "sync") {
            r.sync = name == "sync";
            r.files = string_list(args);
            ft::StartSend(m_session, r);
        } else if (name == "select") {
            r.select = true;
            ft::StartSend(m_session, r);
        } else if (name == "request") {
            // received() sets this flag when the peer announces can_show_send_dialog. Until then a
            // request fails with an exception instead of sending a packet the peer has not said it
            // can serve.
            if (!m_session.get()->peer_can_show_send_dialog)
                throw tovu::exception::function("handle_callback");
            m_session.get()->send_to_peer(ioctl_packet("show_send_dialog"));
        }
        // Names without a branch above also end here, so an unknown callback does nothing and gets
        // an empty answer.
        return vorqjson::element();
    }

private:
    ft::session_ptr m_session;
};

class file_transfer_socket : public plugin_abi::counted<plugin_abi::socket_sink> {
public:
    file_transfer_socket(const ft::session_ptr& s, const tovu::refc_obj<socket_options>& cb)
        : m_session(s), m_callback(cb) {
        count(g_socket_count, 1);
    }
    ~file_transfer_socket() override { count(g_socket_count, -1); }

    int32_t version() override { return 1; }

    void closed() override {
        try {
            // The callbacks are cleared before the disconnect, so that a state request does not
            // start a send on a session already being taken down.
            if (m_callback)
                m_callback.get()->state_callback_clear();
            m_session.get()->disconnect();
            ft::OnSocketClosed(m_session);
        } catch (...) {
            tovu::errlog("ft_main").caught("closed");
        }
    }

    void opened() override {
        try {
            // These go out before start_options() may start a transfer. The first three set flags
            // in the peer's received(); pre_shutdown has no branch there and passes without
            // effect.
            for (const char* name : {"zip_on", "use_options", "can_show_send_dialog", "pre_shutdown"})
                m_session.get()->send_to_peer(ioctl_packet(name));
            start_options();
        } catch (...) {
            tovu::errlog("ft_start").caught("opened");
        }
    }

    void reserved_5() override {}

    int32_t received(xapi_in<netbuf> data) override {
        static const tovu::errlog log("ft_recv");
        // Declared outside the first try because the second one pops from the same buffer. An
        // ioctl is understood only as long as DispatchPacket leaves its bytes unconsumed when it
        // throws.
        netbuf b;
        try {
            data.copy_to(b);
            ft::DispatchPacket(m_session, b);
            return 0;
        } catch (...) {
            // Not an engine message: perhaps an ioctl packet.
        }
        try {
            const std::string command = tovu::packet_pop<std::string>(b);
            log.fmt_verbose("command %1%", command);
            if (command != "ioctl")
                return 0;
            const std::string name = tovu::packet_pop<std::string>(b);
            log.fmt_verbose("ioctl %1%", name);
            ft::transfer_session& s = *m_session.get();
            if (name == "zip_on")
                s.peer_zip = true;
            else if (name == "zip_off")
                s.peer_zip = false;
            else if (name == "can_show_send_dialog")
                s.peer_can_show_send_dialog = true;
            else if (name == "use_options")
                s.peer_use_options = true;
            else if (name == "show_send_dialog") {
                // The packet carries no file names: the peer only asks for the selection, and the
                // request is the same one the local "select" callback makes.
                ft::send_request r;
                r.select = true;
                ft::StartSend(m_session, r);
            }
        } catch (...) {
            // Not a command either.
        }
        return 0;
    }

    int32_t forwarded(xapi_in<netbuf>) override { return 0; }

private:
    // Applies the options given at connect time. The order counts: the limit is read first because
    // it can forbid the send at the end, and the location is stored before any transfer begins.
    void start_options() {
        static const tovu::errlog log("ft_start");
        ft::transfer_session& s = *m_session.get();
        std::map<std::string, std::string> o;
        s.state().state_get("app_on.connect.file_tranfer", o);
        auto it = o.find("limit");
        if (it != o.end()) {
            // "send" turns off sending alone and "both" turns off the two directions; any other
            // value leaves the flags as they were.
            if (it->second == "send")
                s.send_disabled = true;
            else if (it->second == "both")
                s.send_disabled = s.recv_disabled = true;
        }
        it = o.find("location");
        if (it != o.end() && !it->second.empty()) {
            log.fmt_verbose("setting new drop location (cmd line)");
            std::string location = it->second == "Desktop" ? ft::DefaultDestination() : it->second;
            s.state().state_set("drop_location_utf8", tovu::expand_filename(location), false);
        }
        // "sync" without "transfer" passes this test but stops at the next one, because the file
        // names come from "transfer" alone.
        if (!o.count("transfer") && !o.count("sync"))
            return;
        const std::string files = o.count("transfer") ? o["transfer"] : std::string();
        if (files.empty() || s.send_disabled)
            return;
        log.fmt_verbose("transfering files (cmd line)");
        ft::send_request r;
        r.sync = o.count("sync") && o["sync"] == "true";
        size_t start = 0;
        // Splits at semicolons and keeps empty pieces: "a;b;" gives "a", "b" and an empty name.
        for (;;) {
            const size_t semi = files.find(';', start);
            r.files.push_back(files.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
            if (semi == std::string::npos)
                break;
            start = semi + 1;
        }
        ft::StartSend(m_session, r);
    }

    ft::session_ptr m_session;
    tovu::refc_obj<socket_options> m_callback;
};

// Makes the sinks for one host session. Once stop() has dropped the program reference,
// create_sink() throws inside its own try block and returns null.
class file_transfer_session : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    explicit file_transfer_session(plugin_abi::session_program_ifc* program) : m_program(program) {
        count(g_session_count, 1);
    }
    ~file_transfer_session() override { count(g_session_count, -1); }

    int32_t version() override { return 2; }
    void stop() override {
        // The swap empties m_program first; the reference itself is released when p goes out of
        // scope.
        tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
        std::swap(p, m_program);
    }
    uint32_t init() override { return 10; }
    // Every peer version is accepted; the number is stored and decides nothing here.
    bool accept(uint32_t peer) override {
        m_peer_version = peer;
        return true;
    }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans* socket) override {
        try {
            if (!m_program)
                throw tovu::exception::function("get");
            plugin_abi::session_program_ifc* program = m_program.get();
            plugin::state node(program->get_state(xapi_in<std::string>(std::string("file_transfer"))));
            plugin::state root(program->get_state(xapi_in<std::string>(std::string())));
            ft::session_ptr s(new ft::transfer_session(program, socket, node, root));
            tovu::refc_obj<socket_options> cb(new socket_options(s));
            cb.get()->state_init(node.get_state_ifc(""));
            // These are the names handle_callback_ tests for. A name added in one place must be
            // added in the other, or it has no effect.
            for (const char* name : {"request", "send", "sync", "select"})
                cb.get()->state_callback_add(name);
            return new file_transfer_socket(s, cb);
        } catch (...) {
            tovu::errlog("ft_main").caught("create_sink");
            return nullptr;
        }
    }
    void start() override {}

private:
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    uint32_t m_peer_version = 0;
};

plugin_abi::session_plugin_ifc* create_file_transfer_session(plugin_abi::session_program_ifc* program) {
    return new file_transfer_session(program);
}

// The information packet, in its packed form.
const std::string& info_packet() {
    // Built on the first call and then kept until the process ends, which is what lets
    // file_transfer_info hand out a bare pointer.
    static const std::string packed = [] {
        vorqjson::element e;
        const char* const leaves[][2] = {
            {"features.recv.default", "true"},
            {"features.recv.text", "Receiving files is enabled"},
            {"features.recv.type", "permission"},
            {"features.send.default", "true"},
            {"features.send.text", "Sending files is enabled"},
            {"features.send.type", "permission"},
            {"features_root", "velmora_v2"},
            {"info.build", "velmora transfer linux-x86_64"},
            {"info.features_root", "velmora_v2"},
            {"info.interface", "125"},
            {"info.name", "file_transfer"},
            {"info.release", "2017-03-09"},
            {"info.version", "4.3.0"},
            {"settings.destination.text", "Default destination folder for transferred files"},
            {"settings.destination.type", "folder"},
            {"settings.show_dialog_on_finish.default", "false"},
            {"settings.show_dialog_on_finish.text", "Show dialog after transfer(s) are completed"},
            {"settings.show_dialog_on_finish.type", "boolean"},
        };
        // Each dotted key is a path into the element, and every value is stored as a string,
        // "true" and "125" included.
        for (const auto& l : leaves)
            *e.get(l[0]).make_string() = l[1];
        netbuf b;
        e.push(b);
        return b.to_string();
    }();
    return packed;
}

// The pointer leads into the static string, so the caller must not free it. The length must be
// used with it, as the packed form is not promised to end at the first zero byte.
const char* file_transfer_info(int& length) {
    length = int(info_packet().size());
    return info_packet().data();
}

tovu::init* g_framework = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int load_plugin_v4(plugin_abi::init_ifc* host) {
    try {
        plugin_abi::g_init_ifc = host;
        // Built once from the first host's runtime interface and reused by later loads, while the
        // host pointer above is replaced each time. If the constructor throws, the pointer stays
        // null and a later load tries again.
        if (!g_framework)
            g_framework = new tovu::init(static_cast<tovu_api_t*>(host->runtime_api()));
    } catch (...) {
        return 1;
    }
    try {
        host->register_counter("file_transfer_socket_count", &g_socket_count);
        host->register_counter("file_transfer_options_count", &g_options_count);
        host->register_counter("file_transfer_session_count", &g_session_count);
        // The counters above are registered by address, so they must be objects that last as long
        // as the plug-in is loaded.
        if (host->register_plugin("file_transfer", create_file_transfer_session, file_transfer_info) != 0)
            return 1;
        plugin::state root(host->root_state());
        root.state_settings_init();
        vorqjson::element d;
        *d.make_string() = ft::DefaultDestination();
        root.state_settings_set("file_transfer.destination", d, plugin_abi::Binary);
        return 0;
    } catch (...) {
        return 1;
    }
}
