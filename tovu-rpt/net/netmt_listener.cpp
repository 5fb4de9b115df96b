// Poll threads and the network start-up.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <random>

#include "tovu-rpt/crash.h"
#include "tovu-rpt/net/netmt_tcp_internal.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/threads.h"

namespace tovu {

namespace {
std::atomic<poll_fn> g_poll{nullptr};
int do_poll(struct pollfd* fds, unsigned long n, int timeout) {
    poll_fn f = g_poll.load();
    return f ? f(fds, n, timeout) : ::poll(fds, n, timeout);
}
}  // namespace

void set_listener_poll_for_test(poll_fn fn) { g_poll.store(fn); }

// A pending connect is reported as writability. Idle asks for POLLERR alone, which poll reports
// unasked along with POLLHUP and POLLNVAL, so a parked socket still hears of errors.
short listen_mode_events(int mode) {
    switch (mode) {
        case listen_read:
        case listen_readable:
            return POLLIN;
        case listen_read_write:
            return POLLIN | POLLOUT;
        case listen_write:
        case listen_connect:
            return POLLOUT;
        case listen_idle:
            return POLLERR;
        default:
            return 0;
    }
}

void i_socket_event_listener::i_sink::listener_failed(const exception&) {}
i_socket_event_listener::~i_socket_event_listener() = default;

namespace fd_utils {
void set_nonblocking(int descriptor, bool on) {
    int arg = on ? 1 : 0;
    if (::ioctl(descriptor, FIONBIO, &arg) < 0)
        throw exception::system_error("set_nonblocking", "ioctl_FIONBIO");
}
}  // namespace fd_utils

// ---------------------------------------------------------------------------
// The listener

namespace {

class elst;

// State shared by the listener handle (elst), its registrations and the poll thread (lthread),
// counted so that the thread can finish its work after the handle is gone. The table and the map
// belong to the poll thread and need no lock. Slot 0 of table is the read end of the wake-up pipe;
// each registered socket has one further slot, whose position its entry keeps in index.
struct common_data : piggyback_executor {
    common_data() = default;
    ~common_data() override {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    void wake() override {
        // The poll thread needs no byte: work it queues during a round is picked up by
        // execute_queued_tasks at the end of that round or, if left over, after a poll that does
        // not wait.
        if (poll_thread.load() == get_current_thread_id()) return;
        // One byte per round is enough: the thread clears the flag before it
        // runs the queue, so work queued after that writes again.
        if (wake_pending.exchange(true)) return;
        const char x = 'X';
        // A full pipe already holds a wake-up.
        ssize_t r = ::write(wake_fd, &x, 1);
        (void)r;
    }

    struct entry {
        refc_obj<i_socket_event_listener::i_sink> sink;
        int index;
    };

    std::atomic<uint64_t> poll_thread{0};
    std::atomic<bool> wake_pending{false};
    int wake_fd = -1;
    std::atomic<bool> running{true};
    // Poll thread only:
    std::vector<pollfd> table;
    std::map<int, entry> registered;
};

void require_poll_thread(const common_data& d) {
    if (d.poll_thread.load() != get_current_thread_id()) drop_dead();
}

// The handle that callers hold. Each registration keeps a counted reference on it, so its
// destructor, which stops the loop, cannot run while a registration is alive.
class elst : public i_socket_event_listener {
public:
    explicit elst(const refc<common_data>& d) : m_data(d) {}
    ~elst() override {
        struct stop {
            refc<common_data> d;
            void run() { d->running.store(false); }
        };
        try {
            // The stop travels as a task because the thread may be blocked in poll without a
            // time-out; queueing it wakes the thread. The task has its own reference on the data,
            // since this object is gone by the time it runs.
            m_data->execute(runnable_f<stop>::make(new stop{m_data}));
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }

    refc_obj<i_registration> listen(const refc_obj<i_sink>& sink, int descriptor,
                                    int mode) override;
    void execute(const runnable& r) override { m_data->execute(r); }
    bool on_poll_thread() override {
        return m_data->poll_thread.load() == get_current_thread_id();
    }

    refc<common_data> m_data;
};

class registration : public i_socket_event_listener::i_registration {
public:
    registration(elst* owner, int descriptor, int mode)
        : m_owner(owner), m_descriptor(descriptor), m_mode(mode) {}
    ~registration() override {
        common_data& d = *m_owner->m_data;
        require_poll_thread(d);
        auto it = d.registered.find(m_descriptor);
        if (it == d.registered.end()) return;  // dropped by a failed poll
        const size_t index = static_cast<size_t>(it->second.index);
        const size_t last = d.table.size() - 1;
        // The last slot fills the gap, so nothing else shifts. With slots wake, 7, 9, 12, removing
        // descriptor 7 moves 12 into slot 1 and sets its index to 1, leaving wake, 12, 9. The
        // whole pollfd moves, so revents stays with its descriptor.
        if (index != last) {
            d.table[index] = d.table[last];
            d.registered[d.table[index].fd].index = static_cast<int>(index);
        }
        d.table.pop_back();
        // Moved to a local so that the sink is released only after the entry is erased; a sink
        // destroyed here that calls back finds table and map in agreement.
        refc_obj<i_socket_event_listener::i_sink> sink = std::move(it->second.sink);
        d.registered.erase(it);
    }
    void change_mode(int mode) override {
        common_data& d = *m_owner->m_data;
        require_poll_thread(d);
        if (mode == m_mode) return;
        auto it = d.registered.find(m_descriptor);
        if (it != d.registered.end()) d.table[it->second.index].events = listen_mode_events(mode);
        m_mode = mode;
    }

private:
    refc_obj<elst> m_owner;
    int m_descriptor;
    int m_mode;
};

refc_obj<i_socket_event_listener::i_registration> elst::listen(const refc_obj<i_sink>& sink,
                                                               int descriptor, int mode) {
    common_data& d = *m_data;
    require_poll_thread(d);
    if (d.registered.count(descriptor)) throw exception::function("listen");
    // The index is the table size before the push, which is the slot filled next. revents starts
    // at 0, so a socket added by a task after poll returned is not taken for ready in that round.
    d.registered[descriptor] = common_data::entry{sink, static_cast<int>(d.table.size())};
    d.table.push_back(pollfd{descriptor, listen_mode_events(mode), 0});
    return refc_obj<i_registration>(new registration(this, descriptor, mode));
}

const errlog g_listener_log("socket event listener");

struct start_context {
    semaphore started{2147483647, 0};
    bool failed = false;
    exception error;
};

class lthread : public thread {
public:
    lthread(start_context* start, const refc<common_data>& d)
        : thread(true, "", 0), m_start(start), m_data(d) {}

    void run() override {
        common_data& d = *m_data;
        // Stored before the post below, so on_poll_thread answers correctly as soon as create
        // returns.
        d.poll_thread.store(get_current_thread_id());
        int fds[2] = {-1, -1};
        if (::pipe(fds) != 0) {
            m_start->failed = true;
            m_start->error = exception::system_error("run", "pipe");
        } else {
            d.wake_fd = fds[1];
            try {
                // A blocking read end would hang the drain in loop once the pipe is empty; a
                // blocking write end would stall the caller of wake on a full pipe.
                fd_utils::set_nonblocking(fds[0], true);
                fd_utils::set_nonblocking(fds[1], true);
            } catch (const exception& e) {
                m_start->failed = true;
                m_start->error = e;
            } catch (...) {
                m_start->failed = true;
                m_start->error = exception::function("run");
            }
        }
        const int wake_read = fds[0];
        // Copied because the start context lives on the stack of create, which may return as soon
        // as the semaphore is posted; m_start must not be used after that.
        const bool failed = m_start->failed;
        if (!failed) d.table.push_back(pollfd{wake_read, POLLIN, 0});
        m_start->started.post();
        m_start = nullptr;
        if (failed) {
            if (wake_read >= 0) ::close(wake_read);
            return;
        }
        loop(d, wake_read);
        d.execute_tasks();
        ::close(wake_read);
        m_data = refc<common_data>();
    }

private:
    // Every registered sink hears why its wait ended and loses its entry;
    // the listener then serves new work with a clean table.
    static void fail_all(common_data& d, int wake_read, const exception& e) {
        g_listener_log.fmt_verbose("poll failed: %1%; %2% sockets dropped", e.description(),
                                   static_cast<int>(d.registered.size()));
        std::map<int, common_data::entry> dropped;
        // The entries are moved aside and the table is reset before a sink is told. A sink that
        // destroys its registration inside listener_failed then finds no entry, and that
        // destructor returns early.
        dropped.swap(d.registered);
        d.table.assign(1, pollfd{wake_read, POLLIN, 0});
        for (auto& kv : dropped) {
            try {
                kv.second.sink->listener_failed(e);
            } catch (...) {
                g_listener_log.caught("listener_failed");
            }
        }
    }

    void loop(common_data& d, int wake_read) {
        std::minstd_rand shuffle_rng(static_cast<unsigned>(get_current_thread_id()));
        std::vector<int> ready;
        int failures_in_a_row = 0;
        // Each round runs only the work queued when it starts: work that
        // other threads keep posting would otherwise hold the thread in one
        // round, and no socket would be read until they stopped. Work left
        // over makes the next poll return at once.
        bool work_left = false;
        while (d.running.load()) {
            const int n = do_poll(d.table.data(), d.table.size(), work_left ? 0 : -1);
            if (n == 0) {
                work_left = d.execute_queued_tasks();
                continue;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                const exception e = exception::system_error("run", "poll");
                // The first failure drops the sockets, since one of them may be the cause. If the
                // next poll fails too and nothing was registered in between, the pipe was the sole
                // descriptor waited on and dropping sockets cannot help.
                if (++failures_in_a_row > 1 && d.registered.empty()) {
                    // Not even the wake-up pipe can be waited on.
                    g_listener_log.fmt_verbose("poll thread cannot wait: %1%", e.description());
                    drop_dead();
                }
                fail_all(d, wake_read, e);
                // The pipe is not drained on this path; a byte still in it makes the next poll
                // return, and the normal path reads it.
                d.wake_pending.store(false);
                work_left = d.execute_queued_tasks();
                continue;
            }
            failures_in_a_row = 0;
            // Drain, then clear, then run: a producer that finds the flag set
            // knows a byte was written after the drain, so the next poll
            // returns for its work.
            if (d.table[0].revents & POLLIN) {
                char buf[128];
                while (::read(wake_read, buf, sizeof buf) > 0) {
                }
            }
            d.wake_pending.store(false);
            d.execute_queued_tasks();
            ready.clear();
            // Collected after the tasks ran, so sockets they removed are absent. Descriptors are
            // copied out because socket_event may add or remove registrations, which changes
            // table.
            for (const pollfd& p : d.table)
                if (p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL))
                    ready.push_back(p.fd);
            std::shuffle(ready.begin(), ready.end(), shuffle_rng);
            for (int fd : ready) {
                if (fd == wake_read) continue;  // drained above
                // Looked up anew, as a sink served earlier in this round may have removed this
                // registration. The extra reference taken below keeps the sink alive even if it
                // destroys its own registration during the call.
                auto it = d.registered.find(fd);
                if (it == d.registered.end()) continue;
                refc_obj<i_socket_event_listener::i_sink> sink = it->second.sink;
                try {
                    sink->socket_event();
                } catch (...) {
                    g_listener_log.caught("socket_event");
                }
            }
            work_left = d.execute_queued_tasks();
        }
    }

    start_context* m_start;
    refc<common_data> m_data;
};

}  // namespace

refc_obj<i_socket_event_listener> i_socket_event_listener::create() {
    start_context start;
    refc<common_data> d;
    lthread* t = new lthread(&start, d);
    try {
        t->detach(thread::normal);
    } catch (...) {
        delete t;
        throw;
    }
    start.started.wait();
    if (start.failed) throw start.error;
    return refc_obj<i_socket_event_listener>(new elst(d));
}

// ---------------------------------------------------------------------------
// The process-wide TCP context

namespace {

// Starts two poll threads per hardware thread, one inside a tcp_thread_context and one spare, so 8
// hardware threads give 16. The forbid task has to run on the poll thread itself, because it
// passes the id of the thread that runs it.
netmt_tcpip_context* build_context() {
    long iov_max = ::sysconf(_SC_IOV_MAX);
    if (iov_max <= 0) iov_max = 1024;
    auto* c = new netmt_tcpip_context();
    c->hardware_threads = std::max(1, hardware_threads());
    c->resolver_pool.reset(new thread_pool(20, 100));
    c->connector_pool.reset(new thread_pool(c->hardware_threads, 500));
    struct forbid {
        void run() { tovu_lock_forbidden(get_current_thread_id()); }
    };
    for (int i = 0; i < c->hardware_threads; ++i) {
        std::unique_ptr<tcp_thread_context> t(new tcp_thread_context());
        t->iov.resize(static_cast<size_t>(iov_max));
        t->listener = i_socket_event_listener::create();
        t->listener->execute(runnable_f<forbid>::make(new forbid()));
        c->threads.push_back(std::move(t));
        c->spare_listeners.push_back(i_socket_event_listener::create());
        c->spare_listeners.back()->execute(runnable_f<forbid>::make(new forbid()));
    }
    c->settings_new.reset(new global_tcp_settings(false));
    c->settings_all.reset(new global_tcp_settings(true));
    return c;
}

}  // namespace

netmt_tcpip_context& tcp_context() {
    // Built on the first call, once even if several threads arrive together. It is never deleted,
    // so poll threads can still use it while the process exits.
    static netmt_tcpip_context* context = build_context();
    return *context;
}

void netmt_tcpip_init() { tcp_context(); }

// ---------------------------------------------------------------------------
// Socket helpers

namespace socket {

bool g_nodelay = false;

exception get_socket_exception(const char* function, const char* call) {
    exception e = exception::system_error(function, call);
    static const errlog log("socket");
    log.fmt_verbose("exception: %1%", e.description());
    return e;
}

exception get_socket_exception(const std::string& function, const std::string& call) {
    return get_socket_exception(function.c_str(), call.c_str());
}

void set_tcp_no_delay(int descriptor, bool on) {
    int v = on ? 1 : 0;
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
        throw get_socket_exception("set_nodelay", "setsockopt(TCP_NODELAY)");
}

void set_nodelay(int descriptor) {
    // While g_nodelay is false, its initial value, the socket option is left as it is, not
    // switched off.
    if (g_nodelay) set_tcp_no_delay(descriptor, true);
}

// No socket of this system registers here, so the walk visits nothing.
void socket_foreach(void (*fn)(int descriptor)) {
    (void)fn;
    tovu_lock();
    tovu_unlock();
}

}  // namespace socket

}  // namespace tovu
