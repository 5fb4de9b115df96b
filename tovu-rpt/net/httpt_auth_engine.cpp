/*
 * Takes one HTTP tunnel request through a proxy and answers its 407 challenges. received() queues
 * input and steps a state machine: 1 writes the request to out, 2 reads the response head, 3 and 4
 * skip a body, 5 asks for a new connection, 6 and 7 prepare the next attempt, 8 waits for
 * credentials and -1 is finished. Helpers return -1 to keep the loop going, or a result code for
 * the caller. The caller answers reset_connection with connection_was_reset() and need_credentials
 * with set_credentials(), and after done collects the remaining bytes with flush_received().
 */
#include "tovu-rpt/net/httpt_auth_engine.h"

#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_hostport.h"
#include "tovu-rpt/net/xnet-http-auth.h"
#include "tovu-rpt/xstd.h"

namespace tovu {

namespace {

const errlog g_log("HTTP tunnel authenticator");

// What arrived, cut after the end of a head: the bytes behind it are tunnel
// data (or a proxy's error page) and stay out of the log.
std::string loggable(const netbuf& data) {
    std::string text = data.to_string();
    size_t end = text.find("\r\n\r\n");
    // Either way end + 2 is the first byte after the blank line: "\r\n\r\n" is four long, so two
    // are added here, while "\n\n" needs none.
    end = end == std::string::npos ? text.find("\n\n") : end + 2;
    if (end != std::string::npos && end + 2 < text.size()) {
        const size_t rest = text.size() - end - 2;
        text.erase(end + 2);
        text += "[+" + std::to_string(rest) + " bytes]";
    }
    return text;
}

}  // namespace

httpt_auth_engine::i_httpt_password::~i_httpt_password() = default;

// A POST needs a previous engine, from which it learns whether the proxy wants authentication;
// without one the constructor throws. Credentials carry over only when the proxy's host and port
// are the same.
httpt_auth_engine::httpt_auth_engine(const xstd::http& req, const std::string& host, int port,
                                     const httpt_auth_engine* previous)
    : queue(i_netmt_queue::create()), request(req) {
    response.is_request = false;
    is_post = request.method == "POST";
    if (is_post)
        saved_content_length = request.get_field("Content-Length");
    proxy_hostport = hostport::make(host, port);
    if (previous) {
        proxy_requires_auth = previous->proxy_requires_auth;
        if (previous->have_credentials && previous->proxy_hostport == proxy_hostport) {
            user = previous->user;
            password = previous->password;
            have_credentials = true;
        }
    } else if (is_post) {
        throw exception::function("httpt_auth_engine");
    }
}

// Copies the progress of the exchange but starts with an empty queue, so input still waiting in o
// is not shared or duplicated.
httpt_auth_engine::httpt_auth_engine(const httpt_auth_engine& o)
    : state(o.state),
      queue(i_netmt_queue::create()),
      request(o.request),
      response(o.response),
      is_post(o.is_post),
      saved_content_length(o.saved_content_length),
      proxy_requires_auth(o.proxy_requires_auth),
      auth_tried(o.auth_tried),
      ntlm_stage(o.ntlm_stage),
      ntlm_domain(o.ntlm_domain),
      ntlm_user(o.ntlm_user),
      proxy_hostport(o.proxy_hostport),
      user(o.user),
      password(o.password),
      have_credentials(o.have_credentials),
      result_code(o.result_code),
      body_done(o.body_done) {}

bool httpt_auth_engine::pop_front(netbuf& buf, netmt_packet_handled& handled) {
    return queue && queue->pop(buf, handled, false);
}

void httpt_auth_engine::push_front(netbuf& buf, netmt_packet_handled& handled) { queue->push(buf, handled, false); }

// May be called with empty data just to move the machine on, as for the first request. Queued data
// is cleared from the caller's buffer; once flush_received() has dropped the queue, data is left
// where it is.
int httpt_auth_engine::received(netbuf& data, netmt_packet_handled& handled, netbuf& out) {
    if (queue && !data.empty()) {
        g_log.fmt_verbose("Received [%1%]", loggable(data));
        queue->push(data, handled, true);
        data.clear();
        handled.reset();
    }
    if (state == 0) {
        // A challenge would come only after the real body was on its way, so an empty POST draws
        // it out first. The true length is kept in saved_content_length and put back by
        // after_field().
        if (is_post && proxy_requires_auth) {
            g_log.log(0, "Using null POST probe to retrieve server challenge");
            request.set_field("Content-Length", "0");
        }
        state = 1;
    }
    for (;;) {
        switch (state) {
        case 1:
            response = xstd::http();
            response.is_request = false;
            request.pop(out);
            // A POST with a real length is finished as soon as its head is written, without
            // waiting for a response. Only the probe with length "0" goes on to read one.
            if (is_post && request.get_field("Content-Length") != "0") {
                g_log.log(0, "Assuming OK for POST");
                result_code = done;
                state = -1;
            } else {
                state = 2;
            }
            break;
        case 2: {
            int r = read_head();
            if (r >= 0)
                return r;
            break;
        }
        case 3:
        case 4: {
            int r = consume_body();
            if (r >= 0)
                return r;
            break;
        }
        case 5:
            return reset_connection;
        case 6:
            after_field();
            break;
        case 7: {
            int r = choose_scheme();
            if (r >= 0)
                return r;
            break;
        }
        case 8:
            return in_progress;
        case -1:
        default:
            return result_code;
        }
    }
}

// -1: the machine moved on; otherwise the result to return.
int httpt_auth_engine::read_head() {
    for (;;) {
        netbuf buf;
        netmt_packet_handled token;
        if (!pop_front(buf, token))
            return result_code;
        netbuf rest;
        if (!response.push(buf, rest))
            continue;
        // Bytes behind the head go back to the front with their token, so consume_body() or
        // flush_received() sees them next and in order.
        if (!rest.empty())
            push_front(rest, token);
        break;
    }
    // An upgrade request succeeds only with 101; a 200 to it falls through to the failure branch.
    // For a plain 200, CONNECT first skips a declared body, while other methods finish at once and
    // leave the body as tunnel data.
    const bool upgrade =
        request.method == "GET" && xstd::lc(request.get_field("Connection")).find("upgrade") != std::string::npos;
    const int code = response.code;
    if (code == 200 && !upgrade) {
        g_log.log(0, "OK");
        if (request.method == "CONNECT") {
            body_done = 0;
            state = 3;
        } else {
            result_code = done;
            state = -1;
        }
    } else if (code == 101 && upgrade) {
        g_log.log(0, "OK (protocol)");
        body_done = 0;
        state = 3;
    } else if (code >= 300 && code <= 399) {
        g_log.fmt_verbose("Redirect (error): %1%", response.get_field("Location"));
        result_code = failed;
        state = -1;
    } else if (code == 407) {
        g_log.fmt_verbose("Proxy authorization required for %1%", request.method);
        proxy_requires_auth = true;
        if (have_credentials) {
            state = 7;
        } else {
            g_log.log(0, "Credentials were not (yet) provided");
            state = 8;
            result_code = need_credentials;
            return need_credentials;
        }
    } else {
        g_log.fmt_verbose("Cannot handle response code %1%", code);
        result_code = failed;
        state = -1;
    }
    return -1;
}

int httpt_auth_engine::consume_body() {
    const int64_t length = response.content_length();
    while (body_done < length) {
        netbuf buf;
        netmt_packet_handled token;
        if (!pop_front(buf, token))
            return result_code;
        const int64_t remaining = length - body_done;
        // Takes only what belongs to the body. With a length of 10 and buffers of 6 and 7 bytes,
        // the second gives up 4 and its last 3 return to the queue.
        if (buf.size() > remaining) {
            buf.erase_front(int(remaining));
            body_done += remaining;
            push_front(buf, token);
        } else {
            body_done += buf.size();
        }
        g_log.fmt_verbose("Waiting for response content to be complete (done = %1% bytes, total = %2% bytes)",
                          body_done, length);
    }
    g_log.log(0, "Response content done");
    if (state == 3) {
        result_code = done;
        state = -1;
    } else {
        state = 1;
    }
    return -1;
}

// Chooses how the updated request goes out. The final NTLM message must use the connection that
// carried the challenge, so the 407 body is skipped there; the other attempts begin on a new
// connection.
int httpt_auth_engine::after_field() {
    // The first NTLM message of a POST is still a probe, so it keeps length "0"; the real length
    // returns with the message that completes authentication.
    if (is_post && ntlm_stage != 1)
        request.set_field("Content-Length", saved_content_length);
    if (ntlm_stage == 2) {
        body_done = 0;
        state = 4;
    } else {
        g_log.log(0, "Resetting connection");
        state = 5;
    }
    return -1;
}

int httpt_auth_engine::choose_scheme() {
    if (ntlm_stage == 1) {
        g_log.log(0, "NTLM 2->3");
        xnet::set_ntlm_ff_auth3(request, true, response, ntlm_domain, ntlm_user, password);
        ntlm_stage = 2;
        state = 6;
        return -1;
    }
    // Each engine tries its credentials once. A further 407 means they were refused, and this
    // check ends what could otherwise loop forever.
    if (ntlm_stage == 2 || auth_tried) {
        g_log.log(0, ntlm_stage == 2 ? "NTLM authentication failed" : "HTTP authentication failed");
        state = 8;
        result_code = credentials_rejected;
        return credentials_rejected;
    }
    // Preference is Digest, if its challenge can be used, then Basic, then NTLM.
    const xnet::http_auth_challenges challenges = xnet::get_http_auth(response, true);
    auto digest = challenges.find("digest");
    if (digest != challenges.end() && xnet::can_digest_auth(digest->second, false)) {
        g_log.log(0, "Trying Digest");
        auth_tried = true;
        xnet::set_digest_auth(request, true, digest->second, user, password, false, std::string());
        state = 6;
    } else if (challenges.count("basic")) {
        g_log.log(0, "Trying Basic");
        auth_tried = true;
        xnet::set_basic_auth(request, true, user, password);
        state = 6;
    } else if (challenges.count("ntlm")) {
        g_log.log(0, "Trying NTLM");
        size_t at = user.find('@');
        size_t backslash = user.find('\\');
        // "@" is looked for first: "joe@corp" and "corp\joe" both give user joe and domain corp,
        // and ".\joe" gives an empty domain.
        if (at != std::string::npos) {
            ntlm_user = user.substr(0, at);
            ntlm_domain = user.substr(at + 1);
        } else if (backslash != std::string::npos) {
            ntlm_domain = user.substr(0, backslash);
            ntlm_user = user.substr(backslash + 1);
            if (ntlm_domain == ".")
                ntlm_domain.clear();
        } else {
            ntlm_user = user;
        }
        g_log.fmt_verbose("NTLM user=[%1%] domain=[%2%]", ntlm_user, ntlm_domain);
        xnet::set_ntlm_ff_auth1(request, true);
        ntlm_stage = 1;
        state = 6;
    } else {
        g_log.log(0, "No known authentication algorithm");
        result_code = failed;
        state = -1;
    }
    return -1;
}

// Valid only in state 8 and for this proxy. First-time credentials resume at the stored challenge
// on the next received(); replacements for rejected ones end this engine with start_over, since
// its attempt is already used up.
void httpt_auth_engine::set_credentials(const std::string& hostport, const std::string& u, const std::string& p) {
    if (state != 8 || hostport != proxy_hostport)
        throw exception::function("set_credentials");
    user = u;
    password = p;
    have_credentials = true;
    if (result_code == need_credentials) {
        result_code = in_progress;
        state = 7;
    } else {
        result_code = start_over;
        state = -1;
    }
}

void httpt_auth_engine::connection_was_reset() {
    if (state != 5)
        throw exception::function("connection_was_reset");
    // Discards what the old connection left unread, which would otherwise be parsed as the answer
    // to the request sent next.
    queue = i_netmt_queue::create();
    state = 1;
}

// Works once, after done: the queue is dropped, so a second call throws. Buffers are joined in
// arrival order, and their tokens are gathered into the single one handed back in handled.
void httpt_auth_engine::flush_received(netbuf& data, netmt_packet_handled& handled) {
    if (state != -1 || result_code != done || !queue)
        throw exception::function("flush_received");
    netbuf all;
    refc_obj<i_netmt_join_packet_handled> join = i_netmt_join_packet_handled::create();
    netbuf buf;
    netmt_packet_handled token;
    while (queue->pop(buf, token, false)) {
        all.append_move(buf);
        join->add(token);
        token.reset();
    }
    queue.reset();
    data.swap(all);
    handled = netmt_packet_handled::of(join.get());
}

}  // namespace tovu
