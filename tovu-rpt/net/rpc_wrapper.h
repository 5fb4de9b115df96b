// Numbered remote calls over one message transport, and a transport-neutral
// table of pending calls answered through futures.
//
// rpcWrapper: a call is its decimal id, a line feed and the payload; a reply
// is "result ", the id, a line feed and the payload; "result 0\n" is the
// ping. Incoming calls reach the sink with a reply object that answers
// exactly once, with an empty payload if the handler never does.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tovu-rpt/fut.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/threads.h"

namespace tovu {

class rpcWrapperSink {
public:
    class reply {
    public:
        virtual ~reply();
        // Throws "send" the second time, "get" without a transport.
        virtual void send(const netbuf& payload) = 0;
    };

    virtual ~rpcWrapperSink();
    virtual void func(const netbuf& payload, object<reply> answer) = 0;
    virtual void broken() = 0;
    virtual void ping_reply() = 0;
};

class rpcCalls {
public:
    class rpcCall_i : public refc_obj_class {
    public:
        explicit rpcCall_i(uint64_t id) : id(id), done(0, 0) {}
        // The reply payload; throws "wait" when timeout seconds pass first
        // (null: no limit), or the local failure's text.
        netbuf wait(long* timeout);

        uint64_t id;
        semaphore done;
        netbuf result;
        bool error = false;
    };

    refc_obj<rpcCall_i> add();
    bool result(uint64_t id, netbuf& payload, bool error);
    bool cancel(uint64_t id, const std::string& text);
    // Fails every pending call with "cleared".
    void clear();

private:
    rec_mutex m_mutex;
    std::map<uint64_t, refc_obj<rpcCall_i>> m_pending;
    uint64_t m_next_id = 1;
};

class rpcWrapper : public rptTransportSink {
public:
    // The creator installs the wrapper as the transport's sink.
    rpcWrapper(object<rptTransport> transport, object<rpcWrapperSink> sink);
    ~rpcWrapper() override;

    refc_obj<rpcCalls::rpcCall_i> async_call(const netbuf& payload);
    netbuf call(const netbuf& payload, long* timeout);
    void ping();
    object<rptTransport> get_rptTransport();

    void received(const netbuf& message) override;
    void broken() override;
    void queue_empty() override;
    virtual void reopen();

    // Splits a message's first line into its first word and the rest;
    // false for a line that is empty or all blanks.
    static bool split_head(const std::string& line, std::string& word, std::string& rest);

private:
    void handle_(const netbuf& message);

    rpcCalls m_calls;
    object<rptTransport> m_transport;
    object<rpcWrapperSink> m_sink;
    bool m_closed = false;
    bool m_destroying = false;
};

// Pending calls keyed by a 64-bit id carried at the end of each packet as a
// tovu_packet unsigned value; the owner's mutex guards the table.
class rpc_call {
public:
    explicit rpc_call(rec_mutex* mutex) : m_mutex(mutex) {}
    virtual ~rpc_call();

    fut<netbuf> add(netbuf& packet);
    static void pop(netbuf& packet, unsigned long long& id);
    void received(netbuf& answer);
    void clean(const std::string& reason);

private:
    uint64_t m_next_id = 1;
    std::map<uint64_t, fut<netbuf>> m_pending;
    rec_mutex* m_mutex;
};

}  // namespace tovu
