#include "common/session_hooks.h"

#include <mutex>
#include <vector>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/net/rpt_msg.h"
#include "common/session.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/tovu_packet.h"

namespace velmora {

namespace {

void escape_into(std::string& out, const std::string& field, bool key) {
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char c : field) {
        if (c == '\n' || c == '\0' || c == '%' || (key && c == '=')) {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        } else {
            out.push_back(char(c));
        }
    }
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

class chat_transcript : public plugin_abi::counted<plugin_abi::callback_ifc> {
public:
    explicit chat_transcript(session* s) : m_session(s) {}
    int32_t invoke(xapi_in<std::string>, xapi_in<netbuf> data) override {
        try {
            netbuf b;
            data.copy_to(b);
            tovu::rptMsgCall call = m_session->msg_ch()->call("chat_live");
            tovu_packet<std::vector<std::string>>::push(call.data, {b.to_string()});
            !call;
        } catch (...) {
            // The transcript is the server's extra; the chat goes on.
        }
        return 0;
    }

private:
    tovu::object<session> m_session;
};

const tovu::errlog g_rec_log("rec");
constexpr int k_piece = 16384;

class post_rec_data : public plugin_abi::counted<plugin_abi::callback_ifc> {
public:
    explicit post_rec_data(session* s) : m_session(s), m_start(tovu::relative_time()) {}

    int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf> data) override {
        std::string n;
        netbuf b;
        try {
            n = name.str();
            data.copy_to(b);
        } catch (...) {
            return 0;
        }
        if (n == "rec.data")
            post(b);
        else if (n == "rec.clear")
            clear(b);
        else if (n == "rec.resend")
            resend();
        return 0;
    }

    void keep_header(const netbuf& header) {
        tovu::rec_lock l(m_mutex);
        m_store[0] = header;
    }
    void send(const netbuf& record, const uint32_t* seq) {
        tovu::rptMsgCall call = m_session->msg_ch()->call("rec");
        if (seq)
            tovu_packet<unsigned int>::push(call.data, *seq);
        tovu_packet<netbuf>::push(call.data, record);
        !call;
    }

private:
    netbuf record(char kind, uint32_t seq, uint32_t time, int32_t stream, const netbuf& payload) {
        std::string head(1, kind);
        put32(head, seq);
        put32(head, time);
        put32(head, uint32_t(stream));
        put32(head, 0);
        put32(head, uint32_t(payload.size()));
        netbuf r;
        r.append(head);
        r.append(payload);
        tovu_packet<unsigned int>::push(r, seq);
        return r;
    }

    void post(netbuf b) {
        std::vector<netbuf> out;
        try {
            std::string product, module, stream;
            tovu_packet<std::string>::pop(b, product);
            tovu_packet<std::string>::pop(b, module);
            tovu_packet<std::string>::pop(b, stream);
            const uint32_t time = uint32_t(tovu::relative_time() - m_start);
            tovu::rec_lock l(m_mutex);
            int32_t& id = m_streams[module][product][stream];
            if (!id) {
                id = ++m_stream_counter;
                netbuf names;
                tovu_packet<std::string>::push(names, stream);
                tovu_packet<std::string>::push(names, module);
                tovu_packet<std::string>::push(names, product);
                const uint32_t seq = ++m_sequence;
                out.push_back(m_store[seq] = record('C', seq, time, id, names));
            }
            for (int at = 0; at < b.size(); at += k_piece) {
                const uint32_t seq = ++m_sequence;
                out.push_back(m_store[seq] = record('D', seq, time, id, netbuf(b, at, k_piece)));
            }
        } catch (const tovu::exception& e) {
            g_rec_log.fmt_verbose("failed to send rec: %1%", e.description());
            return;
        }
        try {
            for (const netbuf& r : out)
                send(r, nullptr);
        } catch (const tovu::exception& e) {
            g_rec_log.fmt_verbose("failed to send rec: %1%", e.description());
        } catch (...) {
            g_rec_log.fmt_verbose("failed to send rec: %1%", "unknown");
        }
    }

    void clear(netbuf b) {
        try {
            unsigned int seq = 0;
            tovu_packet<unsigned int>::pop(b, seq);
            tovu::rec_lock l(m_mutex);
            m_store.erase(seq);
        } catch (const tovu::exception& e) {
            g_rec_log.fmt_verbose("failed to clear rec: %1%", e.description());
        }
    }

    void resend() {
        std::map<uint32_t, netbuf> copy;
        {
            tovu::rec_lock l(m_mutex);
            copy = m_store;
        }
        try {
            for (const auto& r : copy)
                send(r.second, &r.first);
        } catch (const tovu::exception& e) {
            g_rec_log.fmt_verbose("failed to resend rec: %1%", e.description());
        } catch (...) {
            g_rec_log.fmt_verbose("failed to resend rec: %1%", "unknown");
        }
    }

    tovu::object<session> m_session;
    tovu::rec_mutex m_mutex;
    uint32_t m_sequence = 0;
    std::map<uint32_t, netbuf> m_store;
    int64_t m_start;
    int32_t m_stream_counter = 0;
    std::map<std::string, std::map<std::string, std::map<std::string, int32_t>>> m_streams;
};

}  // namespace

std::string recording_header_text(const std::map<std::string, std::string>& header) {
    std::string out;
    for (const auto& entry : header) {
        escape_into(out, entry.first, true);
        out.push_back('=');
        escape_into(out, entry.second, false);
        out.push_back('\n');
    }
    return out;
}

tovu_abi::refc_obj<plugin_abi::callback_ifc> make_chat_transcript(session* s) {
    return tovu_abi::refc_obj<plugin_abi::callback_ifc>(new chat_transcript(s));
}

tovu_abi::refc_obj<plugin_abi::callback_ifc> make_post_rec_data(session* s) {
    return tovu_abi::refc_obj<plugin_abi::callback_ifc>(new post_rec_data(s));
}

void post_rec_header(plugin_abi::callback_ifc* hook, const std::map<std::string, std::string>& fields) {
    post_rec_data* h = static_cast<post_rec_data*>(hook);
    netbuf header;
    header.append(std::string("VRQ_SR") + recording_header_text(fields));
    header.append('\0');
    tovu_packet<unsigned int>::push(header, 0u);
    h->keep_header(header);
    try {
        h->send(header, nullptr);
    } catch (...) {
        // The hook stays; the server asks again with "rec.resend".
    }
}

}  // namespace velmora
