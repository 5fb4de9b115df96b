// The server's answer to "MUXV2 / HTTP/1.0" with whatever fields it names
// (grid data, public address, georeconnect, service redirection, UDP
// service), then the frames after it. The first byte picks the TLS mode
// (bit 0: internal), georeconnect (bit 1) and a service request (bit 2);
// the rest is cut into pieces of its own choosing.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/net/conn_targets.h"
#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/rpt_mux.h"

namespace {

const char original[] = "fuzz.test";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    conn_fuzz::private_environment();
    if (size == 0)
        return 0;
    // Each input starts from nothing pinned and no address seen.
    xstd::set_config_string_ex(xstd::storage_user, "Server pins\\fuzz.test\\key_cs", "", xstd::storage_file);
    tovu::save_my_ip(original, "");
    tovu::object<conn_fuzz::mux_sink> s(new conn_fuzz::mux_sink);
    tovu::object<tovu::rptMux> mux(new tovu::rptMux(tovu::object<tovu::rptMuxSink>(s.get()), original,
                                                    "*.fuzz.test", "", "", xstd::storage_user, ""));
    if (data[0] & 2)
        mux->allow_georeconnect();
    if (data[0] & 4)
        mux->allow_servicereconnect("fuzz-service", data[0] & 8);
    tovu::object<conn_fuzz::null_transport> t(new conn_fuzz::null_transport);
    t->set_sink(tovu::object<rptTransportSink>(mux.get()));
    const tovu::at_ssl_mode mode = (data[0] & 1) ? tovu::at_ssl_internal : tovu::at_ssl_strict;
    try {
        // Nothing has answered yet: the wait ends at once and the answer
        // arrives below as if late.
        mux->start_and_wait(tovu::object<rptTransport>(t.get()), 0, mode);
    } catch (const tovu::exception&) {
    }
    conn_fuzz::in_pieces(data + 1, size - 1, [&](const netbuf& piece) { mux->received(piece); });
    try {
        mux->get_connection_def();
        mux->udp_destination();
        mux->get_server();
    } catch (const tovu::exception&) {
    }
    mux->disconnect();
    t->set_sink(tovu::object<rptTransportSink>());
    return 0;
}
