// tovu::httpt_auth_engine: the HTTP handshake of one tunnel connection.
//
// It writes the tunnel's request (CONNECT, the WebSocket upgrade GET, a GET
// or POST of the HTTP tunnel) to the first hop, reads the answer, and when a
// proxy demands authentication (407) answers with Digest, Basic or NTLM,
// again on the same connection or on a new one, until the request succeeds,
// fails or needs credentials. A pure state machine over buffers: its owner
// feeds it what arrives, sends what it writes and acts on its result codes.
// One connection's executor uses it at a time.
#pragma once

#include <cstdint>
#include <string>

#include "tovu-rpt/net/netmt.h"
#include "tovu-rpt/net/xstd-http.h"

namespace tovu {

class httpt_auth_engine {
public:
    // Where credentials for a proxy come from. ask blocks until the user has
    // answered (it runs off the network threads) and refuses by throwing;
    // retry is true when the credentials given before were rejected.
    class i_httpt_password : public refc_obj_class {
    public:
        virtual void ask(bool retry, const std::string& hostport, std::string& user,
                         std::string& password) = 0;
        ~i_httpt_password() override;
    };

    // Result codes of received.
    enum result {
        in_progress = 0,
        reset_connection = 1,
        start_over = 2,
        done = 3,
        need_credentials = 4,
        failed = 5,
        credentials_rejected = 6,
    };

    // previous: the engine of this tunnel's earlier connection, or null. A
    // POST needs one (throws "httpt_auth_engine" without).
    httpt_auth_engine(const xstd::http& request, const std::string& host, int port,
                      const httpt_auth_engine* previous);
    // Keeps the credentials and what was learnt of the proxy; the copy has
    // a queue of its own (empty).
    httpt_auth_engine(const httpt_auth_engine& other);
    httpt_auth_engine& operator=(const httpt_auth_engine&) = delete;

    // Takes data and its token over, runs as far as it can, appends any
    // request to send to out and returns a result code.
    int received(netbuf& data, netmt_packet_handled& handled, netbuf& out);
    // Only while waiting for credentials, and only for this engine's hop;
    // throws "set_credentials" otherwise.
    void set_credentials(const std::string& hostport, const std::string& user, const std::string& password);
    // After result 1, before the new connection's bytes; else throws.
    void connection_was_reset();
    // After result 3: the bytes that followed the answer, as one buffer, and
    // one token standing for all of theirs; else throws "flush_received".
    void flush_received(netbuf& data, netmt_packet_handled& handled);

    // The credential key: host and port of the first hop.
    const std::string& hostport() const { return proxy_hostport; }
    const xstd::http& get_request() const { return request; }
    const xstd::http& get_response() const { return response; }

    int32_t state = 0;
    refc_obj<i_netmt_queue> queue;
    xstd::http request;
    xstd::http response;
    bool is_post = false;
    std::string saved_content_length;
    bool proxy_requires_auth = false;
    bool auth_tried = false;
    int32_t ntlm_stage = 0;
    std::string ntlm_domain;
    std::string ntlm_user;
    std::string proxy_hostport;
    std::string user;
    std::string password;
    bool have_credentials = false;
    int32_t result_code = 0;
    int64_t body_done = 0;

private:
    bool pop_front(netbuf& buf, netmt_packet_handled& handled);
    void push_front(netbuf& buf, netmt_packet_handled& handled);
    int read_head();
    int consume_body();
    int after_field();
    int choose_scheme();
};

}  // namespace tovu
