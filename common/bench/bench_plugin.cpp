// The plug-in of the negotiation benchmark. It registers under the name its
// library file carries (lib<NAME>.so), so that copies of one library are
// distinct plug-ins that each load once; its first two objects (the desk's
// and the client's) want a socket, it accepts every peer version, and tells the host's callback "bench.opened" the name when
// its socket links.
#include <dlfcn.h>

#include <atomic>
#include <string>

#include "tovu-rpt/init.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_abi.h"

namespace {

std::string g_name;
std::atomic<int> g_made{0};

class opened_sink : public plugin_abi::counted<plugin_abi::socket_sink> {
public:
    int32_t version() override { return 1; }
    void closed() override {}
    void opened() override {
        netbuf b;
        b.append(g_name);
        plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>(std::string("bench.opened")),
                                                xapi_in<netbuf>(b));
    }
    void reserved_5() override {}
    int32_t received(xapi_in<netbuf>) override { return 0; }
    int32_t forwarded(xapi_in<netbuf>) override { return 0; }
};

class bench_session : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    int32_t version() override { return 1; }
    void stop() override {}
    // Only the round that loaded this copy negotiates it: later rounds make
    // its objects again (it stays registered) but leave its socket alone.
    uint32_t init() override { return ++g_made <= 2 ? 1 : 0; }
    bool accept(uint32_t) override { return true; }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans*) override { return new opened_sink(); }
    void start() override {}
};

plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc*) { return new bench_session(); }

tovu::init* g_framework = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int load_plugin_v4(plugin_abi::init_ifc* host) {
    try {
        Dl_info info;
        if (!dladdr(reinterpret_cast<void*>(&load_plugin_v4), &info) || !info.dli_fname)
            return 1;
        std::string file = info.dli_fname;
        file = file.substr(file.rfind('/') + 1);
        if (file.size() <= 6 || file.compare(0, 3, "lib") != 0)
            return 1;
        g_name = file.substr(3, file.size() - 6);
        plugin_abi::g_init_ifc = host;
        if (!g_framework)
            g_framework = new tovu::init(static_cast<tovu_api_t*>(host->runtime_api()));
        return host->register_plugin(g_name.c_str(), factory, nullptr);
    } catch (...) {
        return 1;
    }
}
