// The "chat" module: every line of the session's chat is stored under
// "chat.lines", sent to the peer when it is a local line meant for it,
// handed to the recording ("rec.data") and, unless replayed into an
// attached session, to the host's transcript hook ("chat.live").
#include "modules/chat.h"

#include <atomic>
#include <mutex>

#include "tovu-rpt/clocks.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/log.h"
#include "modules/modules.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/xstd.h"

namespace velmora_modules {
int32_t g_chat_common_count = 0, g_chat_session_count = 0, g_chat_socket_count = 0,
        g_chat_options_count = 0;
}  // namespace velmora_modules

namespace chat {

const char k_bom[] = "\xEF\xBB\xBF";
const char k_client_prefix[] = "<b><font color=ff8040>Client<font color=000000> : </b>";
const char k_desk_prefix[] = "<b><font color=007cC3>Desk<font color=000000> : </b>";

namespace {

// Reading a key never adds it: absent keys stay absent in the stored line.
std::string value(const line_map& line, const char* key) {
    auto it = line.find(key);
    return it == line.end() ? std::string() : it->second;
}

void strip_bom(std::string& text) {
    if (text.compare(0, 3, k_bom) == 0)
        text.erase(0, 3);
}

}  // namespace

std::string clean_text(const std::string& text) {
    static const char k_replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if ((lead >= 0x20 && lead != 0x7F) || lead == '\t' || lead == '\n' || lead == '\r')
                out += char(lead);
            ++i;
            continue;
        }
        // The length a lead byte announces and the range of the byte after
        // it, which excludes overlong forms, surrogates and past U+10FFFF.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        size_t good = length ? 1 : 0;
        while (good && good < length && i + good < n) {
            const unsigned char c = static_cast<unsigned char>(text[i + good]);
            if (c < (good == 1 ? low : 0x80) || c > (good == 1 ? high : 0xBF))
                break;
            ++good;
        }
        if (!length || good < length) {
            out += k_replacement;
            i += good ? good : 1;
            continue;
        }
        // C1 controls, U+0080 to U+009F.
        if (!(lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0))
            out.append(text, i, length);
        i += length;
    }
    return out;
}

line_map make_line(std::string text, const std::string& own_role) {
    strip_bom(text);
    replace_all(text, "\r\n", "<br/>");
    replace_all(text, "\n", "<br/>");
    replace_all(text, "<br>", "<br/>");
    line_map line{{"text", text}};
    classify_line(line, own_role);
    return line;
}

void classify_line(line_map& line, const std::string& own_role) {
    auto found = line.find("text");
    if (found == line.end() || found->second.empty())
        return;
    std::string& text = found->second;
    struct prefix {
        const char* text;
        const char* origin;
        bool plain;
    };
    static const prefix prefixes[] = {{k_client_prefix, "client", false},
                                      {k_desk_prefix, "desk", false},
                                      {"Client ", "client", true},
                                      {"Desk ", "desk", true}};
    for (const prefix& p : prefixes) {
        if (starts_with_ignores_case(text, p.text)) {
            text.erase(0, std::char_traits<char>::length(p.text));
            if (p.plain)
                line["header"] = "false";
            line["origin"] = p.origin;
            break;
        }
    }
    if (value(line, "remote").empty()) {
        const std::string origin = value(line, "origin");
        if (origin.empty())
            return;
        line["remote"] = origin != own_role ? "true" : "false";
    }
}

std::string header_prefix(const std::string& origin, const std::string& header) {
    const bool client = origin == "client";
    if (header == "simple")
        return client ? "Client " : "Desk ";
    return client ? k_client_prefix : k_desk_prefix;
}

namespace {
const char k_stamp_open[] = "<cl/><br/><font size=\"89\" color=\"aaaaaa\">";
const char k_stamp_close[] = "<cl/> ";
// "YYYY-MM-DD HH:MM:SS +00:00"
const size_t k_stamp_bytes = 26;
}  // namespace

size_t transcript_bytes(size_t text_all) {
    return sizeof k_stamp_open - 1 + k_stamp_bytes + sizeof k_stamp_close - 1 + text_all;
}

std::string transcript(const vorqjson::element& lines) {
    std::string out;
    const vorqjson::array_type* a = lines.c_array();
    if (!a)
        return out;
    for (const vorqjson::element& e : *a) {
        bool found = false;
        const std::string all = e.c_get_value_auto("text_all", &found, std::string());
        if (!found || all.empty())
            continue;
        long long stamp = 0;
        if (const vorqjson::element* t = e.c_get("timestamp"))
            if (const long long* n = t->c_number())
                stamp = *n;
        out += k_stamp_open;
        out += xstd::as_string(stamp, xstd::time_zone_utc, xstd::time_format_iso);
        out += k_stamp_close;
        out += all;
    }
    return out;
}

namespace {

using namespace velmora_modules;
using vorqjson::element;

const tovu::errlog g_log("chat");

// The face the socket talks to.
class chat_common : public tovu::refc_obj_class {
public:
    virtual ~chat_common() = default;
    virtual void append_line(line_map line, bool allow_send) = 0;
    virtual line_map make_line(const std::string& text) = 0;
    virtual int received(const netbuf& data) = 0;
    virtual element handle_callback_ex(const std::string& name, const element& args) = 0;
    virtual void socket_closed() = 0;

private:
    tovu::object_counter<&g_chat_common_count> m_live;
};

class chat_socket : public plugin_abi::counted<plugin_abi::socket_sink> {
public:
    explicit chat_socket(chat_common* owner) : m_owner(owner) {}
    int32_t version() override { return 1; }
    void closed() override {
        tovu::refc_obj<chat_common> owner;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            std::swap(owner, m_owner);
        }
        if (owner)
            owner.get()->socket_closed();
    }
    void opened() override {}
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf> data) override {
        tovu::refc_obj<chat_common> owner;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            owner = m_owner;
        }
        if (!owner)
            return 0;
        netbuf b;
        data.copy_to(b);
        return owner.get()->received(b);
    }
    int32_t forwarded(xapi_in<netbuf>) override { return 0; }

private:
    std::mutex m_mutex;
    tovu::refc_obj<chat_common> m_owner;
    tovu::object_counter<&g_chat_socket_count> m_live;
};

class chat_session;

class options_callback : public plugin::state_callback_proxy {
public:
    explicit options_callback(chat_common* owner) : m_owner(owner) {}
    tovu::fut<element> handle_callback_ex(const std::string& name, const element& args) override;
    element handle_callback_(const std::string&, const element&) override {
        throw tovu::exception("handle_callback");
    }
    void drop() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_owner.reset();
    }

private:
    std::mutex m_mutex;
    tovu::refc_obj<chat_common> m_owner;
    tovu::object_counter<&g_chat_options_count> m_live;
};

class chat_session : public plugin_abi::session_plugin_ifc,
                     public plugin_abi::callback_ifc,
                     public chat_common {
public:
    explicit chat_session(plugin_abi::session_program_ifc* program) : m_program(program) {
        m_client = program->is_client();
        m_role = m_client ? "client" : "desk";
        m_state.state_init(program->get_state(xapi_in<std::string>(std::string("chat"))));
        m_options = new options_callback(this);
        m_options.get()->state_init(m_state.node());
        for (const char* name : {"send", "append", "transcript"})
            m_options.get()->state_callback_add(name);
        program->callback_manage(xapi_in<std::string>(std::string("chat.append")), this, true);
        const element lines = m_state.state_get_raw("lines");
        if (const vorqjson::array_type* kept = lines.c_array())
            for (const element& e : *kept)
                m_chat_bytes +=
                    transcript_bytes(e.c_get_value_auto("text_all", nullptr, std::string()).size());
    }

    // One count for the ABI faces and the framework face.
    int32_t add_ref() override { return m_refc.add(1); }
    int32_t release() override {
        const int32_t left = m_refc.add(-1);
        if (left == 0)
            delete this;
        return left;
    }

    int32_t version() override { return 2; }
    void stop() override {
        tovu_abi::refc_obj<options_callback> options;
        tovu_abi::refc_obj<plugin_abi::session_program_ifc> program;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            std::swap(options, m_options);
            std::swap(program, m_program);
        }
        if (program)
            program.get()->callback_manage(xapi_in<std::string>(std::string("chat.append")), this,
                                           false);
        if (options) {
            options.get()->state_callback_clear();
            options.get()->drop();
        }
    }
    uint32_t init() override { return 0; }
    bool accept(uint32_t) override { return true; }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans* trans) override {
        {
            tovu::rw_lock_w l(m_socket_lock);
            m_socket = trans;
        }
        return new chat_socket(this);
    }
    // Connected once the pass has made every module of the session: a line
    // that comes in finds the recording registered for "rec.data" (what the
    // peer sent earlier waits for the socket).
    void start() override {
        if (tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program())
            p.get()->connect_socket("chat", 2);
    }

    // "chat.append": a tovu_packet string map.
    int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf> data) override {
        try {
            std::string n;
            n = name.str();
            if (n != "chat.append")
                return 0;
            netbuf b;
            data.copy_to(b);
            line_map line;
            tovu_packet<line_map>::pop(b, line);
            append_line(std::move(line), true);
        } catch (...) {
            g_log.caught("chat.append");
        }
        return 0;
    }

    void append_line(line_map line, bool allow_send) override;
    line_map make_line(const std::string& text) override { return chat::make_line(text, m_role); }
    int received(const netbuf& data) override {
        // The largest message this side's own rule lets a peer send: the
        // mark, the longer prefix and a full text.
        if (size_t(data.size()) > 3 + sizeof k_client_prefix + k_max_text_bytes) {
            g_log.fmt_verbose("peer line of %1% bytes refused", (long long)data.size());
            return 0;
        }
        line_map line = make_line(data.to_string());
        line["remote"] = "true";
        line["origin"] = m_client ? "desk" : "client";
        try {
            append_line(std::move(line), false);
        } catch (const tovu::exception& e) {
            g_log.fmt_verbose("peer line refused: %1%", e.what());
        }
        return 0;
    }
    element handle_callback_ex(const std::string& name, const element& args) override;
    void socket_closed() override {
        tovu::rw_lock_w l(m_socket_lock);
        m_socket.reset();
    }

private:
    ~chat_session() override = default;

    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_program;
    }

    std::mutex m_mutex;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    bool m_client = false;
    std::string m_role;
    plugin::state m_state;
    tovu::rw_mutex m_socket_lock;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_socket;
    tovu_abi::refc_obj<options_callback> m_options;
    // The transcript's bytes of the stored lines, this connection's and
    // those kept from earlier ones.
    std::mutex m_size_mutex;
    size_t m_chat_bytes = 0;
    tovu::object_counter<&g_chat_session_count> m_live;
};

void collect(void* user, void* raw) {
    netbuf nb;
    nb.assign_from_ptr(raw);
    *static_cast<std::string*>(user) = nb.to_string();
}

void chat_session::append_line(line_map line, bool allow_send) {
    // Checked before the work of cleaning, and again after it: a stray byte
    // grows into three.
    if (value(line, "text").size() > k_max_text_bytes)
        throw tovu::exception("chat line too long");
    {
        line_map clean;
        for (const auto& kv : line)
            clean.emplace(clean_text(kv.first), clean_text(kv.second));
        line.swap(clean);
    }
    if (line.count("text"))
        strip_bom(line["text"]);
    const bool attach = line.count("chat_attach") > 0;
    if (attach) {
        line["remote"] = "true";
        classify_line(line, m_role);
    }
    if (value(line, "remote").empty())
        line["remote"] = "false";
    if (value(line, "origin").empty())
        line["origin"] = m_role;
    const bool send = allow_send && value(line, "send") != "false";
    if (value(line, "translate") == "true") {
        line.erase("translate");
        line_map args = line;
        for (const char* k : {"translate", "send", "text", "timestamp", "header"})
            args.erase(k);
        const std::string source = value(line, "text");
        std::string out = source;
        if (plugin_abi::g_init_ifc)
            plugin_abi::g_init_ifc->translate_args("chat", source.c_str(),
                                                  xapi_in<line_map>(args), collect, &out);
        line["text"] = out;
    }
    if (value(line, "text").size() > k_max_text_bytes)
        throw tovu::exception("chat line too long");
    const std::string all =
        header_prefix(value(line, "origin"), value(line, "header")) + value(line, "text");
    {
        std::lock_guard<std::mutex> l(m_size_mutex);
        const size_t more = transcript_bytes(all.size());
        if (m_chat_bytes + more > k_max_chat_bytes)
            throw tovu::exception("chat full");
        m_chat_bytes += more;
    }

    element stored;
    stored.set(line);
    *stored.get("timestamp").make_number() = tovu::absolute_time_t();
    stored.get("text_all").make_netbuf()->append(all);
    m_state.state_set("lines[]", stored, false);

    if (send) {
        try {
            netbuf message;
            message.append(k_bom, 3);
            message.append(all);
            // Sent outside the lock: the send takes the framework lock, which
            // comes before this one.
            decltype(m_socket) socket;
            {
                tovu::rw_lock_r l(m_socket_lock);
                socket = m_socket;
            }
            if (socket)
                socket.get()->send(xapi_in<netbuf>(message));
        } catch (...) {
            // The peer loses this line; it is still stored and recorded.
        }
    }
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> p = program();
    if (!p)
        return;
    netbuf rec;
    rec.append(all);
    tovu_packet<std::string>::push(rec, line["origin"]);
    tovu_packet<std::string>::push(rec, "chat");
    tovu_packet<std::string>::push(rec, "Velmora");
    p.get()->callback_invoke(xapi_in<std::string>(std::string("rec.data")), xapi_in<netbuf>(rec));
    if (!attach) {
        netbuf live;
        live.append(all);
        p.get()->callback_invoke(xapi_in<std::string>(std::string("chat.live")), xapi_in<netbuf>(live));
    }
}

element chat_session::handle_callback_ex(const std::string& name, const element& args) {
    if (name == "send") {
        const std::string* text = args.c_string();
        if (!text)
            throw tovu::exception("handle_callback_ex");
        append_line(make_line(header_prefix(m_role, "") + *text), true);
        return element();
    }
    if (name == "append") {
        line_map line;
        if (!args.c_object() || !vorqjson::simplify(&args, line))
            throw tovu::exception("handle_callback_ex");
        append_line(std::move(line), true);
        return element();
    }
    if (name == "transcript") {
        element out;
        *out.make_string() = transcript(m_state.state_get_raw("lines"));
        return out;
    }
    return element();
}

tovu::fut<element> options_callback::handle_callback_ex(const std::string& name, const element& args) {
    tovu::refc_obj<chat_common> owner;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        owner = m_owner;
    }
    if (!owner)
        return tovu::fut<element>(element());
    return tovu::fut<element>(owner.get()->handle_callback_ex(name, args));
}

plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc* program) {
    try {
        return new chat_session(program);
    } catch (...) {
        g_log.caught("factory");
        return nullptr;
    }
}

}  // namespace
}  // namespace chat

void register_chat_plugin() {
    plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
    if (!host)
        return;
    using namespace velmora_modules;
    host->register_counter("chat_common_count", &g_chat_common_count);
    host->register_counter("chat_session_count", &g_chat_session_count);
    host->register_counter("chat_socket_count", &g_chat_socket_count);
    host->register_counter("chat_options_count", &g_chat_options_count);
    host->register_plugin("chat", chat::factory, nullptr);
}
