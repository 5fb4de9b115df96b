// Channel factories of the reliable-channel tests and benchmarks over real
// TCP: the desk accepts one connection per attempt on its listener, the
// client connects afresh each time.
#pragma once

#include <poll.h>

#include <functional>
#include <utility>

#include "tovu-rpt/net/tests/net_support.h"
#include "tovu-rpt/net/netmt_tcp.h"
#include "tovu-rpt/net/netmt_tcp_internal.h"
#include "tovu-rpt/net/rpt_safe_channel.h"
#include "tovu-rpt/net/rpt_transport.h"
#include "tovu-rpt/net/tls_packet.h"

namespace relchan {

using tovu::object;
using tovu::refc_obj;
using tovu::rptChannel;
using tovu::rptChannelFactory;
using tovu::rptChannelSink;

// Makes a fresh TLS context for one connection (a context holds one
// session); empty: no TLS.
using tls_maker = std::function<object<tovu::mbedtls_ctx>()>;

// The framed channel over end-to-end TLS when a maker is given (the desk
// as server, the client verifying it), or straight over the connection.
inline object<rptTransportSink> tls_below(const object<rptChannel>& channel, const tls_maker& tls, bool server,
                                          object<tovu::rptMBEDTLS>& layer) {
    if (!tls)
        return object<rptTransportSink>(channel.get());
    layer = object<tovu::rptMBEDTLS>(
        new tovu::rptMBEDTLS(object<rptTransportSink>(channel.get()), tls(), server));
    return object<rptTransportSink>(layer.get());
}

inline void start_over(const object<rptChannel>& channel, object<tovu::rptMBEDTLS>& layer,
                       object<rptTransport> connection) {
    if (!layer) {
        channel->start(connection);
        return;
    }
    layer->start(connection);
    channel->start(object<rptTransport>(layer.get()));
}

struct desk_factory : rptChannelFactory {
    explicit desk_factory(int port, tls_maker tls = {}) : l(false, 16, port), tls(std::move(tls)) {}
    object<rptChannel> get_channel(object<rptChannelSink> sink) override {
        pollfd p{l.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            throw tovu::repeat_connect();
        const int fd = l.accept_one();
        if (fd < 0)
            throw tovu::repeat_connect();
        object<rptChannel> channel(new rptChannel(sink));
        object<tovu::rptMBEDTLS> layer;
        refc_obj<tovu::rpt_netmt_connect_sink> result = tovu::rpt_netmt_connect_sink::create();
        tovu::tcp_adopt(fd, result->connect_sink(tls_below(channel, tls, true, layer)), "accept");
        start_over(channel, layer, result->get_transport());
        return channel;
    }
    net_test::listener l;
    tls_maker tls;
};

struct client_factory : rptChannelFactory {
    explicit client_factory(int port, tls_maker tls = {}) : port(port), tls(std::move(tls)) {}
    object<rptChannel> get_channel(object<rptChannelSink> sink) override {
        object<rptChannel> channel(new rptChannel(sink));
        object<tovu::rptMBEDTLS> layer;
        refc_obj<tovu::rpt_netmt_connect_sink> result = tovu::rpt_netmt_connect_sink::create();
        tovu::tcp_connect(result->connect_sink(tls_below(channel, tls, false, layer)), "127.0.0.1", port);
        object<rptTransport> connection;
        try {
            connection = result->get_transport();
        } catch (const tovu::exception&) {
            throw tovu::repeat_connect();
        }
        try {
            start_over(channel, layer, connection);
        } catch (const tovu::exception&) {
            throw tovu::repeat_connect();  // the forwarder let the connection go at once
        }
        return channel;
    }
    int port;
    tls_maker tls;
};

}  // namespace relchan
