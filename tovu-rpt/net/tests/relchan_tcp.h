// Channel factories of the reliable-channel tests and benchmarks over real
// TCP: the desk accepts one connection per attempt on its listener, the
// client connects afresh each time.
#pragma once

#include <poll.h>

#include "net_support.h"
#include "netmt_tcp.h"
#include "netmt_tcp_internal.h"
#include "rpt_safe_channel.h"
#include "rpt_transport.h"

namespace relchan {

using tovu::object;
using tovu::refc_obj;
using tovu::rptChannel;
using tovu::rptChannelFactory;
using tovu::rptChannelSink;

struct desk_factory : rptChannelFactory {
    explicit desk_factory(int port) : l(false, 16, port) {}
    object<rptChannel> get_channel(object<rptChannelSink> sink) override {
        pollfd p{l.fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            throw tovu::repeat_connect();
        const int fd = l.accept_one();
        if (fd < 0)
            throw tovu::repeat_connect();
        object<rptChannel> channel(new rptChannel(sink));
        refc_obj<tovu::rpt_netmt_connect_sink> result = tovu::rpt_netmt_connect_sink::create();
        tovu::tcp_adopt(fd, result->connect_sink(object<rptTransportSink>(channel.get())), "accept");
        channel->start(result->get_transport());
        return channel;
    }
    net_test::listener l;
};

struct client_factory : rptChannelFactory {
    explicit client_factory(int port) : port(port) {}
    object<rptChannel> get_channel(object<rptChannelSink> sink) override {
        object<rptChannel> channel(new rptChannel(sink));
        refc_obj<tovu::rpt_netmt_connect_sink> result = tovu::rpt_netmt_connect_sink::create();
        tovu::tcp_connect(result->connect_sink(object<rptTransportSink>(channel.get())), "127.0.0.1", port);
        try {
            channel->start(result->get_transport());
        } catch (const tovu::exception&) {
            throw tovu::repeat_connect();
        }
        return channel;
    }
    int port;
};

}  // namespace relchan
