// The bookkeeping core of the reconnect layer: numbers the user's packets
// into records of one byte stream, keeps each until the far side confirms
// it, reassembles what arrives, and after a new connection rewinds to what
// the far side really received, so nothing is lost or delivered twice.
//
// Records: data is varint (length + 1) and the payload; control is varint
// 0, varint body length and a tovu_packet body whose last value is the
// signed record type (0 state report with the received count before it, 1
// report request). No I/O and no locks: the owner calls everything under
// its own lock.
#pragma once

#include <cstdint>
#include <map>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/net/netmt.h"

// Process-wide limits, read at every pop for the network: payload bytes
// and milliseconds since the last state report above which the next
// outgoing packet carries one.
extern "C" __attribute__((visibility("default"))) int64_t tovu_rqueue_report_state_size_limit;
extern "C" __attribute__((visibility("default"))) int64_t tovu_rqueue_report_state_time_limit;

namespace tovu {

class rqueue {
public:
    struct entry {
        netbuf packet;
        netmt_packet_handled token;
    };

    rqueue();

    // Takes the packet's bytes (packet is left empty) and the token.
    void push_by_user(netbuf& packet, netmt_packet_handled& token);
    // The next bytes to send and the token travelling with them.
    bool pop_for_network(netbuf& out, netmt_packet_handled& token);
    // Throws "received_ok" for a confirmation out of range, tovu_packet's
    // errors for an undecodable control body and "push_by_network" for an
    // announced length beyond what a buffer holds; the connection is then
    // to be treated as failed.
    void push_by_network(netbuf& data, netmt_packet_handled& token);
    bool pop_for_user(netbuf& out, netmt_packet_handled& token);
    // A state report record, replacing out's content.
    void flush_packet(netbuf& out);
    // The far side holds records up to n; throws "received_ok", changing
    // nothing, when n is ahead of what was sent or behind what is kept.
    void received_ok(unsigned long long n, bool set_sent);
    // A new connection replaced the old one; the far side has n records.
    void reconnected(unsigned long long n);
    unsigned long long received_state() const { return received; }

    std::map<unsigned long long, entry> sent_queue;
    std::map<unsigned long long, entry> received_queue;
    unsigned long long last_in_buffer = 0;
    unsigned long long sent = 0;
    unsigned long long received = 0;
    netbuf input;
    int in_control = 0;
    bool report_requested = false;
    unsigned long long bytes_since_report = 0;
    int64_t last_report_time;
};

}  // namespace tovu
