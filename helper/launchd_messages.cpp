#include "helper/launchd_messages.h"

#include <glob.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tovu-rpt/exception.h"
#include "helper/launchd.h"
#include "tovu-rpt/log.h"
#include "platform/sysroot.h"
#include "tovu-rpt/process.h"

namespace {

const tovu::errlog g_sock_log("send_to_sock");
const tovu::errlog g_call_log("launchd_call");
const tovu::errlog g_exec_log("launchd_exec");
const tovu::errlog g_start_log("launchd_agent_start");

const char* const job_label = "kandrel.jobsubmit";

void put64(std::string& out, uint64_t v) {
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = char((v >> (8 * i)) & 0xff);
    out.append(bytes, 8);
}

uint64_t get64(const std::string& in, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | uint8_t(in[at + size_t(i)]);
    return v;
}

// Back to root on every way out of the connect.
struct as_user {
    explicit as_user(uid_t uid) { ok = seteuid(uid) == 0; }
    ~as_user() {
        if (seteuid(0) != 0) {
        }
    }
    bool ok;
};

}  // namespace

netbuf launch_data::add(uint64_t type, uint64_t word2, uint64_t word3) {
    std::string h;
    put64(h, type);
    put64(h, word2);
    put64(h, word3);
    netbuf out;
    out.append(h);
    return out;
}

netbuf launch_data::add_string(const std::string& text) {
    netbuf out = add(7, 0, text.size());
    std::string body = text;
    body.append(1, '\0');
    body.append((8 - body.size() % 8) % 8, '\0');
    out.append(body);
    return out;
}

netbuf launch_data::add_vect(const std::vector<netbuf>& elements, uint64_t type) {
    netbuf out = add(type, 0, elements.size());
    out.append(std::string(8 * elements.size(), '\0'));
    for (const netbuf& e : elements)
        out.append(e);
    return out;
}

netbuf launch_data::add_dict(const std::map<std::string, netbuf>& entries) {
    std::vector<netbuf> list;
    for (const auto& e : entries) {
        list.push_back(add_string(e.first));
        list.push_back(e.second);
    }
    return add_vect(list, 1);
}

launch_data::header launch_data::pop(netbuf& buffer) {
    const std::string all = buffer.to_string();
    if (all.size() < 24)
        throw tovu::exception::function("pop");
    header h{get64(all, 0), get64(all, 8), get64(all, 16)};
    netbuf rest;
    rest.append(all.substr(24));
    buffer = rest;
    return h;
}

netbuf send_to_sock(uid_t uid, const std::string& path, const netbuf& message) {
    g_sock_log.fmt_verbose("rpc to %1%", path);
    int fd = -1;
    {
        as_user user(uid);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!user.ok || fd < 0) {
            if (fd >= 0)
                ::close(fd);
            throw tovu::exception::function("send_to_sock");
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path that does not fit is refused, never cut to another name.
        if (path.size() > 103 || path.size() >= sizeof address.sun_path) {
            ::close(fd);
            errno = ENAMETOOLONG;
            throw tovu::exception::system_error("send_to_sock", "connect", "cannot connect");
        }
        std::memcpy(address.sun_path, path.data(), path.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            throw tovu::exception::system_error("send_to_sock", "connect", "cannot connect");
        }
    }
    const std::string body = message.to_string();
    std::string head;
    put64(head, launchd_magic);
    put64(head, 16 + body.size());
    iovec parts[2] = {{&head[0], head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) != ssize_t(head.size() + body.size())) {
        const int err = errno;
        ::close(fd);
        errno = err;
        throw tovu::exception::system_error("send_to_sock", "sendmsg", "while sending to launchd");
    }
    std::string reply;
    for (;;) {
        char block[8192];
        iovec part{block, sizeof block};
        msghdr in{};
        in.msg_iov = &part;
        in.msg_iovlen = 1;
        const ssize_t n = recvmsg(fd, &in, 0);
        if (n <= 0 || (in.msg_flags & MSG_CTRUNC)) {
            const int err = errno;
            ::close(fd);
            errno = err;
            throw tovu::exception::system_error("send_to_sock", "recvmsg", "while receiving from launchd");
        }
        reply.append(block, size_t(n));
        if (reply.size() < 16) {
            g_sock_log.fmt_verbose("got %1% - retrying", int64_t(n));
            continue;
        }
        const uint64_t total = get64(reply, 8);
        if (get64(reply, 0) != launchd_magic || total <= 16) {
            ::close(fd);
            throw tovu::exception::function("send_to_sock");
        }
        if (reply.size() < total) {
            g_sock_log.fmt_verbose("got %1% - retrying", int64_t(n));
            continue;
        }
        ::close(fd);
        netbuf out;
        out.append(reply.substr(16, size_t(total) - 16));
        return out;
    }
}

void launchd_call(uid_t uid, const std::string& socket, const netbuf& message) {
    netbuf reply = send_to_sock(uid, socket, message);
    const launch_data::header h = launch_data::pop(reply);
    g_call_log.fmt_verbose("received %1%-%2%-%3%", h.type, h.word2, h.word3);
    if (h.type != 9)
        throw tovu::exception::function("launchd_call");
}

std::map<uint32_t, std::string> get_sessions_v1() {
    std::map<uint32_t, std::string> out;
    glob_t found{};
    if (glob(platform::system_path("/tmp/launchd-*").c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            struct stat st;
            if (lstat(found.gl_pathv[i], &st) == 0 && S_ISDIR(st.st_mode))
                out[uint32_t(st.st_uid)] = found.gl_pathv[i];
        }
    }
    globfree(&found);
    return out;
}

namespace osx {

void launchd_exec(uid_t uid, const std::vector<std::string>& command) {
    const std::map<uint32_t, std::string> sessions = get_sessions_v1();
    auto it = sessions.find(uint32_t(uid));
    if (it == sessions.end()) {
        g_exec_log.fmt_verbose("session not found");
        return;
    }
    const std::string socket = it->second + "/sock";
    const netbuf remove = launch_data::add_dict({{"RemoveJob", launch_data::add_string(job_label)}});
    g_exec_log.fmt_verbose("preparing ...");
    launchd_call(uid, socket, remove);
    g_exec_log.fmt_verbose("submiting ...");
    std::vector<netbuf> args;
    for (const std::string& c : command)
        args.push_back(launch_data::add_string(c));
    const netbuf job = launch_data::add_dict({{"KeepAlive", launch_data::add_bool(false)},
                                              {"Label", launch_data::add_string(job_label)},
                                              {"OnDemand", launch_data::add_bool(true)},
                                              {"ProgramArguments", launch_data::add_vect(args)},
                                              {"RunAtLoad", launch_data::add_bool(true)}});
    launchd_call(uid, socket, launch_data::add_dict({{"SubmitJob", job}}));
    g_exec_log.fmt_verbose("cleaning ...");
    launchd_call(uid, socket, remove);
}

void launchd_agent_start(uid_t uid, const std::string& label, bool start, bool in_session) {
    g_start_log.fmt_verbose("agent in %1% update (start=%2%) for %3% %4%", uint64_t(uid), start ? 1 : 0, label,
                            in_session ? 1 : 0);
    std::vector<std::string> command{launchctl_path(), start ? "load" : "unload", "-S", "Aqua",
                                     launchd_agent_path(label)};
    if (!in_session) {
        launchd_exec(uid, command);
        return;
    }
    g_start_log.fmt_verbose("trying in session");
    const std::string user = "#" + std::to_string(uid);
    command.insert(command.begin(), {"/usr/bin/sudo", "-u", user});
    tovu::process::system(command[0], std::vector<std::string>(command.begin() + 1, command.end()), 5000);
    if (start) {
        launchd_agent_start(uid, label, true, false);
    } else {
        g_start_log.fmt_verbose("calling remove");
        tovu::process::system("/usr/bin/sudo", {"-u", user, launchctl_path(), "remove", label}, 5000);
    }
}

}  // namespace osx
