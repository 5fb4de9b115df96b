// The remote calls between the peers' hosts, and the desk's session hooks:
// both are installed at every connected.
#include "tovu-rpt/clocks.h"
#include "common/plugin_session_internal.h"
#include "common/session.h"
#include "common/session_hooks.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/xstd.h"

namespace velmora {

namespace {

// The remote-call handler object: a local invocation of a remote-call name
// goes to the peer when the peer announced it, else to the local handler.
class remote_call_callbacks : public plugin::state_callback_proxy {
public:
    explicit remote_call_callbacks(program_ptr program) : m_program(std::move(program)) {}

    vorqjson::element handle_callback_(const std::string&, const vorqjson::element&) override {
        throw tovu::exception("handle_callback");
    }

    tovu::fut<vorqjson::element> handle_callback_ex(const std::string& name,
                                                    const vorqjson::element& args) override {
        static const tovu::errlog log("remote_call");
        session_program_ifc_imp* p = m_program.get();
        if (p->peer_has_remote_call(name)) {
            log.fmt_verbose("calling remote: %1%", name);
            tovu::fut<vorqjson::element> result;
            p->call_remote(name, args, result);
            return result;
        }
        log.fmt_verbose("calling local: %1%", name);
        return p->state().state_callback_invoke(p->local_remote_call_path(name), args, false);
    }

private:
    program_ptr m_program;
};

}  // namespace

void session_program_ifc_imp::set_remote_calls(const std::map<std::string, std::string>& calls) {
    tovu::rec_lock l(m_mutex);
    m_remote_calls = calls;
}

bool session_program_ifc_imp::peer_has_remote_call(const std::string& name) {
    tovu::rec_lock l(m_mutex);
    return m_peer_remote_calls.count(name) != 0;
}

std::string session_program_ifc_imp::local_remote_call_path(const std::string& name) {
    tovu::rec_lock l(m_mutex);
    auto it = m_remote_calls.find(name);
    return it == m_remote_calls.end() ? std::string() : it->second;
}

void session_program_ifc_imp::complete_call(uint64_t id, const netbuf* answer, const std::string* error) {
    tovu::fut<netbuf> f;
    {
        tovu::rec_lock l(m_mutex);
        auto it = m_calls.find(id);
        if (it == m_calls.end())
            return;
        f = it->second;
        m_calls.erase(it);
    }
    // A future already settled keeps what it has.
    if (error)
        f.try_set_exception(tovu::exception(*error));
    else if (!answer || answer->empty())
        f.try_set_exception(tovu::exception());
    else
        f.try_set(*answer);
}

void session_program_ifc_imp::fail_calls(const std::string& text) {
    std::map<uint64_t, tovu::fut<netbuf>> taken;
    {
        tovu::rec_lock l(m_mutex);
        taken.swap(m_calls);
    }
    for (auto& c : taken) {
        c.second.try_set_exception(tovu::exception(text));
    }
}

void session_program_ifc_imp::install_session_hooks() {
    const auto manage = [this](const char* name, plugin_abi::callback_ifc* hook, bool add) {
        callback_manage(xapi_in<std::string>(std::string(name)), hook, add);
    };
    tovu_abi::refc_obj<plugin_abi::callback_ifc> old, chat;
    {
        tovu::rec_lock l(m_mutex);
        if (m_stopped)
            return;
        std::swap(old, m_recording_hook);
    }
    if (old)
        for (const char* name : {"rec.data", "rec.clear", "rec.resend"})
            manage(name, old.get(), false);
    const configuration_ptr config = m_session->config();
    const auto option_set = [this](const char* key) {
        long long n = 0;
        return m_state.state_get(key, n) && n == 1;
    };
    {
        tovu::rec_lock l(m_mutex);
        if (!m_chat_hook && option_set("options.send_chat_live")) {
            m_log.fmt_verbose("installing chat transcript hook");
            chat = m_chat_hook = make_chat_transcript(m_session);
        }
    }
    if (chat)
        manage("chat.live", chat.get(), true);
    if (!option_set("options.send_rec_data"))
        return;
    std::string host, domain;
    xstd::get_hostname(host, domain);
    std::map<std::string, std::string> fields{
        {"MAJOR_VERSION", "1"},
        {"MINOR_VERSION", "3"},
        {"MODULE", "Velmora"},
        {"TIME", std::to_string(tovu::absolute_time_t())},
        {"HOST", host},
        {"HOSTNAME", domain + "\\" + host},
        {"LOCATION", config->get("type")},
        {"GRID", config->get("session_params.grid_id")},
        {"SESSION", config->get("session_params.sid_string")},
        {"VORQUSER", config->get("session_params.username")},
        {"CODE", config->get("session_params.code")}};
    m_log.fmt_verbose("installing recording hook");
    tovu_abi::refc_obj<plugin_abi::callback_ifc> hook = make_post_rec_data(m_session);
    {
        tovu::rec_lock l(m_mutex);
        m_recording_hook = hook;
    }
    for (const char* name : {"rec.data", "rec.clear", "rec.resend"})
        manage(name, hook.get(), true);
    post_rec_header(hook.get(), fields);
}

void session_program_ifc_imp::install_remote_calls() {
    tovu_abi::refc_obj<plugin::state_callback_proxy> old;
    std::map<std::string, std::string> calls;
    {
        tovu::rec_lock l(m_mutex);
        std::swap(old, m_remote_call_handler);
        calls = m_remote_calls;
    }
    try {
        if (old)
            old.get()->state_callback_clear();
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    old = tovu_abi::refc_obj<plugin::state_callback_proxy>();
    try {
        fail_calls("clearing");
    } catch (...) {
        // Best effort: it is being given up either way.
    }
    tovu_abi::refc_obj<plugin::state_callback_proxy> handler(new remote_call_callbacks(self()));
    handler.get()->state_init(m_state.node());
    for (const auto& c : calls)
        handler.get()->state_callback_add(c.first);
    tovu::rec_lock l(m_mutex);
    if (m_stopped) {
        l.unlock();
        handler.get()->state_callback_clear();
        return;
    }
    m_remote_call_handler = handler;
}

void session_program_ifc_imp::call_remote(const std::string& name, const vorqjson::element& args,
                                          const tovu::fut<vorqjson::element>& result) {
    netbuf message;
    args.push(message);
    tovu_packet<std::string>::push(message, name);
    tovu::fut<netbuf> reply;
    {
        tovu::rec_lock l(m_mutex);
        const uint64_t id = m_next_call++;
        m_calls.emplace(id, reply);
        tovu_packet<unsigned long long>::push(message, id);
    }
    tovu_packet<std::string>::push(message, std::string("q"));
    netbuf full = text_buffer("remote_call");
    full.append(message);
    link()->send(-1, full);
    tovu::fut<tovu::pcatch_t<netbuf>> caught = tovu::pcatch(tovu::executor::immediate, reply);
    tovu::pcall_(tovu::executor::immediate, [result](tovu::pcatch_t<netbuf>& outcome) {
        try {
            if (outcome.is2()) {
                result.set_exception(outcome.get2());
                return;
            }
            netbuf b = outcome.get1();
            vorqjson::element e;
            e.pop(b, true);
            result.set(e);
        } catch (const tovu::exception&) {
            result.try_set_exception(tovu::exception("unwrap"));
        }
    }, caught);
}

namespace {

void send_remote_reply(session* s, unsigned long long id, const vorqjson::element* value,
                       const std::string* error) {
    try {
        tovu::object<session_link> link = s->channel();
        if (!link)
            return;
        // An error goes first with its text; the plain reply without a
        // value follows for peers that know only that form (the second one
        // finds no pending call at a peer that took the first).
        if (error) {
            netbuf e = text_buffer("remote_call");
            netbuf body;
            tovu_packet<std::string>::push(body, *error);
            tovu_packet<unsigned long long>::push(body, id);
            tovu_packet<std::string>::push(body, std::string("e"));
            e.append(body);
            link->send(-1, e);
        }
        netbuf body;
        if (value)
            value->push(body);
        tovu_packet<unsigned long long>::push(body, id);
        tovu_packet<std::string>::push(body, std::string("r"));
        netbuf r = text_buffer("remote_call");
        r.append(body);
        link->send(-1, r);
    } catch (...) {
        tovu::errlog("plugins").caught("remote reply");
    }
}

}  // namespace

void session_program_ifc_imp::remote_call(const std::string& text) {
    if (text.size() < 11)
        return;
    netbuf b = text_buffer(text.substr(11));
    std::string kind;
    try {
        tovu_packet<std::string>::pop(b, kind);
    } catch (...) {
        return;
    }
    if (kind == "q") {
        unsigned long long id = 0;
        try {
            tovu_packet<unsigned long long>::pop(b, id);
        } catch (...) {
            return;
        }
        try {
            std::string name;
            tovu_packet<std::string>::pop(b, name);
            const std::string path = local_remote_call_path(name);
            if (path.empty())
                throw tovu::exception("remote_call");
            vorqjson::element args;
            args.pop(b, true);
            tovu::fut<vorqjson::element> f = m_state.state_callback_invoke(path, args, false);
            tovu::object<session> s(m_session);
            tovu::fut<tovu::pcatch_t<vorqjson::element>> caught = tovu::pcatch(tovu::executor::immediate, f);
            tovu::pcall_(tovu::executor::immediate, [s, id](tovu::pcatch_t<vorqjson::element>& outcome) {
                if (outcome.is1()) {
                    send_remote_reply(s.get(), id, &outcome.get1(), nullptr);
                } else {
                    const std::string text = outcome.get2().description();
                    send_remote_reply(s.get(), id, nullptr, &text);
                }
            }, caught);
        } catch (...) {
            m_log.fmt_verbose("remote call %1% error", id);
            send_remote_reply(m_session, id, nullptr, nullptr);
        }
    } else if (kind == "r") {
        try {
            unsigned long long id = 0;
            tovu_packet<unsigned long long>::pop(b, id);
            complete_call(id, &b, nullptr);
        } catch (...) {
            tovu::errlog("plugins").caught("complete_call");
        }
    } else if (kind == "e") {
        try {
            unsigned long long id = 0;
            std::string error;
            tovu_packet<unsigned long long>::pop(b, id);
            tovu_packet<std::string>::pop(b, error);
            complete_call(id, nullptr, &error);
        } catch (...) {
            tovu::errlog("plugins").caught("complete_call");
        }
    } else if (kind == "c") {
        try {
            netbuf packed;
            tovu_packet<netbuf>::pop(b, packed);
            std::set<std::string> names;
            tovu_packet<std::set<std::string>>::pop(packed, names);
            std::string joined;
            for (const std::string& n : names)
                joined += (joined.empty() ? "" : ",") + n;
            {
                tovu::rec_lock l(m_mutex);
                m_peer_remote_calls = names;
            }
            m_log.fmt_verbose("remote calls: %1%", joined);
        } catch (...) {
            tovu::errlog("plugins").caught("remote calls");
        }
    }
}

}  // namespace velmora
