// The TCP socket transport: its state lives on one poll thread, and public
// operations post small records there. The one exception is a send that
// finds nothing queued or posted before it: the sending thread writes it
// itself (one thread hop less per message), under the send lock that also
// covers the queue and the descriptor's close; what the kernel does not take
// goes to the queue and the poll thread, in order.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "tovu-rpt/fmt.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/netmt_tcp_internal.h"
#include "tovu-rpt/threads.h"

namespace tovu {

namespace {

using tcpip_common::setting_type;

enum op_code {
    op_close = 0,
    op_send = 1,
    op_apply_setting = 2,
    op_check_read = 3,
    op_close_write = 4,
    // Runs behind the sends already posted, so that they share sendmsg calls.
    op_flush = 5,
    // After sends the sending thread wrote: their tokens and queue_empty,
    // on the poll thread as for queued sends.
    op_written = 6,
};

// The largest send a sending thread writes itself; larger ones are gathered
// on the poll thread, away from the sender's locks.
constexpr int direct_send_limit = 16384;
constexpr size_t direct_send_pieces = 16;

class tcp_socket final : public virtual tcpip_common::tcp_socket_settings,
                         public virtual tcp_socket_interface,
                         public tcpip_common::tcp_socket_apply_setting,
                         public i_netmt_transport,
                         public i_socket_event_listener::i_sink {
public:
    explicit tcp_socket(int descriptor)
        : m_fd(descriptor), m_context(&tcp_context().for_descriptor(descriptor)) {
        std::memset(&m_local, 0, sizeof m_local);
        std::memset(&m_remote, 0, sizeof m_remote);
    }
    ~tcp_socket() override {
        m_queue.clear();
        m_written.clear();
        if (!m_closed && m_fd >= 0) ::close(m_fd);
    }

    // --- i_netmt_transport
    void send(netbuf& buf, netmt_packet_handled& handled) override {
        if (send_direct(buf, handled)) return;
        socket_op* op = new socket_op(this, op_send);
        op->buf.swap(buf);
        op->handled.swap(handled);
        post(op);
    }
    void close() override { post_ordered(op_close); }
    tovu::executor executor() override { return m_context->listener->get_executor(); }

    void ioctl(const std::string& name, std::string& value) override {
        if (name == "tcpip::tcp::close_write") {
            post_ordered(op_close_write);
            value = "1";
            return;
        }
        if (i_tcp_socket_interface_handle::implement_ioctl(this, name, value)) return;
        if (name == "tcpip::tcp_settings_string") {
            settings_string(value);
            return;
        }
        throw exception::function("ioctl");
    }

    // --- settings
    void apply(setting_type s, int value) override {
        socket_op* op = new socket_op(this, op_apply_setting);
        op->setting = s;
        op->value = value;
        post(op);
    }
    void set_option(setting_type s, int value) override {
        if (m_closed) return;
        switch (s) {
            case tcpip_common::send_buffer:
                tcpip_common::set_buffer(m_fd, SO_SNDBUF, value);
                break;
            case tcpip_common::receive_buffer:
                tcpip_common::set_buffer(m_fd, SO_RCVBUF, value);
                break;
            case tcpip_common::no_delay: {
                int v = value ? 1 : 0;
                if (::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
                    throw exception::system_error("set_tcp_no_delay", "setsockopt_TCP_NODELAY");
                break;
            }
            case tcpip_common::keep_alive: {
                int v = value ? 1 : 0;
                if (::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0)
                    throw exception::system_error("set_tcp_keep_alive", "setsockopt_SO_KEEPALIVE");
                break;
            }
            case tcpip_common::max_send: {
                std::lock_guard<std::mutex> lock(m_send);
                m_direct_max = value > 0 ? std::min(value, direct_send_limit) : direct_send_limit;
                break;
            }
            default:
                break;  // read where they are used
        }
    }

    void get_local_address(std::string* a, int* p, std::string* ap) override {
        address_items(m_local, a, p, ap);
    }
    void get_remote_address(std::string* a, int* p, std::string* ap) override {
        address_items(m_remote, a, p, ap);
    }

    // --- poll thread
    void socket_event() override {
        refc_obj<tcp_socket> self(this);
        try {
            check_close_write_();
            int ready = 0;
            if (::ioctl(m_fd, FIONREAD, &ready) != 0 || ready < 0) ready = 0;
            netbuf data;
            bool got = false;
            if (!m_read_paused) {
                got = read_once(data, ready);
            } else {
                check_while_paused();
            }
            flush_send_();
            if (got && m_sink) {
                netmt_packet_handled token;
                const int limit = get_setting(tcpip_common::max_unhandled);
                if (limit > 0) {
                    const int size = data.size();
                    refc_obj<packet_handled> p(new packet_handled(this, size, limit));
                    token = netmt_packet_handled::of(p.get());
                    update_read_state(limit, m_unhandled.fetch_add(size) + size);
                }
                refc_obj<i_netmt_sink> sink = m_sink;
                try {
                    sink->received(data, token);
                } catch (...) {
                    tovu::errlog("tcp_socket").caught("received");
                }
            }
        } catch (const exception& e) {
            fail(e);
        } catch (...) {
            fail(exception::function("socket_event"));
        }
    }
    void listener_failed(const exception& e) override { fail(e); }

    void init(const char* label) {
        socklen_t len = sizeof m_local;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_local), &len) != 0)
            throw exception::system_error("init", "getsockname");
        len = sizeof m_remote;
        if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&m_remote), &len) != 0)
            throw exception::system_error("init", "getpeername");
        if (g_netmt_tcpip_resolver_log)
            g_netmt_log.fmt_verbose("(ok) %1% local=%2% remote=%3%", label,
                                    sockaddr_text(reinterpret_cast<sockaddr*>(&m_local),
                                                  sizeof m_local),
                                    sockaddr_text(reinterpret_cast<sockaddr*>(&m_remote),
                                                  sizeof m_remote));
        unmap(m_local);
        unmap(m_remote);
        m_context->settings.add(this);
        m_registration = m_context->listener->listen(refc_obj<i_sink>(this), m_fd, poll_mode());
        std::lock_guard<std::mutex> lock(m_send);
        m_direct_ready = true;
    }

    refc_obj<i_netmt_sink> m_sink;

private:
    struct socket_op {
        socket_op(tcp_socket* s, int c) : socket(s), code(c) {}
        void run() {
            tcp_socket& s = *socket;
            bool flush = false;
            if (code == op_send || code == op_close || code == op_close_write) {
                // Taking its place and letting later sends write themselves
                // is one step, or one of them could overtake it.
                std::lock_guard<std::mutex> lock(s.m_send);
                --s.m_ordered_posted;
                if (!s.m_closed) {
                    if (code == op_send)
                        flush = s.queue_send_(buf, handled);
                    else if (code == op_close)
                        s.m_closing = true;
                    else
                        s.m_close_write_requested = true;
                }
            }
            if (s.m_closed) return;
            try {
                switch (code) {
                    case op_close:
                        s.fail(exception("disconnect"));
                        break;
                    case op_send:
                        // A queue waiting for POLLOUT is flushed by the next event.
                        if (flush) s.post(new socket_op(&s, op_flush));
                        break;
                    case op_apply_setting:
                        s.apply_setting_cb(setting, value);
                        break;
                    case op_check_read:
                        s.update_read_state(s.get_setting(tcpip_common::max_unhandled),
                                            s.m_unhandled.load());
                        s.socket_event();
                        break;
                    case op_close_write:
                        s.check_close_write_();
                        break;
                    case op_flush: {
                        bool waiting;
                        {
                            std::lock_guard<std::mutex> lock(s.m_send);
                            s.m_flush_posted = false;
                            waiting = s.m_want_write;
                        }
                        if (!waiting) s.flush_send_();
                        break;
                    }
                    case op_written:
                        s.written_();
                        break;
                }
            } catch (const exception& e) {
                s.fail(e);
            } catch (...) {
                s.fail(exception::function("run"));
            }
        }

        refc_obj<tcp_socket> socket;
        int code;
        netbuf buf;
        netmt_packet_handled handled;
        setting_type setting = tcpip_common::setting_count;
        int value = 0;
    };

    // Stands for one received buffer until the receiver releases it.
    struct packet_handled : refc_obj_class {
        packet_handled(tcp_socket* s, int n, int l) : socket(s), size(n), limit(l) {}
        ~packet_handled() override {
            const int32_t total = socket->m_unhandled.fetch_sub(size) - size;
            if (total == 0 || (total < limit && total + size >= limit)) {
                try {
                    socket->post(new socket_op(socket.get(), op_check_read));
                } catch (...) {
                    tovu::errlog("tcp_socket").caught("post");
                }
            }
        }
        refc_obj<tcp_socket> socket;
        int size;
        int limit;
    };

    struct queued {
        netbuf buf;
        netmt_packet_handled handled;
    };

    void post(socket_op* op) { m_context->listener->execute(runnable_f<socket_op>::make(op)); }
    // Sends after this one wait for it, so they do not write themselves.
    void post_ordered(int code) {
        {
            std::lock_guard<std::mutex> lock(m_send);
            ++m_ordered_posted;
        }
        post(new socket_op(this, code));
    }

    // On the sending thread. False (buffer and token untouched) when the
    // send has to go through the poll thread; it is then counted as posted.
    bool send_direct(netbuf& buf, netmt_packet_handled& handled) {
        std::unique_lock<std::mutex> lock(m_send);
        const int size = buf.size();
        iovec iov[direct_send_pieces];
        size_t count = 0;
        // Only while the last direct send's report is done: in a stream of
        // sends each would be a syscall of its own (on loopback the
        // receiver's work runs inside it), where the queue gives the poll
        // thread many to write at once.
        bool direct = m_direct_ready && !m_closed && !m_closing && m_ordered_posted == 0 &&
                      m_queue.empty() && !m_want_write && !m_close_write_requested && !m_notify_posted &&
                      size > 0 && size <= m_direct_max;
        if (direct) {
            for (netbuf::iterator it(buf); it.valid(); it.next()) {
                const char* p;
                int len;
                it.get(p, len);
                if (len <= 0) continue;
                if (count == direct_send_pieces) {
                    direct = false;
                    break;
                }
                iov[count].iov_base = const_cast<char*>(p);
                iov[count].iov_len = static_cast<size_t>(len);
                ++count;
            }
        }
        if (!direct) {
            ++m_ordered_posted;
            return false;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t n;
        do {
            n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        bool flush = false, notify = false;
        if (n == size) {
            // The token still goes on the poll thread, as a queued one would
            // (none was waiting there: a direct send needs the last reported).
            m_written.emplace_back();
            m_written.back().swap(handled);
            notify = m_notify_posted = true;
        } else {
            // The rest for the poll thread, as if queued; so is an error,
            // which the kernel reports only once (a reset, say).
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) m_direct_error = errno;
            const int written = n > 0 ? static_cast<int>(n) : 0;
            m_queue.emplace_back();
            netbuf rest(buf, written, size - written);
            m_queue.back().buf.swap(rest);
            m_queue.back().handled.swap(handled);
            flush = !m_flush_posted;
            m_flush_posted = true;
        }
        lock.unlock();
        buf.clear();  // what it frees, it frees outside the lock
        if (flush) post(new socket_op(this, op_flush));
        if (notify) post(new socket_op(this, op_written));
        return true;
    }

    void written_() {
        std::vector<netmt_packet_handled> tokens;
        bool idle;
        {
            std::lock_guard<std::mutex> lock(m_send);
            tokens.swap(m_written);
            m_notify_posted = false;
            idle = m_queue.empty() && !m_want_write;
        }
        tokens.clear();
        // A queue refilled meanwhile tells its own end.
        if (idle) report_queue_empty_();
        check_close_write_();
    }

    void report_queue_empty_() {
        if (!m_sink) return;
        refc_obj<i_netmt_sink> sink = m_sink;
        try {
            sink->queue_empty();
        } catch (...) {
            tovu::errlog("tcp_socket").caught("queue_empty");
        }
    }

    // Under m_send; true when the caller is to post the flush.
    bool queue_send_(netbuf& buf, netmt_packet_handled& handled) {
        if (m_close_write_requested) return false;  // record's buffer and token go with it
        m_queue.emplace_back();
        m_queue.back().buf.swap(buf);
        m_queue.back().handled.swap(handled);
        if (m_want_write || m_flush_posted) return false;
        m_flush_posted = true;
        return true;
    }

    bool read_once(netbuf& data, int ready) {
        char* room = nullptr;
        int length = 0;
        data.wish_allocate_back(std::max(ready, 1), room, length);
        ssize_t n;
        do {
            n = ::recv(m_fd, room, static_cast<size_t>(length), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            data.clear();
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            throw exception::system_error("socket_event", "recv");
        }
        if (n == 0) {
            data.clear();
            remote_closed_();
        }
        data.erase_back(length - static_cast<int>(n));
        return true;
    }

    // Reading is paused, so POLLIN is not asked for; a reset or a close of
    // both directions still wakes the thread (POLLERR/POLLHUP) and must end
    // the socket rather than come back every round.
    void check_while_paused() {
        char byte;
        ssize_t n;
        do {
            n = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0) remote_closed_();
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw exception::system_error("socket_event", "recv");
    }

    // Gathers the front of the queue, across entries, into sendmsg calls of
    // at most network_chunk (or max_send) bytes and IOV_MAX pieces; each
    // entry's token goes once its last byte is in the kernel. Senders only
    // append while the queue holds anything, so the entries being written
    // are this thread's without the lock.
    void flush_send_() {
        std::deque<queued> done_with;  // their buffers and tokens go outside the lock
        std::vector<iovec>& iov = m_context->iov;
        bool was_busy;
        {
            std::lock_guard<std::mutex> lock(m_send);
            was_busy = !m_queue.empty();
        }
        for (;;) {
            done_with.clear();
            size_t count = 0;
            {
                std::lock_guard<std::mutex> lock(m_send);
                check_direct_error_();
                while (!m_queue.empty() && m_queue.front().buf.empty()) {
                    done_with.emplace_back();
                    done_with.back().buf.swap(m_queue.front().buf);
                    done_with.back().handled.swap(m_queue.front().handled);
                    m_queue.pop_front();
                }
                if (m_queue.empty()) break;
                int chunk = network_chunk;
                const int max = get_setting(tcpip_common::max_send);
                if (max > 0 && max < chunk) chunk = max;
                int covered = 0;
                for (auto e = m_queue.begin(); e != m_queue.end() && covered < chunk; ++e) {
                    for (netbuf::iterator it(e->buf);
                         it.valid() && covered < chunk && count < iov.size(); it.next()) {
                        const char* p;
                        int len;
                        it.get(p, len);
                        if (len <= 0) continue;
                        len = std::min(len, chunk - covered);
                        iov[count].iov_base = const_cast<char*>(p);
                        iov[count].iov_len = static_cast<size_t>(len);
                        ++count;
                        covered += len;
                    }
                    if (count == iov.size()) break;
                }
            }
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = count;
            ssize_t n;
            do {
                n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    {
                        std::lock_guard<std::mutex> lock(m_send);
                        m_want_write = true;
                    }
                    update_poll_mode();
                    return;
                }
                throw exception::system_error("flush_send_", "send");
            }
            std::lock_guard<std::mutex> lock(m_send);
            int done = static_cast<int>(n);
            while (done > 0) {
                queued& e = m_queue.front();
                const int size = e.buf.size();
                done_with.emplace_back();
                if (size > done) {
                    netbuf rest(e.buf, done, size - done);
                    done_with.back().buf.swap(e.buf);
                    e.buf.swap(rest);
                    break;
                }
                done -= size;
                done_with.back().buf.swap(e.buf);
                done_with.back().handled.swap(e.handled);
                m_queue.pop_front();
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_send);
            m_want_write = false;
        }
        update_poll_mode();
        done_with.clear();
        if (was_busy) report_queue_empty_();
        check_close_write_();
    }

    // Under m_send.
    void check_direct_error_() {
        if (m_direct_error == 0) return;
        errno = m_direct_error;
        throw exception::system_error("flush_send_", "send");
    }
    // A reset that a sender's write took from the kernel leaves the read an
    // end of stream; the socket fails with the reset all the same.
    [[noreturn]] void remote_closed_() {
        {
            std::lock_guard<std::mutex> lock(m_send);
            check_direct_error_();
        }
        throw exception("remote closed");
    }

    void check_close_write_() {
        std::lock_guard<std::mutex> lock(m_send);
        if (!m_close_write_requested || m_write_shut || !m_queue.empty()) return;
        m_write_shut = true;
        int r;
        do {
            r = ::shutdown(m_fd, SHUT_WR);
        } while (r != 0 && errno == EINTR);
        if (r != 0) throw exception::system_error("check_close_write_", "ret");
    }

    int poll_mode() const {
        if (m_read_paused) return m_want_write ? listen_write : listen_idle;
        return m_want_write ? listen_read_write : listen_read;
    }
    void update_poll_mode() {
        if (m_registration) m_registration->change_mode(poll_mode());
    }
    void update_read_state(int limit, int32_t unhandled) {
        if (m_read_paused) {
            if (limit > 0 && unhandled >= limit) return;
            m_read_paused = false;
            update_poll_mode();
        } else if (limit > 0 && unhandled > limit) {
            m_read_paused = true;
            update_poll_mode();
        }
    }

    void fail(const exception& e) {
        if (m_closed) return;
        refc_obj<tcp_socket> self(this);
        {
            std::lock_guard<std::mutex> lock(m_send);
            m_closed = true;
        }
        refc_obj<i_socket_event_listener::i_registration> registration = std::move(m_registration);
        refc_obj<i_netmt_sink> sink = std::move(m_sink);
        m_context->settings.remove(this);
        registration.reset();
        std::deque<queued> queue;
        std::vector<netmt_packet_handled> written;
        {
            // No sender is inside a write of this descriptor meanwhile.
            std::lock_guard<std::mutex> lock(m_send);
            ::close(m_fd);
            queue.swap(m_queue);
            written.swap(m_written);
        }
        queue.clear();
        written.clear();
        if (sink) {
            try {
                sink->broken(e);
            } catch (...) {
                tovu::errlog("tcp_socket").caught("broken");
            }
        }
    }

    void settings_string(std::string& value) {
        if (m_context->listener->on_poll_thread())
            throw exception::function("tcp_settings_string");  // would wait for itself
        // Released without running, the query still lets the caller go.
        struct query {
            refc_obj<tcp_socket> socket;
            std::string* value;
            semaphore* done;
            bool ran = false;
            void run() {
                ran = true;
                try {
                    *value += socket->settings_text();
                } catch (const exception& e) {
                    *value = e.description();
                } catch (...) {
                    *value = exception::function("run").description();
                }
                done->post();
            }
            ~query() {
                if (ran) return;
                *value = exception::function("run").description();
                done->post();
            }
        };
        semaphore done(2147483647, 0);
        std::string result = value;
        m_context->listener->execute(
            runnable_f<query>::make(new query{refc_obj<tcp_socket>(this), &result, &done}));
        done.wait();
        value = result;
    }

    std::string settings_text() {
        if (m_closed) throw exception::function("run");
        auto get = [&](int level, int option, const char* call) {
            int v = 0;
            socklen_t len = sizeof v;
            if (::getsockopt(m_fd, level, option, &v, &len) != 0)
                throw exception::system_error("run", call);
            return v;
        };
        std::string s;
        s += "sndbuf=" + stringify(get(SOL_SOCKET, SO_SNDBUF, "getsockopt_SO_SNDBUF")) + ";";
        s += "rcvbuf=" + stringify(get(SOL_SOCKET, SO_RCVBUF, "getsockopt_SO_RCVBUF")) + ";";
        s += "keepalive=" +
             stringify(get(SOL_SOCKET, SO_KEEPALIVE, "getsockopt_SO_KEEPALIVE") ? 1 : 0) + ";";
        s += "nodelay=" +
             stringify(get(IPPROTO_TCP, TCP_NODELAY, "getsockopt_TCP_NODELAY") ? 1 : 0) + ";";
        s += "maxsend=" + stringify(get_setting(tcpip_common::max_send)) + ";";
        s += "maxunhandled=" + stringify(get_setting(tcpip_common::max_unhandled)) + ";";
        return s;
    }

    static void address_items(const sockaddr_storage& s, std::string* a, int* p,
                              std::string* ap) {
        if (a) *a = address_text(s);
        if (p) *p = address_port(s);
        if (ap) *ap = address_port_text(s);
    }

    static void unmap(sockaddr_storage& s) {
        if (s.ss_family != AF_INET6) return;
        const sockaddr_in6 six = reinterpret_cast<const sockaddr_in6&>(s);
        static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(&six.sin6_addr, prefix, 12) != 0) return;
        sockaddr_in four{};
        four.sin_family = AF_INET;
        four.sin_port = six.sin6_port;
        std::memcpy(&four.sin_addr, reinterpret_cast<const unsigned char*>(&six.sin6_addr) + 12, 4);
        std::memset(&s, 0, sizeof s);
        std::memcpy(&s, &four, sizeof four);
    }

    // Written under m_send (on the poll thread, except where senders write
    // them), read there or under it.
    std::mutex m_send;
    bool m_closed = false;
    bool m_closing = false;
    bool m_want_write = false;
    bool m_close_write_requested = false;
    bool m_write_shut = false;
    bool m_flush_posted = false;
    bool m_notify_posted = false;
    bool m_direct_ready = false;
    int m_direct_max = direct_send_limit;
    int m_ordered_posted = 0;  // sends, closes not run yet
    int m_direct_error = 0;    // a sender's failed write, for the poll thread to fail with
    std::deque<queued> m_queue;
    std::vector<netmt_packet_handled> m_written;  // tokens of sends written by their senders

    int m_fd;
    bool m_read_paused = false;
    std::atomic<int32_t> m_unhandled{0};
    tcp_thread_context* m_context;
    refc_obj<i_socket_event_listener::i_registration> m_registration;
    sockaddr_storage m_local;
    sockaddr_storage m_remote;
};

tcp_socket* as_tcp(const refc_obj<i_netmt_transport>& t) {
    tcp_socket* s = dynamic_cast<tcp_socket*>(t.get());
    if (!s) throw exception::function("tcp_socket");
    return s;
}

}  // namespace

refc_obj<i_netmt_transport> tcp_socket_handle::create(int descriptor) {
    return refc_obj<i_netmt_transport>(new tcp_socket(descriptor));
}

void tcp_socket_handle::init(const refc_obj<i_netmt_transport>& transport, const char* label) {
    as_tcp(transport)->init(label);
}

refc_obj<i_netmt_sink>& tcp_socket_handle::sink_slot(const refc_obj<i_netmt_transport>& transport) {
    return as_tcp(transport)->m_sink;
}

}  // namespace tovu
