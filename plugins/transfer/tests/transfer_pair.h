// Two transfer connections in one process, joined by a wire that hands
// each packet to the other side on a transport thread of its own and keeps
// a copy; prompts are answered by scripted handlers on the plug-in's node.
// Shared by the engine tests and the benchmarks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/transfer/transfer.h"

namespace transfer_test {

using vorqjson::element;
namespace fs = std::filesystem;

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_all(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
inline std::string random_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = char(seed);
    }
    return s;
}
inline bool set_mtime(const fs::path& p, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    return ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A message as the peer writes it: values pushed front to back.
struct msg {
    netbuf b;
    msg& u(unsigned long long v) { return tovu_packet<unsigned long long>::push(b, v), *this; }
    msg& s(long long v) { return tovu_packet<long long>::push(b, v), *this; }
    msg& i(int v) { return tovu_packet<int>::push(b, v), *this; }
    msg& u32(unsigned int v) { return tovu_packet<unsigned int>::push(b, v), *this; }
    msg& t(const std::string& v) { return tovu_packet<std::string>::push(b, v), *this; }
    msg& f(bool v) { return tovu_packet<bool>::push(b, v), *this; }
    msg& buf(const netbuf& v) { return tovu_packet<netbuf>::push(b, v), *this; }
};

// A status read back from the wire: code and optional payload.
struct status {
    std::string id;
    long long code = -1;
    long long payload = -1;
};

class answers : public plugin::state_callback_proxy {
public:
    explicit answers(velmora_test::event_recorder* events) : m_events(events) {}
    element handle_callback_(const std::string& name, const element& args) override {
        std::lock_guard<std::mutex> l(m_mutex);
        asked.push_back(name + " " + args.to_javascript());
        element out;
        auto it = replies.find(name);
        if (it != replies.end())
            out = it->second;
        if (m_events) {
            if (name == "transfer_completed_notify")
                m_events->add("completed", ft::answer_text(args, "transfer_id"));
            m_events->add("asked", name);
        }
        return out;
    }
    // A prompt named in held is left open: its future waits in open until
    // the test settles it.
    tovu::fut<element> handle_callback_ex(const std::string& name, const element& args) override {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (held.count(name)) {
                open.push_back(tovu::fut<element>());
                if (m_events)
                    m_events->add("held", name);
                return open.back();
            }
        }
        return state_callback_proxy::handle_callback_ex(name, args);
    }
    // The open prompts, taken from the list.
    std::vector<tovu::fut<element>> take_open() {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<tovu::fut<element>> out;
        out.swap(open);
        return out;
    }
    // The engine's work can outlive the test: from here on nothing is recorded.
    void detach() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_events = nullptr;
    }
    std::map<std::string, element> replies;
    std::vector<std::string> asked;
    std::set<std::string> held;

private:
    std::mutex m_mutex;
    std::vector<tovu::fut<element>> open;
    velmora_test::event_recorder* m_events;
};

class side;

// One direction of the wire: records every packet, hands it to the other
// side on a thread of its own.
class wire : public plugin_abi::counted<plugin_abi::socket_trans> {
public:
    explicit wire(velmora_test::event_recorder* events) : m_pool(1, 2000), m_events(events) {}
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf> data) override;
    std::vector<netbuf> sent() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_sent;
    }
    std::vector<status> statuses() {
        std::vector<status> out;
        for (netbuf b : sent()) {
            try {
                if (tovu::packet_pop<long long>(b) != ft::msg_status)
                    continue;
                status s;
                s.id = tovu::packet_pop<std::string>(b);
                s.code = tovu::packet_pop<long long>(b);
                if (!b.empty())
                    s.payload = (long long)tovu::packet_pop<unsigned long long>(b);
                out.push_back(s);
            } catch (...) {
            }
        }
        return out;
    }
    size_t count(long long type) {
        size_t n = 0;
        for (netbuf b : sent()) {
            try {
                n += tovu::packet_pop<long long>(b) == type;
            } catch (...) {
            }
        }
        return n;
    }
    void detach() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_events = nullptr;
    }
    // The other side; unlinked as a side goes while engine work may still send.
    void link(const ft::session_ptr& to) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_to = to;
    }
    // Off for long runs: nothing is kept.
    bool keep = true;

private:
    std::mutex m_mutex;
    std::vector<netbuf> m_sent;
    tovu::thread_pool m_pool;
    velmora_test::event_recorder* m_events;
    ft::session_ptr m_to;
};

inline int32_t wire::send(xapi_in<netbuf> data) {
    netbuf b;
    data.copy_to(b);
    if (keep) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_sent.push_back(b);
    }
    netbuf copy(b);
    long long type = -1;
    try {
        type = tovu::packet_pop<long long>(copy);
        if (type == ft::msg_status) {
            tovu::packet_pop<std::string>(copy);
            const long long code = tovu::packet_pop<long long>(copy);
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_events)
                m_events->add("status", std::to_string(code));
        }
    } catch (...) {
    }
    ft::session_ptr peer;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        peer = m_to;
    }
    if (peer)
        tovu::pcall_(m_pool.get_executor(), [peer, b]() -> int {
            try {
                ft::DispatchPacket(peer, b);
            } catch (...) {
            }
            return 0;
        });
    return 0;
}

class side {
public:
    side(const std::string& name, velmora_test::event_recorder* events)
        : out(new wire(events)), prompts(new answers(events)), m_name(name) {
        plugin::state root(plugin::get_root_state()->sub(xapi_in<std::string>(name)));
        plugin::state node(root.get_state_ifc("file_transfer"));
        session = ft::session_ptr(new ft::transfer_session(nullptr, out.get(), node, root));
        session.get()->send_disabled = false;
        session.get()->recv_disabled = false;
        session.get()->peer_zip = true;
        prompts.get()->state_init(node.node());
        for (const char* p : {"change_destination_sync", "change_destination_folder", "change_destination_access",
                              "change_destination_size", "retry_file_create", "retry_file_move", "transfer_done",
                              "transfer_done_saved", "transfer_done_errors", "transfer_completed_notify",
                              "select_file_multi"})
            prompts.get()->state_callback_add(p);
    }
    ~side() {
        // The recorder goes with the test; late engine work must not reach it.
        out.get()->detach();
        prompts.get()->detach();
        prompts.get()->state_callback_clear();
        out.get()->link(ft::session_ptr());
        session.get()->disconnect();
        ft::OnSocketClosed(session);
    }
    void reply(const std::string& prompt, const std::string& text) { *prompts.get()->replies[prompt].make_string() = text; }
    void reply(const std::string& prompt, const element& e) { prompts.get()->replies[prompt] = e; }
    element state(const std::string& path) {
        element e;
        session.get()->state().state_get(path, e);
        return e;
    }
    std::string text(const std::string& path) {
        std::string s;
        session.get()->state().state_get(path, s);
        return s;
    }
    void feed(const msg& m) { ft::DispatchPacket(session, m.b); }

    tovu_abi::refc_obj<wire> out;
    tovu_abi::refc_obj<answers> prompts;
    ft::session_ptr session;

private:
    std::string m_name;
};

// The state name ("run.id_N") of the side's first transfer of the type
// (any type when empty).
inline std::string first_run(side& s, const std::string& type = std::string()) {
    element runs = s.state("run");
    if (const vorqjson::object_type* o = runs.c_object())
        for (const auto& r : *o) {
            std::string t;
            vorqjson::c_get_value(r.second, "type", t);
            if (type.empty() || t == type)
                return "run." + r.first;
        }
    return std::string();
}


}  // namespace transfer_test
