// What a peer's plug-in sends on the transfer socket: the input is a
// sequence of packets (each a 4-byte native length and its bytes) handed
// to one connection, whose transfers write into a private folder. Every
// transfer's work is waited for before the next input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "common/plugin_host.h"
#include "tovu-rpt/init.h"
#include "plugins/transfer/transfer.h"

namespace {

// Runs what the transfer has queued, and what that queued, to the end.
void drain(const ft::transfer_ptr& t) {
    for (int round = 0; round < 4; ++round)
        tovu::pcall_(t.get()->executor, []() -> int { return 0; }).sync(-1, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::private_environment();
    static tovu::init framework(nullptr);
    static const bool host = (velmora::plugin_host_startup(framework.api(), false), true);
    (void)host;
    namespace fs = std::filesystem;
    const fs::path dest = fs::path(getenv("HOME")) / "drop";
    fs::remove_all(dest);
    fs::create_directories(dest);

    plugin::state root(plugin::get_root_state()->sub(xapi_in<std::string>(std::string("fz"))));
    plugin::state node(root.get_state_ifc("file_transfer"));
    node.state_set("drop_location_utf8", dest.string(), false);
    ft::session_ptr s(new ft::transfer_session(nullptr, nullptr, node, root));
    s.get()->recv_disabled = false;
    s.get()->peer_zip = size > 0 && (data[0] & 1);
    for (size_t at = size > 0 ? 1 : 0; at + 4 <= size;) {
        uint32_t n;
        memcpy(&n, data + at, 4);
        at += 4;
        if (n > size - at)
            n = uint32_t(size - at);
        netbuf b;
        b.append(data + at, int(n));
        at += n;
        try {
            ft::DispatchPacket(s, b);
        } catch (const tovu::exception&) {
            // Not an engine message: the socket reads it as an ioctl.
        }
    }
    std::map<std::string, ft::transfer_ptr> transfers;
    {
        tovu::rec_lock l(s.get()->lock);
        transfers = s.get()->transfers;
    }
    for (auto& t : transfers)
        drain(t.second);
    s.get()->disconnect();
    ft::OnSocketClosed(s);
    for (auto& t : transfers)
        drain(t.second);
    node.state_del("");
    return 0;
}
