// What a peer sends a desktop socket: buffers on the plug-in's socket (codec
// bytes, "c" commands, "r" streams) and commands the host forwards from the
// session channel, for peers of version 0, 5 and 10 and a version-10 client.
// The first byte picks the socket (bits 0 and 1) and the path (bit 2: the
// forwarded one); the rest is the buffer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fuzz/fuzz_env.h"
#include "common/plugin_host.h"
#include "common/plugin_session.h"
#include "plugins/desktop/plugin/desktop_plugin.h"
#include "tovu-rpt/init.h"

namespace {

struct null_socket : plugin_abi::counted<plugin_abi::socket_trans> {
    int32_t version() override { return 1; }
    int32_t send(xapi_in<netbuf>) override { return 0; }
};

struct null_runner : desktop::sink {
    void close() override {}
    void received(const netbuf&) override {}
    std::string ioctl(const std::string&, const std::string&) override { return std::string(); }
    void start() override {}
};

struct target {
    tovu::object<velmora_test::quiet_session> session;
    velmora::program_ptr program;
    tovu_abi::refc_obj<plugin_abi::session_plugin_ifc> plugin;
    tovu_abi::refc_obj<plugin_abi::socket_trans> trans;
    tovu_abi::refc_obj<plugin_abi::socket_sink> sink;
    desktop::desktop_socket* socket = nullptr;
};

target make(const char* node, bool desk, uint32_t peer) {
    target t;
    t.session = velmora_fuzz::make_session(node, desk);
    t.program = velmora::program_ptr(new velmora::session_program_ifc_imp(t.session.get(), node));
    t.plugin = desktop::factory(t.program.get());
    t.plugin.get()->accept(peer);
    t.trans = new null_socket;
    t.sink = t.plugin.get()->create_sink(t.trans.get());
    t.socket = static_cast<desktop::desktop_socket*>(t.sink.get());
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora_fuzz::private_environment();
    static target targets[4];
    if (!targets[0].socket) {
        static tovu::init framework(nullptr);
        tovu::init_object();
        velmora::session::startup(nullptr);
        desktop::register_desktop(velmora::plugin_host_startup(framework.api(), false));
        targets[0] = make("ss.dfz0", true, 0);
        targets[1] = make("ss.dfz5", true, 5);
        targets[2] = make("ss.dfz10", true, 10);
        targets[3] = make("ss.dfz10c", false, 10);
    }
    if (size == 0)
        return 0;
    desktop::desktop_socket& s = *targets[data[0] & 3].socket;
    // Runners to forward to: a controlled share stream and a view stream.
    if (!s.find_stream(3, false))
        s.put_share_stream(3, tovu::refc_obj<desktop::sink>(new null_runner), true);
    if (!s.find_stream(2, false))
        s.put_view_stream(2, tovu::refc_obj<desktop::sink>(new null_runner));
    netbuf b;
    b.append(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    if (data[0] & 4)
        s.forward_buffer(b);
    else
        s.receive_buffer(b);
    return 0;
}
