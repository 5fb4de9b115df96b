#include "common/session_channel.h"

#include "tovu-rpt/exception.h"
#include <fstream>
#include <sstream>

#include "tovu-rpt/log.h"

namespace velmora {

namespace {
const tovu::errlog g_log("establish_session_channels");

std::string read_material(const std::string& dir, const char* name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    std::string text = in ? all.str() : std::string();
    if (text.empty()) {
        tovu::exception e = tovu::exception::function("session_tls_material");
        e.stream() << " " << name;
        throw e;
    }
    return text;
}
}  // namespace

session_tls_material load_session_tls_material(const std::string& dir) {
    session_tls_material m;
    m.ca = read_material(dir, "ca.pem");
    m.desk = read_material(dir, "desk.pem");
    m.dh = read_material(dir, "dh.pem");
    return m;
}

tovu::object<tovu::mbedtls_ctx> session_tls_context(bool desk, const session_tls_material& m) {
    tovu::object<tovu::mbedtls_ctx> c(new tovu::mbedtls_ctx());
    if (desk) {
        c->use_cert(m.desk, m.desk, "");
        c->set_verify_peer(false);
    } else {
        // No host name: the desk is known by the authority alone.
        c->use_trusted_ca(m.ca, "");
        c->set_verify_peer(true);
    }
    c->use_dh(m.dh);
    return c;
}

tovu::object<tovu::rptChannel> session_channel_stack(
    tovu::object<tovu::rptChannelSink> sink,
    const std::function<tovu::object<rptTransport>(tovu::object<rptTransportSink>)>& open, bool desk,
    const session_tls_material& m, tovu::object<tovu::rptMBEDTLS>* kept) {
    g_log.fmt_verbose("establish_session_channels");
    tovu::object<tovu::rptChannel> channel(new tovu::rptChannel(sink));
    tovu::object<tovu::rptMBEDTLS> tls(new tovu::rptMBEDTLS(
        tovu::object<rptTransportSink>(channel.get()), session_tls_context(desk, m), desk));
    if (kept) *kept = tls;
    tls->crypt_apart();
    tovu::object<rptTransport> transport = open(tovu::object<rptTransportSink>(tls.get()));
    tls->start(transport);
    channel->start(tovu::object<rptTransport>(tls.get()));
    return channel;
}

tovu::object<tovu::rptChannel> session_channel_stack(tovu::object<tovu::rptChannelSink> sink,
                                                     tovu::object<rptTransport> transport,
                                                     bool desk, const session_tls_material& m) {
    return session_channel_stack(
        std::move(sink),
        [&](tovu::object<rptTransportSink> tls) {
            transport->set_sink(tls);
            return transport;
        },
        desk, m);
}

}  // namespace velmora
