#include "tovu-rpt/net/reconnect_queue.h"

#include <climits>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tovu_packet.h"

int64_t tovu_rqueue_report_state_size_limit = 65536;
int64_t tovu_rqueue_report_state_time_limit = 5000;

namespace tovu {

namespace {

const errlog g_log("Reconnect queue");

constexpr int report_type = 0;
constexpr int request_type = 1;

}  // namespace

rqueue::rqueue() : last_report_time(relative_time()) {}

void rqueue::push_by_user(netbuf& packet, netmt_packet_handled& token) {
    entry e;
    e.packet.swap(packet);
    vint_push(e.packet, (unsigned long long)e.packet.size() + 1, false);
    e.token.swap(token);
    sent_queue[++last_in_buffer] = std::move(e);
}

void rqueue::flush_packet(netbuf& out) {
    bytes_since_report = 0;
    report_requested = false;
    last_report_time = relative_time();
    netbuf record;
    packet_push<unsigned long long>(record, received);
    packet_push<int>(record, report_type);
    vint_push(record, (unsigned long long)record.size(), false);
    vint_push(record, 0, false);
    out.swap(record);
}

bool rqueue::pop_for_network(netbuf& out, netmt_packet_handled& token) {
    auto it = sent_queue.find(sent + 1);
    if (it == sent_queue.end()) {
        if (report_requested && bytes_since_report != 0) {
            flush_packet(out);
            return true;
        }
        return false;
    }
    netbuf result;
    if (bytes_since_report != 0 &&
        (bytes_since_report > (unsigned long long)tovu_rqueue_report_state_size_limit ||
         relative_time() - last_report_time > tovu_rqueue_report_state_time_limit))
        flush_packet(result);
    result.append(it->second.packet);
    out.swap(result);
    token.take(it->second.token);
    ++sent;
    return true;
}

void rqueue::push_by_network(netbuf& data, netmt_packet_handled& token) {
    input.append_move(data);
    for (;;) {
        unsigned long long v;
        int k;
        if (!vint_read_front(input, v, k))
            return;
        if (in_control == 0 && v == 0) {
            in_control = 1;
            input.erase_front(k);
            continue;
        }
        const unsigned long long length = in_control ? v : v - 1;
        // A buffer counts in signed 32 bits: a longer record can never be
        // held, so the stream is undecodable from here on.
        if (length > (unsigned long long)(INT_MAX - k))
            throw exception::function("push_by_network");
        if ((unsigned long long)input.size() < k + length)
            return;
        netbuf body(input, k, int(length));
        input.erase_front(k + int(length));
        if (in_control) {
            in_control = 0;
            const int type = packet_pop<int>(body);
            if (type == request_type) {
                if (bytes_since_report != 0)
                    report_requested = true;
            } else if (type == report_type) {
                received_ok(packet_pop<unsigned long long>(body), false);
            }
            continue;
        }
        bytes_since_report += length;
        entry e;
        e.packet.swap(body);
        e.token = token;
        received_queue[++received] = std::move(e);
    }
}

bool rqueue::pop_for_user(netbuf& out, netmt_packet_handled& token) {
    auto it = received_queue.begin();
    if (it == received_queue.end())
        return false;
    out.swap(it->second.packet);
    token.take(it->second.token);
    received_queue.erase(it);
    return true;
}

void rqueue::received_ok(unsigned long long n, bool set_sent) {
    if (n > sent)
        throw exception::function("received_ok");
    if (n < last_in_buffer && sent_queue.find(n + 1) == sent_queue.end())
        throw exception::function("received_ok");
    if (set_sent)
        sent = n;
    while (!sent_queue.empty() && sent_queue.begin()->first <= n)
        sent_queue.erase(sent_queue.begin());
}

void rqueue::reconnected(unsigned long long n) {
    g_log.fmt_verbose("new state for sent = %1%, old sent = %2%, last in buffer = %3%, received = %4%", n,
                      sent, last_in_buffer, received);
    input.clear();
    in_control = 0;
    bytes_since_report = 0;
    last_report_time = relative_time();
    report_requested = false;
    received_ok(n, true);
}

}  // namespace tovu
