#include "tovu-rpt/net/rpc_wrapper.h"

#include <utility>
#include <vector>

#include "tovu-rpt/framework_lock.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/net/rpt_channel.h"
#include "tovu-rpt/tovu_packet.h"

namespace tovu {

rpcWrapperSink::reply::~reply() = default;
rpcWrapperSink::~rpcWrapperSink() = default;

namespace {

// One incoming call's answer; answers with an empty payload when released
// unanswered, so every call gets exactly one reply.
class rpc_reply : public rpcWrapperSink::reply {
public:
    rpc_reply(std::string id_text, object<rpcWrapper> owner)
        : m_id_text(std::move(id_text)), m_owner(std::move(owner)) {}
    ~rpc_reply() override {
        try {
            send_(netbuf());
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }
    void send(const netbuf& payload) override { send_(payload); }

private:
    void send_(const netbuf& payload) {
        framework_lock lock;
        if (m_sent)
            throw exception::function("send");
        m_sent = true;
        netbuf message(payload);
        message.prepend("result " + m_id_text + "\n");
        object<rptTransport> transport = m_owner->get_rptTransport();
        transport->send(message);
    }

    std::string m_id_text;
    bool m_sent = false;
    object<rpcWrapper> m_owner;
};

// An unsigned decimal at the front; text without a leading digit reads 0,
// and a value beyond 64 bits reads as the largest (no call has that id).
uint64_t read_id(const std::string& text) {
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// --- the table -------------------------------------------------------------

netbuf rpcCalls::rpcCall_i::wait(long* timeout) {
    if (timeout) {
        if (!done.wait(int64_t(*timeout)))
            throw exception::function("wait");
    } else {
        done.wait();
    }
    if (error)
        throw exception(result.to_string());
    return result;
}

refc_obj<rpcCalls::rpcCall_i> rpcCalls::add() {
    rec_lock lock(m_mutex);
    refc_obj<rpcCall_i> call(new rpcCall_i(m_next_id++));
    m_pending[call->id] = call;
    return call;
}

bool rpcCalls::result(uint64_t id, netbuf& payload, bool error) {
    refc_obj<rpcCall_i> call;
    {
        rec_lock lock(m_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return false;
        call = it->second;
        m_pending.erase(it);
        call->result.swap(payload);
        call->error = error;
    }
    call->done.post();
    return true;
}

bool rpcCalls::cancel(uint64_t id, const std::string& text) {
    netbuf payload = netbuf::from_string(text);
    return result(id, payload, true);
}

void rpcCalls::clear() {
    std::map<uint64_t, refc_obj<rpcCall_i>> taken;
    {
        rec_lock lock(m_mutex);
        taken.swap(m_pending);
        for (auto& entry : taken) {
            entry.second->result = netbuf::from_string("cleared");
            entry.second->error = true;
        }
    }
    for (auto& entry : taken)
        entry.second->done.post();
}

// --- the wrapper -----------------------------------------------------------

rpcWrapper::rpcWrapper(object<rptTransport> transport, object<rpcWrapperSink> sink)
    : m_transport(std::move(transport)), m_sink(std::move(sink)) {}

rpcWrapper::~rpcWrapper() {
    m_destroying = true;
    try {
        framework_lock lock;
        m_closed = true;
    } catch (...) {
        // Nothing leaves a destructor.
    }
    m_calls.clear();
}

object<rptTransport> rpcWrapper::get_rptTransport() {
    framework_lock lock;
    return m_transport;
}

refc_obj<rpcCalls::rpcCall_i> rpcWrapper::async_call(const netbuf& payload) {
    refc_obj<rpcCalls::rpcCall_i> call = m_calls.add();
    try {
        framework_lock lock;
        if (m_closed)
            throw exception::function("async_call");
        netbuf message(payload);
        message.prepend(std::to_string(call->id) + "\n");
        object<rptTransport> transport = m_transport;
        transport->send(message);
    } catch (...) {
        m_calls.cancel(call->id, "error");
        throw;
    }
    return call;
}

netbuf rpcWrapper::call(const netbuf& payload, long* timeout) {
    refc_obj<rpcCalls::rpcCall_i> pending;
    try {
        pending = async_call(payload);
        return pending->wait(timeout);
    } catch (...) {
        if (pending)
            m_calls.cancel(pending->id, "timeout");
        throw;
    }
}

void rpcWrapper::ping() {
    framework_lock lock;
    if (m_closed)
        throw exception::function("ping");
    object<rptTransport> transport = m_transport;
    transport->send(netbuf::from_string("result 0\n"));
}

bool rpcWrapper::split_head(const std::string& line, std::string& word, std::string& rest) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos)
        return false;
    const size_t end = line.find(' ', start);
    if (end == std::string::npos) {
        word = line.substr(start);
        rest.clear();
    } else {
        word = line.substr(start, end - start);
        rest = line.substr(end + 1);
    }
    return true;
}

void rpcWrapper::handle_(const netbuf& message) {
    const int eol = message.find('\n', message.size());
    std::string line;
    netbuf payload;
    if (eol < 0) {
        line = message.to_string();
    } else {
        line = netbuf(message, 0, eol).to_string();
        payload = netbuf(message, eol + 1);
    }
    std::string word, rest;
    if (!split_head(line, word, rest))
        throw exception::function("received");
    if (word == "result") {
        const uint64_t id = read_id(rest);
        if (m_calls.result(id, payload, false) || id != 0)
            return;
        object<rpcWrapperSink> sink;
        {
            framework_lock lock;
            sink = m_sink;
        }
        if (sink)
            sink->ping_reply();
        return;
    }
    object<rpcWrapperSink> sink;
    object<rpcWrapperSink::reply> answer;
    {
        framework_lock lock;
        sink = m_sink;
        answer = object<rpcWrapperSink::reply>(new rpc_reply(word, object<rpcWrapper>(this)));
    }
    sink->func(payload, std::move(answer));
}

void rpcWrapper::received(const netbuf& message) {
    if (m_destroying)
        return;
    try {
        handle_(message);
    } catch (...) {
        object<rptTransport> transport;
        {
            framework_lock lock;
            transport = m_transport;
        }
        if (transport) {
            try {
                transport->disconnect();
            } catch (...) {
                // Best effort: it is being given up either way.
            }
        }
    }
}

void rpcWrapper::broken() {
    object<rpcWrapperSink> sink;
    {
        framework_lock lock;
        m_closed = true;
        m_transport = object<rptTransport>();
        sink.swap(m_sink);
    }
    m_calls.clear();
    sink->broken();
}

void rpcWrapper::queue_empty() {}

void rpcWrapper::reopen() {
    framework_lock lock;
    m_closed = false;
}

// --- rpc_call --------------------------------------------------------------

rpc_call::~rpc_call() {
    try {
        clean("clearing");
    } catch (...) {
        // Nothing leaves a destructor.
    }
}

fut<netbuf> rpc_call::add(netbuf& packet) {
    fut<netbuf> f;
    uint64_t id;
    {
        rec_lock lock(m_mutex);
        id = m_next_id++;
        m_pending.emplace(id, f);
    }
    tovu_packet<unsigned long long>::push(packet, id);
    return f;
}

void rpc_call::pop(netbuf& packet, unsigned long long& id) { tovu_packet<unsigned long long>::pop(packet, id); }

void rpc_call::received(netbuf& answer) {
    unsigned long long id = 0;
    pop(answer, id);
    fut<netbuf> f;
    {
        rec_lock lock(m_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return;
        f = it->second;
        m_pending.erase(it);
    }
    // A caller that gave up on its time-out settled it first.
    if (answer.empty())
        f.try_set_exception(exception());
    else
        f.try_set(answer);
}

void rpc_call::clean(const std::string& reason) {
    std::map<uint64_t, fut<netbuf>> taken;
    {
        rec_lock lock(m_mutex);
        taken.swap(m_pending);
    }
    for (auto& entry : taken)
        entry.second.try_set_exception(exception(reason));
}

}  // namespace tovu
