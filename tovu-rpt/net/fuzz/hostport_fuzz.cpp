// Host-and-port texts and numeric addresses from settings and peers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/net/netmt_hostport.h"
#include "tovu-rpt/sockets.h"

// Runs one text through host-and-port parsing and formatting, get_procid and the numeric address
// check, and drops the results. The parse and make calls sit outside any try, so a throw from them
// fails the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const tovu::hostport hp = tovu::hostport::parse(text, 443);
    (void)tovu::hostport::make(hp.host, hp.port);
    (void)tovu::hostport::make(text, 0);
    std::string host;
    std::vector<int> ports;
    // Has its own try so that a refused text still reaches the address check below.
    try {
        tovu::get_procid(text, host, ports);
    } catch (const tovu::exception&) {
    }
    if (tovu::ip_address::is_ip(text)) {
        try {
            (void)tovu::ip_address::cleanup(text, true);
            (void)tovu::ip_address::cleanup(text, false);
        } catch (const tovu::exception&) {
        }
    }
    return 0;
}
