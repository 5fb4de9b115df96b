#include "common/plugin_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "common/tests/common_fixture.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_client.h"
#include "common/state_host.h"
#include "tovu-rpt/xstd.h"

namespace {

using vorqjson::element;

typedef int (*entry_fn)(plugin_abi::init_ifc*);
typedef void (*release_fn)();

std::string text_at(const element& e, const std::string& path) {
    std::string out;
    vorqjson::c_get_value(e, path, out);
    return out;
}

class PluginHost : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        static tovu::init framework(nullptr);
        host = velmora::plugin_host_startup(framework.api(), false);
        root.state_init(host->root_state());
    }

    // Loads a library as the application's loader does and runs its entry.
    // The library stays loaded: an entry that ran may have left pointers
    // into it with the host.
    void* load(const char* path) {
        static std::vector<std::unique_ptr<xstd::auto_lib>>* loaded =
            new std::vector<std::unique_ptr<xstd::auto_lib>>();
        loaded->emplace_back(new xstd::auto_lib(path));
        xstd::auto_lib* lib = loaded->back().get();
        entry_fn entry = reinterpret_cast<entry_fn>(dlsym(lib->handle(), "load_plugin_v4"));
        EXPECT_NE(entry, nullptr);
        if (entry)
            EXPECT_EQ(entry(plugin_abi::g_init_ifc), 0);
        return lib->handle();
    }

    element call(const std::string& path, const element& args = element()) {
        tovu::fut<element> f = root.state_callback_invoke(path, args, false);
        return f.get();
    }

    velmora::plugin_init_impl* host = nullptr;
    plugin::state root;
};

TEST_F(PluginHost, StartupPublishesVersionsCountersAndBuiltInSchema) {
    EXPECT_EQ(plugin_abi::g_init_ifc, host);
    EXPECT_EQ(host->version(), 6);
    EXPECT_EQ(root.node()->version(), 6);
    std::string version;
    EXPECT_TRUE(root.state_get("versions.main.version", version));
    EXPECT_EQ(version, "4.3.0");
    EXPECT_EQ(root.state_settings_get_str("main.first_session_view"), "0");
    const element counters = host->counters_snapshot();
    for (const char* name : {"state_ifc_count", "session_program_ifc_count",
                             "socket_trans_ifc_count", "plugin_prepare_count",
                             "broadcast_state_count", "broadcast_return_count", "broadcast_count"})
        EXPECT_NE(counters.c_get(name), nullptr) << name;
    host->callback_invoke(xapi_in<std::string>(std::string("dump_counters")),
                          xapi_in<netbuf>(netbuf()));
    EXPECT_TRUE(logged("\"broadcast_count\":0"));
}

TEST_F(PluginHost, TwoRealPluginsWithTheirOwnFrameworkOnTheHostTable) {
    void* a = load(TEST_PLUGIN_A);
    void* b = load(TEST_PLUGIN_B);
    ASSERT_NE(a, b);

    // Registration: types, information packets, status.
    const auto registry = host->registry();
    ASSERT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry[0].name, "tpa");
    EXPECT_EQ(host->register_plugin("tpa", registry[0].factory, nullptr), 1);
    EXPECT_TRUE(logged("failed to register plugin"));
    EXPECT_EQ(host->registry().size(), 2u);
    std::string text;
    EXPECT_TRUE(root.state_get("versions.tpb.name", text));
    EXPECT_EQ(text, "tpb");
    EXPECT_EQ(root.state_get_raw("features.tpa").to_javascript(), "[\"f_common\",\"f_tpa\"]");
    EXPECT_TRUE(root.state_get("config.plugins.tpa.status", text));
    EXPECT_EQ(text, "loaded");
    EXPECT_EQ(root.state_settings_get_str("tpb.mode"), "auto");

    // A handler call through the ABI; each copy has its own start-up state,
    // its buffers and log lines travel on the host's.
    const element pa = call("tpa.ping", vorqjson::elementencode("hi").value);
    const element pb = call("tpb.ping");
    EXPECT_EQ(text_at(pa, "plugin"), "tpa");
    EXPECT_EQ(text_at(pa, "name"), "tpa.ping");
    EXPECT_EQ(text_at(pa, "args"), "hi");
    EXPECT_EQ(pa.c_get("buffer")->type(), element::type_binary);
    EXPECT_EQ(text_at(pb, "buffer"), "bytes of tpb");
    char host_flag[32];
    snprintf(host_flag, sizeof host_flag, "%p", static_cast<const void*>(&tovu::init::m_started));
    EXPECT_NE(text_at(pa, "started_flag"), text_at(pb, "started_flag"));
    EXPECT_NE(text_at(pa, "started_flag"), host_flag);
    EXPECT_TRUE(logged("tpa: ping from tpa"));
    EXPECT_TRUE(logged("tpb: ping from tpb"));

    // A plug-in calling back into the host from inside its own call.
    element to;
    *to.get("to").make_string() = "tpb.ping";
    const element relayed = call("tpa.relay", to);
    EXPECT_EQ(text_at(relayed, "relayed.plugin"), "tpb");
    long long seen = 0;
    EXPECT_TRUE(root.state_get("relay_seen.tpa", seen));
    EXPECT_EQ(seen, 1);

    // A foreign exception in a handler travels as "unhandled".
    const std::string failure = velmora_test::error_of([&] { call("tpa.fail"); });
    EXPECT_NE(failure.find("unhandled"), std::string::npos) << failure;

    // The broadcast group of both plug-ins answers with both.
    const element all = call("tpa.group");
    ASSERT_NE(all.c_array(), nullptr);
    EXPECT_EQ(all.c_array()->size(), 2u);

    // Named callbacks reach both copies with the buffer.
    netbuf data;
    data.append("payload");
    host->callback_invoke(xapi_in<std::string>(std::string("test.event")), xapi_in<netbuf>(data));
    EXPECT_TRUE(root.state_get("callback_seen.tpb", text));
    EXPECT_EQ(text, "test.event:payload");

    // After release every live counter is back to 0 (the root node stays).
    for (void* lib : {a, b})
        reinterpret_cast<release_fn>(dlsym(lib, "test_plugin_release"))();
    const element counters = host->counters_snapshot();
    EXPECT_EQ(*counters.c_get("tpa_handlers")->c_number(), 0);
    EXPECT_EQ(*counters.c_get("tpb_handlers")->c_number(), 0);
    EXPECT_EQ(*counters.c_get("broadcast_state_count")->c_number(), 0);
    EXPECT_EQ(*counters.c_get("broadcast_return_count")->c_number(), 0);
    EXPECT_EQ(*counters.c_get("state_ifc_count")->c_number(), 1);
    EXPECT_EQ(root.state_get_size("callbacks"), 0u);
}

int g_info_calls = 0;
const char* empty_info(int& length) {
    ++g_info_calls;
    length = 0;
    return nullptr;
}
const char* junk_info(int& length) {
    ++g_info_calls;
    length = 3;
    return "\x01\x02\x03";
}

class counting_callback : public plugin_abi::counted<plugin_abi::callback_ifc> {
public:
    int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf>) override {
        names.push_back(name.str());
        return 0;
    }
    std::vector<std::string> names;
};

void collect(void* user, void* raw) {
    netbuf nb;
    nb.assign_from_ptr(raw);
    *static_cast<std::string*>(user) = nb.to_string();
}

TEST_F(PluginHost, InitInterfaceTable) {
    // Information functions: one without data is asked once, a bad block is
    // logged and the registration still stands.
    g_info_calls = 0;
    EXPECT_EQ(host->register_plugin("quiet", nullptr, empty_info), 0);
    EXPECT_EQ(g_info_calls, 1);
    EXPECT_EQ(host->register_plugin("junk", nullptr, junk_info), 0);
    EXPECT_EQ(g_info_calls, 3);
    EXPECT_TRUE(logged("failed to get plugin info"));
    std::string status;
    EXPECT_TRUE(root.state_get("config.plugins.junk.status", status));
    EXPECT_EQ(status, "loaded");
    EXPECT_EQ(root.state_get_size("versions.junk"), 0u);

    // One callback under two names; removing one keeps the other.
    counting_callback* c = new counting_callback();
    tovu_abi::refc_obj<plugin_abi::callback_ifc> hold(c);
    const std::string one = "cb.one", two = "cb.two";
    EXPECT_EQ(host->callback_manage(xapi_in<std::string>(one), c, true), 0);
    EXPECT_EQ(host->callback_manage(xapi_in<std::string>(one), c, true), 1);
    EXPECT_EQ(host->callback_manage(xapi_in<std::string>(two), c, true), 0);
    EXPECT_EQ(host->callback_manage(xapi_in<std::string>(one), c, false), 0);
    EXPECT_EQ(host->callback_manage(xapi_in<std::string>(one), c, false), 1);
    host->callback_invoke(xapi_in<std::string>(one), xapi_in<netbuf>(netbuf()));
    host->callback_invoke(xapi_in<std::string>(two), xapi_in<netbuf>(netbuf()));
    EXPECT_EQ(c->names, std::vector<std::string>{"cb.two"});
    // A registered "dump_counters" callback replaces the counter line.
    take_log();
    const std::string dump = "dump_counters";
    EXPECT_EQ(host->callback_manage(xapi_in<std::string>(dump), c, true), 0);
    host->callback_invoke(xapi_in<std::string>(dump), xapi_in<netbuf>(netbuf()));
    EXPECT_FALSE(logged("state_ifc_count"));
    host->callback_manage(xapi_in<std::string>(dump), c, false);
    host->callback_manage(xapi_in<std::string>(two), c, false);

    // Settings changes reach "settings.changed." + key.
    const std::string changed = "settings.changed.main.first_session_view";
    EXPECT_EQ(host->callback_manage(xapi_in<std::string>(changed), c, true), 0);
    EXPECT_TRUE(root.state_settings_set("main.first_session_view",
                                        vorqjson::elementencode(1).value,
                                        plugin_abi::RegistryCurrentUser));
    EXPECT_EQ(c->names.back(), changed);
    host->callback_manage(xapi_in<std::string>(changed), c, false);

    // Translation: the identity until a translator is set; arguments
    // replaced left to right.
    std::string out;
    EXPECT_EQ(host->translate("ctx", "Hello", collect, &out), 0);
    EXPECT_EQ(out, "Hello");
    velmora::set_translator([](const std::string& ctx, const std::string& text) {
        return ctx + "/" + text + " %1%";
    });
    const std::map<std::string, std::string> args{{"%1%", "x%1%"}};
    EXPECT_EQ(host->translate_args("c", "t", xapi_in<std::map<std::string, std::string>>(args),
                                   collect, &out),
              0);
    EXPECT_EQ(out, "c/t x%1%");
    velmora::set_translator(nullptr);
    plugin::connect_settings();
    EXPECT_EQ(root.state_settings_get_str("connect.httpt_port"), "7615,443,80");
    tovu_abi::Size size{1, 1};
    EXPECT_EQ(host->frame_alloc(xapi_in<std::string>(one), size, nullptr), nullptr);
}

#ifdef TEST_PLUGIN_LIBCXX
// A plug-in built by clang++ with libc++ beside one built by g++ with
// libstdc++: only ABI tables, views and raw buffers cross.
TEST_F(PluginHost, APluginOfAnotherCompilerAndCxxLibrary) {
    const std::string needed = velmora_test::run(std::string("ldd ") + TEST_PLUGIN_LIBCXX);
    ASSERT_NE(needed.find("libc++.so"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libstdc++"), std::string::npos) << needed;
    void* c = load(TEST_PLUGIN_LIBCXX);
    void* a = load(TEST_PLUGIN_A);
    std::string text;
    EXPECT_TRUE(root.state_get("versions.tpc.version", text));
    EXPECT_EQ(text, "1.0.0");
    EXPECT_EQ(root.state_settings_get_str("tpc.mode"), "auto");
    const element pc = call("tpc.ping", vorqjson::elementencode("from host").value);
    EXPECT_EQ(text_at(pc, "plugin"), "tpc");
    EXPECT_EQ(text_at(pc, "args"), "from host");
    EXPECT_EQ(text_at(pc, "buffer"), "bytes of tpc");
    EXPECT_TRUE(logged("tpc: ping from tpc"));
    // Each side calls the other through the host.
    element to;
    *to.get("to").make_string() = "tpa.ping";
    EXPECT_EQ(text_at(call("tpc.relay", to), "relayed.plugin"), "tpa");
    *to.get("to").make_string() = "tpc.ping";
    EXPECT_EQ(text_at(call("tpa.relay", to), "relayed.buffer"), "bytes of tpc");
    const std::string failure = velmora_test::error_of([&] { call("tpc.fail"); });
    EXPECT_NE(failure.find("unhandled"), std::string::npos) << failure;
    EXPECT_EQ(call("tpc.group").c_array()->size(), 2u);
    for (void* lib : {c, a})
        reinterpret_cast<release_fn>(dlsym(lib, "test_plugin_release"))();
    const element counters = host->counters_snapshot();
    EXPECT_EQ(*counters.c_get("tpc_handlers")->c_number(), 0);
    EXPECT_EQ(*counters.c_get("tpa_handlers")->c_number(), 0);
    EXPECT_EQ(*counters.c_get("broadcast_state_count")->c_number(), 0);
    EXPECT_EQ(*counters.c_get("state_ifc_count")->c_number(), 1);
}
#endif

TEST_F(PluginHost, PluginsExportOnlyTheirEntries) {
    std::vector<const char*> plugins{TEST_PLUGIN_A, TEST_PLUGIN_B};
#ifdef TEST_PLUGIN_LIBCXX
    plugins.push_back(TEST_PLUGIN_LIBCXX);
#endif
    for (const char* path : plugins) {
        const std::string listing = velmora_test::run(
            std::string("nm -D --defined-only ") + path + " | awk '{print $3}' | sort");
        EXPECT_EQ(listing, "load_plugin_v4\ntest_plugin_release\n") << path;
    }
}

}  // namespace
