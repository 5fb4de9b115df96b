// The "recording" module: decides when a session's recording starts (a
// setting from above the built-in level, a chosen folder, or resuming the
// file of an earlier negotiation), names and opens the file, feeds the
// recorder from "rec.data" and answers the peer on its socket.
#include <atomic>
#include <mutex>

#include "tovu-rpt/clocks.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "common/product.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/log.h"
#include "modules/modules.h"
#include "modules/recorder.h"
#include "modules/recording_names.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/xstd.h"

namespace velmora_modules {
// Raised and lowered by the object_counter members below; the host is given their addresses in
// register_recording_plugin, so they have to outlive the sessions.
int32_t g_recording_socket_count = 0, g_recording_session_count = 0, g_recording_options_count = 0;
}  // namespace velmora_modules

namespace {

using namespace velmora_modules;
using vorqjson::element;
typedef std::map<std::string, std::string> string_map;

const tovu::errlog g_log("recording");

// Builds the record that info_packet serialises: the version block under "info" and one entry per
// setting under "settings". The keys in the table are the names the session reads back with the
// prefix "recording.".
element info_tree() {
    element p;
    element& info = p.get("info");
    *info.get("name").make_string() = "recording";
    *info.get("version").make_string() = velmora::velmora_version();
    *info.get("release").make_string() = velmora::velmora_rdate();
    *info.get("interface").make_string() = "125";
    *info.get("features_root").make_string() = "velmora_v2";
    *info.get("build").make_string() = velmora::version_info()[7];
    *p.get("features_root").make_string() = "velmora_v2";
    p.get("features").make_object();
    element& s = p.get("settings");
    s.make_object();
    struct item {
        const char *key, *type, *text, *def, *cmd_key, *on_empty;
    };
    // A null pointer leaves the field out of the schema, while an empty string is written as an
    // empty value: "file_template" has an empty default, "destination" has none here and gets its
    // value in register_recording_plugin.
    static const item items[] = {
        {"destination", "folder", "Default destination folder for recorded files", nullptr, "location",
         nullptr},
        {"open_at_end", "boolean", "Play recording at end of session", "true", nullptr, nullptr},
        {"start_recording", "text", "When session starts start recording", nullptr, "record", "silent"},
        {"file_template", "text", "Default destination file template for recorded files", "", "name",
         nullptr},
        {"allow_stop", "boolean", "Allow stopping of recording", "true", nullptr, nullptr},
        {"permission", "text", "Let the peer record this session: ask, allow or deny", "ask", nullptr, nullptr},
    };
    for (const item& it : items) {
        element& e = s.get(it.key);
        e.make_object();
        *e.get("type").make_string() = it.type;
        *e.get("text").make_string() = it.text;
        if (it.def)
            *e.get("default").make_string() = it.def;
        element& cmd = e.get("cmd");
        *cmd.get("on").make_string() = "connect";
        if (it.cmd_key)
            *cmd.get("key").make_string() = it.cmd_key;
        if (it.on_empty)
            *cmd.get("on_empty").make_string() = it.on_empty;
    }
    vorqjson::array_type* values = s.get("start_recording").get("values").make_array();
    for (const auto& v : {std::make_pair("silent", "Start recording without asking"),
                          std::make_pair("", "Don't start recording")}) {
        element choice;
        *choice.get("id").make_string() = v.first;
        *choice.get("text").make_string() = v.second;
        values->push_back(std::move(choice));
    }
    return p;
}

class recording_session;

// Receives the "destination.select" and "stop" callbacks for a session. The session holds this
// object by a counted reference, so the way back is a plain pointer; a counted one would keep both
// alive for good. stop() has to call drop() before the session goes away.
class options_callback : public plugin::state_callback_proxy {
public:
    options_callback(const tovu::executor& ex, recording_session* owner)
        : state_callback_proxy(ex), m_owner(owner) {}
    element handle_callback_(const std::string& name, const element& args) override;
    // Waits for a callback that is just copying the pointer. A callback that has already taken its
    // own reference still runs to its end; later ones find no owner and do nothing.
    void drop() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_owner = nullptr;
    }

private:
    std::mutex m_mutex;
    recording_session* m_owner;
    tovu::object_counter<&g_recording_options_count> m_live;
};

// One open socket of the peer. It holds counted references to the transport and the session until
// closed() gives them up, so a session lives at least as long as its open sockets.
class recording_socket : public plugin_abi::counted<plugin_abi::socket_sink> {
public:
    recording_socket(plugin_abi::socket_trans* trans, recording_session* owner);
    int32_t version() override { return 1; }
    void closed() override;
    void opened() override {}
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf> data) override;
    int32_t forwarded(xapi_in<netbuf>) override { return 0; }

    // The session's executor runs the message; the socket may be gone by then.
    void handle(netbuf message);

private:
    std::mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_trans;
    tovu_abi::refc_obj<recording_session> m_owner;
    tovu::object_counter<&g_recording_socket_count> m_live;
};

// One negotiated session. The constructor connects it to the state and to "rec.data", start()
// resumes or opens a file, and stop() leaves in the state what the next session needs to carry on.
// Host calls, callbacks and the module's own executor can meet here, so m_program, m_recorder and
// m_options are exchanged under m_mutex, and calls on them are made outside it.
class recording_session : public plugin_abi::session_plugin_ifc, public plugin_abi::callback_ifc {
public:
    explicit recording_session(plugin_abi::session_program_ifc* program)
        : m_pool(1, 2000, tovu::thread::normal), m_program(program) {
        m_state.state_init(program->get_state(xapi_in<std::string>(std::string())));
        m_state.state_settings_init();
        // Created before "rec.data" is subscribed, so the first packet already has a recorder.
        // Packets that come before a file is open wait there, up to k_prebuffer_limit bytes, and
        // the oldest are dropped beyond that.
        m_recorder = vorq_recording::get_recorder();
        program->callback_manage(xapi_in<std::string>(std::string("rec.data")), this, true);
        m_options = new options_callback(m_pool.get_executor(), this);
        m_options.get()->state_init(m_state.get_state_ifc("recording"));
        m_options.get()->state_callback_add("destination.select");
        m_options.get()->state_callback_add("stop");
        long long released = 0;
        // The mark left by an earlier session's stop(). It is read once and set back to 0, so a
        // further session resumes only if stop() has run again in between.
        m_released = m_state.state_get("recording.released", released) && released == 1;
        m_state.state_set("recording.released", 0, false);
    }

    // The count starts at 0, so the first holder brings it to 1 and the release that returns it to
    // 0 deletes the object.
    int32_t add_ref() override { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t release() override {
        const int32_t left = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 2; }
    uint32_t init() override { return 10; }
    // The peer's version is kept even when it is refused; 1 and 10 are the accepted ones.
    bool accept(uint32_t peer) override {
        m_peer_version = peer;
        return peer == 1 || peer == 10;
    }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans* trans) override {
        return new recording_socket(trans, this);
    }
    void start() override;
    void stop() override;

    // "rec.data": whatever the name, the packet goes to the recorder.
    int32_t invoke(xapi_in<std::string>, xapi_in<netbuf> data) override {
        try {
            // A reference of its own: stop_request may exchange the recorder meanwhile, and this
            // packet then still goes to the one found here.
            tovu::refc_obj<vorq_recording::recorder_i> r = recorder();
            if (r) {
                netbuf b;
                data.copy_to(b);
                // Queues the packet and returns, so the stream that delivers it does not wait for
                // the disk.
                r.get()->write(b);
            }
        } catch (...) {
            g_log.caught("rec.data");
        }
        return 0;
    }

    void destination_select(const std::string& folder);
    void stop_request();
    void socket_message(plugin_abi::socket_trans* trans, netbuf message);
    const tovu::executor executor() { return m_pool.get_executor(); }

private:
    // Private, so that the object ends through release() and cannot be deleted or put on the stack
    // from outside.
    ~recording_session() = default;

    // Hands out a counted copy, so the lock is not held while the recorder is called and the
    // recorder outlives an exchange by stop_request.
    tovu::refc_obj<vorq_recording::recorder_i> recorder() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_recorder;
    }
    // Null once stop() has taken the program away; callers have to check.
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_program;
    }
    string_map make_header();
    // Expands "destination" in place, opens the file and returns its name in "path". Callers treat
    // a null result as a file that could not be opened.
    std::unique_ptr<tovu::xfile> open_file(const string_map& header, std::string& destination,
                                           const std::string& file_template, std::string& path);
    void start_file(std::unique_ptr<tovu::xfile> file, const std::string& path, bool silent);
    bool resume();

    std::atomic<int32_t> m_count{0};
    plugin::state m_state;
    tovu::thread_pool m_pool;
    std::mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    tovu::refc_obj<vorq_recording::recorder_i> m_recorder;
    uint32_t m_peer_version = 0;
    bool m_released = false;
    tovu_abi::refc_obj<options_callback> m_options;
    tovu::object_counter<&g_recording_session_count> m_live;
};

element options_callback::handle_callback_(const std::string& name, const element& args) {
    tovu_abi::refc_obj<recording_session> owner;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // The counted reference is taken under the lock that drop() also needs, so the session
        // stays alive for the whole call below.
        owner = m_owner;
    }
    if (!owner)
        return element();
    if (name == "destination.select") {
        const std::string* folder = args.c_string();
        // An argument that is not a string, or an empty one, leaves the current recording and the
        // stored folder as they are.
        if (folder && !folder->empty())
            owner.get()->destination_select(*folder);
    } else if (name == "stop") {
        owner.get()->stop_request();
    }
    return element();
}

recording_socket::recording_socket(plugin_abi::socket_trans* trans, recording_session* owner)
    : m_trans(trans), m_owner(owner) {}

// Ends the socket's part in the session: messages still queued for handle() find no references and
// are dropped, and the session may now be deleted.
void recording_socket::closed() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_trans.reset();
    m_owner.reset();
}

int32_t recording_socket::received(xapi_in<netbuf> data) {
    netbuf b;
    // Copied because the message is handled after this call has returned.
    data.copy_to(b);
    // Keeps the socket alive until the queued task has run, even if the transport lets go of it
    // first.
    tovu_abi::refc_obj<recording_socket> self(this);
    tovu_abi::refc_obj<recording_session> owner;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        owner = m_owner;
    }
    if (!owner)
        return 0;
    tovu::pcall_(owner.get()->executor(), [self, b] { self.get()->handle(b); });
    return 0;
}

// Reads both references afresh, since closed() may have run between received() and this task. Once
// taken, they hold for the whole message.
void recording_socket::handle(netbuf message) {
    tovu_abi::refc_obj<plugin_abi::socket_trans> trans;
    tovu_abi::refc_obj<recording_session> owner;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        trans = m_trans;
        owner = m_owner;
    }
    if (owner && trans)
        owner.get()->socket_message(trans.get(), message);
}

// The values for the file's header, which open_file also uses as names in the templates. The
// recorder adds its version fields and writes "MODULE" again.
string_map recording_session::make_header() {
    string_map h;
    std::string host, domain;
    xstd::get_hostname(host, domain);
    auto get = [&](const char* key) {
        std::string v;
        m_state.state_get(key, v);
        return v;
    };
    h["MODULE"] = "Velmora";
    h["TIME"] = std::to_string(tovu::absolute_time_t());
    h["HOST"] = host;
    // Domain "OFFICE" and host "pc1" give "OFFICE\pc1"; with an empty domain the backslash stays
    // in front, "\pc1".
    h["HOSTNAME"] = domain + "\\" + host;
    h["LOCATION"] = get("type");
    h["GRID"] = get("session_params.grid_string");
    h["SESSION"] = get("session_params.sid_string");
    h["VORQUSER"] = get("session_params.username");
    h["CODE"] = get("session_params.code");
    return h;
}

std::unique_ptr<tovu::xfile> recording_session::open_file(const string_map& header,
                                                          std::string& destination,
                                                          const std::string& file_template,
                                                          std::string& path) {
    const time_t now = time_t(tovu::absolute_time_t());
    // A copy, because the names differ from the header from here on: "TIME" becomes a date and the
    // environment is added, neither of which belongs in the file's header.
    string_map names = header;
    std::set<std::string> untrusted;
    for (const auto& h : header)
        untrusted.insert(h.first);
    struct tm local {};
    localtime_r(&now, &local);
    char date[32];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 are written as 2024 and 03. The
    // date is in local time and contains no slash, so it cannot split a file name.
    snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday);
    // Set before the environment goes in: insert keeps an existing key, so an environment variable
    // called "TIME" or "HOST" does not replace the session's value.
    names["TIME"] = date;
    // The environment is this user's own; in the file name it is held to
    // one component all the same.
    for (const auto& e : tovu::get_environment())
        names.insert(e);
    // Two sets for two expansions: the folder is expanded with the header's names as the
    // restricted ones, the file name with the environment's names as well. A folder setting may
    // therefore use a variable that holds a whole path.
    std::set<std::string> in_name = untrusted;
    for (const auto& n : names)
        in_name.insert(n.first);
    const std::string tmpl = file_template.empty() ? "$[HOST]-$[TIME]" : file_template;
    if (!destination.empty()) {
        destination = vorq_recording::expand_template(destination, names, &untrusted);
    } else {
        try {
            // No folder is set, so the desktop is used. If it cannot be found, the destination
            // stays empty and the name below is relative to the working directory.
            destination = tovu::desktop_dir();
        } catch (...) {
            destination.clear();
        }
    }
    if (!destination.empty()) {
        try {
            tovu::create_directory_tree(destination, 3);
        } catch (...) {
            // The open below reports what is wrong.
        }
    }
    std::string name = vorq_recording::expand_template(tmpl, names, &in_name);
    // The template's own separators stay; a value never adds one, and a
    // name may not climb out of the destination.
    std::string checked;
    // Goes through the name one part at a time and replaces a part that is exactly "..": "a/../b"
    // becomes "a/_/b". Other parts, such as "..." or an empty one, are kept, and the last part is
    // the one with no slash after it.
    size_t from = 0;
    for (;;) {
        const size_t slash = name.find('/', from);
        const std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (part == "..")
            checked += "_";
        else
            checked += part;
        if (slash == std::string::npos)
            break;
        checked += "/";
        from = slash + 1;
    }
    // One slash between folder and name: "/rec" and "/rec/" both give "/rec/x" for the name "x",
    // and an empty folder gives plain "x" instead of a file in the root directory.
    const std::string base =
        destination + (destination.empty() || destination.back() == '/' ? "" : "/") + checked;
    g_log.fmt_verbose("starting recording: %1%", base);
    // The callers show and store "path", the name really opened, and not "base".
    return vorq_recording::open_numbered(base, path);
}

// Hands an open file to the recorder and makes it known, first in the state, then to the program
// and the chat. A recorder that is already writing closes its old file and discards waiting
// packets when it takes the new one.
void recording_session::start_file(std::unique_ptr<tovu::xfile> file, const std::string& path,
                                   bool silent) {
    std::string first;
    // Remembers the first file that was not started silently; a file chosen later does not replace
    // it while the value is set.
    if (!silent && (!m_state.state_get("recording.destination_first", first) || first.empty()))
        m_state.state_set("recording.destination_first", path, false);
    tovu::refc_obj<vorq_recording::recorder_i> r = recorder();
    if (r)
        r.get()->start(std::move(file), make_header());
    // Shown once the recorder has the file: a line after it is recorded.
    m_state.state_set("recording.destination", path, false);
    if (!r)
        return;
    // After stop() there is no program left to tell, though the recorder already has the file.
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    if (!p)
        return;
    netbuf init;
    tovu_packet<std::string>::push(init, path);
    // begin_time() waits for the recorder's thread, behind the start queued above, so this is the
    // new file's time and not the pre-buffer's. Being pushed last, it is the first value a reader
    // pops, with the path after it.
    tovu_packet<long long>::push(init, r.get()->begin_time());
    p.get()->callback_invoke(xapi_in<std::string>(std::string("rec.init")), xapi_in<netbuf>(init));
    p.get()->chat_line_status("started recording.");
    // The path travels as its own "%1" entry and is not pasted into the text, which is marked as
    // html and for translation.
    const string_map line{{"text", "[output=html] recording to file: <_arg _T=\"file_name\">%1</_arg>."},
                          {"%1", path},
                          {"header", "simple"},
                          {"send", "false"},
                          {"translate", "true"}};
    p.get()->chat_append(xapi_in<string_map>(line));
}

// Carries on the file of an earlier session. True means start() has nothing left to do; false lets
// it go on to the settings. A recording ended by stop_request is not resumed, because that clears
// "recording.destination".
bool recording_session::resume() {
    std::string destination;
    if (!m_released || !m_state.state_get("recording.destination", destination) || destination.empty())
        return false;
    try {
        g_log.fmt_verbose("resume recording");
        // Checked first, as the file may have been moved or deleted since the last session and a
        // resumed part needs the header that is already in it.
        if (!tovu::file_exists(destination))
            throw tovu::exception("recording resume file does not exist");
        long long base = 0;
        // The base that stop() saved, so times run on across both parts: with a base of 1000, a
        // packet at 61500 is written as 60500 in the appended part too. If nothing was saved it
        // stays 0, and the recorder takes the time of its next announced stream.
        m_state.state_get("recording.begin_timestamp", base);
        std::unique_ptr<tovu::xfile> f(new tovu::xfile(destination, tovu::xfile::mode::append));
        tovu::refc_obj<vorq_recording::recorder_i> r = recorder();
        if (r)
            r.get()->resume(std::move(f), base);
        return true;
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("failed to resume recording: %1%", e.description());
    }
    return false;
}

// Tries to resume first, so a new negotiation does not open a second file for the same recording.
// Whatever fails here is logged and the session goes on without a recording.
void recording_session::start() {
    try {
        if (resume())
            return;
        plugin_abi::settings_origin origin = plugin_abi::DefaultValue;
        const element mode = m_state.state_settings_get("recording.start_recording", &origin);
        // A value from the built-in level or below does not start a recording; it has to be set at
        // a higher level.
        if (origin <= plugin_abi::Binary || mode.is_null())
            return;
        std::string text;
        if (const std::string* s = mode.c_string())
            text = *s;
        g_log.fmt_verbose("start recording");
        const string_map header = make_header();
        std::string destination = m_state.state_settings_get_str("recording.destination");
        const std::string tmpl = m_state.state_settings_get_str("recording.file_template");
        std::string path;
        std::unique_ptr<tovu::xfile> f = open_file(header, destination, tmpl, path);
        if (f)
            start_file(std::move(f), path, text == "silent");
        else
            g_log.fmt_verbose("cannot open recording file");
    } catch (...) {
        g_log.caught("start");
    }
}

// Runs when a folder is chosen, also in the middle of a recording: the new file then replaces the
// old one. If the new file cannot be opened, the recorder is not touched and goes on writing the
// old one.
void recording_session::destination_select(const std::string& folder) {
    g_log.fmt_verbose("selecting destination: %1%", folder);
    element value;
    *value.make_string() = folder;
    // Stored for the current user as it was chosen. open_file expands its own copy, so names in
    // the folder are expanded anew for later sessions.
    m_state.state_settings_set("recording.destination", value, plugin_abi::RegistryCurrentUser);
    const string_map header = make_header();
    std::string destination = folder;
    std::string path;
    std::unique_ptr<tovu::xfile> f =
        open_file(header, destination, m_state.state_settings_get_str("recording.file_template"), path);
    // Taken before the move, which leaves "f" null.
    const bool opened = f != nullptr;
    if (f)
        start_file(std::move(f), path, false);
    g_log.fmt_verbose("opened file: %1%", opened ? "true" : "false");
}

// Ends the recording but not the session. The setting has to be exactly "true"; another value
// refuses the stop.
void recording_session::stop_request() {
    if (m_state.state_settings_get_str("recording.allow_stop") != "true") {
        g_log.fmt_verbose("not allowed to stop recording");
        return;
    }
    tovu::refc_obj<vorq_recording::recorder_i> old;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        old = m_recorder;
        // A new recorder takes over at once, so "rec.data" packets collect in its pre-buffer and a
        // later choice of folder can start a file. Packets already queued in the old one are
        // written before its close.
        m_recorder = vorq_recording::get_recorder();
    }
    // Without this the next session's resume() would append to a recording that was stopped on
    // purpose.
    m_state.state_set("recording.destination", element(), false);
    if (old)
        old.get()->close();
    if (tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program())
        p.get()->chat_line_status("stopped recording.");
}

// Runs on the session's executor. A "request" for "permission" gets one "notify" back, while a
// "notify" from the peer is logged and changes nothing.
void recording_session::socket_message(plugin_abi::socket_trans* trans, netbuf message) {
    try {
        std::string command, what;
        tovu_packet<std::string>::pop(message, command);
        tovu_packet<std::string>::pop(message, what);
        if (command == "request" && what == "permission") {
            g_log.fmt_verbose("remote requesting");
            // Recording here acts on this machine: the setting
            // "recording.permission" ("allow" or "deny") decides, else the
            // local user (through the handler the user interface serves)
            // does; no handler, a failure or any answer but yes is no.
            tovu_abi::refc_obj<plugin_abi::socket_trans> t(trans);
            // Holds the transport by a counted reference, because the answer may be sent long
            // after this function has returned and the socket has closed.
            auto answer = [t](bool granted) {
                g_log.fmt_verbose("permission answered: %1%", granted ? "true" : "false");
                netbuf reply;
                // Pushed in reverse, so the peer pops "notify", "permission" and then the value,
                // the same order in which this function reads a notification.
                tovu_packet<bool>::push(reply, granted);
                tovu_packet<std::string>::push(reply, "permission");
                tovu_packet<std::string>::push(reply, "notify");
                t.get()->send(xapi_in<netbuf>(reply));
            };
            const std::string choice = m_state.state_settings_get_str("recording.permission");
            if (choice == "allow" || choice == "deny") {
                tovu::pcall_(executor(), [answer, choice] { answer(choice == "allow"); });
                return;
            }
            element args;
            *args.get("peer").make_string() = m_state.state_get_raw("type").c_string()
                                                  ? *m_state.state_get_raw("type").c_string()
                                                  : std::string();
            tovu::fut<element> asked =
                m_state.state_callback_invoke("recording.permission_request", args, false);
            // Runs when the handler has answered, so the executor is not blocked while the user
            // decides. pcatch turns a failure into an outcome, and so the peer gets its answer in
            // that case too.
            tovu::pcall_(executor(), [answer](tovu::pcatch_t<element>& outcome) {
                bool granted = false;
                if (outcome.is1()) {
                    const element& e = outcome.get1();
                    // The text "true" and the number 1 grant the request; "yes", "True" or 2 do
                    // not.
                    granted = (e.c_string() && *e.c_string() == "true") ||
                              (e.c_number() && *e.c_number() == 1);
                }
                answer(granted);
            }, tovu::pcatch(tovu::executor::immediate, asked));
        } else if (command == "notify" && (what == "permission" || what == "recording")) {
            bool value = false;
            tovu_packet<bool>::pop(message, value);
            g_log.fmt_verbose(what == "permission" ? "remote permission: %1%" : "remote toggled: %1%",
                              value ? "true" : "false");
        }
    } catch (...) {
        // A message that does not parse is dropped.
    }
}

// Leaves the mark, the time base and the unchanged "recording.destination" in the state for the
// next session's resume(), then cuts the ties to the program.
void recording_session::stop() {
    m_state.state_set("recording.released", 1, false);
    tovu::refc_obj<vorq_recording::recorder_i> r = recorder();
    m_state.state_set("recording.begin_timestamp", r ? (long long)r.get()->base_time() : 0LL, false);
    tovu_abi::refc_obj<options_callback> options;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        // Swapped out under the lock and used outside it, so a call into the program or the
        // callbacks cannot block on m_mutex. A second stop() finds both empty and skips those
        // steps.
        std::swap(options, m_options);
        std::swap(p, m_program);
    }
    if (options) {
        // The callbacks are removed first, then the owner pointer is cleared for one that is
        // already on its way.
        options.get()->state_callback_clear();
        options.get()->drop();
    }
    if (p)
        p.get()->callback_manage(xapi_in<std::string>(std::string("rec.data")), this, false);
    if (r)
        r.get()->close();
}

// An exception from the constructor becomes a null result and does not pass into the host.
plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc* program) {
    try {
        return new recording_session(program);
    } catch (...) {
        g_log.caught("factory");
        return nullptr;
    }
}

}  // namespace

namespace plugin_recording {
const char* info_packet(int& length) {
    // Built on the first call and kept for the life of the process, so the returned pointer stays
    // valid. Callers have to use "length", as the bytes are a serialised tree and not a text.
    static const std::string bytes = [] {
        netbuf b;
        info_tree().push(b);
        return b.to_string();
    }();
    length = int(bytes.size());
    return bytes.data();
}
}  // namespace plugin_recording

void register_recording_plugin() {
    plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
    if (!host)
        return;
    host->register_counter("recording_socket_count", &g_recording_socket_count);
    host->register_counter("recording_session_count", &g_recording_session_count);
    host->register_counter("recording_options_count", &g_recording_options_count);
    host->register_plugin("recording", factory, plugin_recording::info_packet);
    plugin::state root(host->root_state());
    root.state_settings_init();
    element desktop;
    try {
        *desktop.make_string() = tovu::desktop_dir();
    } catch (...) {
        *desktop.make_string() = "";
    }
    // Set at the built-in level, so a folder that destination_select stores for the user goes
    // before it. If the desktop was not found, the empty value makes open_file look for it again
    // when a file is opened.
    root.state_settings_set("recording.destination", desktop, plugin_abi::Binary);
}
