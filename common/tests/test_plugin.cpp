// A test plug-in, built twice (TEST_PLUGIN_NAME "tpa" and "tpb"), each with
// its own framework copy started on the host's table. It registers a
// session type with an information packet, a live counter, a named callback
// and state handlers: NAME.ping answers with facts about this copy,
// NAME.relay calls another plug-in's handler through the host from inside
// its own call, NAME.group joins the broadcast group "all".
#include <atomic>
#include <stdexcept>
#include <cstdio>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/init.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/tovu_packet.h"

#ifndef TEST_PLUGIN_NAME
#error "TEST_PLUGIN_NAME names the plug-in"
#endif

namespace {

const std::string k_name = TEST_PLUGIN_NAME;
int32_t g_live = 0;
std::atomic<int32_t> g_published{0};

std::string hex_address(const void* p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

class handler : public plugin::state_callback_proxy {
public:
    handler() { __atomic_add_fetch(&g_live, 1, __ATOMIC_SEQ_CST); }
    ~handler() override { __atomic_sub_fetch(&g_live, 1, __ATOMIC_SEQ_CST); }

    vorqjson::element handle_callback_(const std::string& name,
                                       const vorqjson::element& args) override {
        vorqjson::element out;
        *out.get("plugin").make_string() = k_name;
        *out.get("name").make_string() = name;
        out.get("args") = args;
        if (name == k_name + ".ping") {
            *out.get("started_flag").make_string() = hex_address(&tovu::init::m_started);
            netbuf nb;
            nb.append("bytes of " + k_name);
            *out.get("buffer").make_netbuf() = nb;
            tovu::errlog(k_name.c_str()).fmt_verbose("ping from %1%", k_name);
        } else if (name == k_name + ".relay") {
            // Calls back into the host from inside a handler call.
            std::string target;
            vorqjson::c_get_value(args, "to", target);
            tovu::fut<vorqjson::element> f =
                get_state().state_callback_invoke(target, vorqjson::element(), false);
            out.get("relayed") = f.get();
            get_state().state_set("relay_seen." + k_name, true);
        } else if (name == k_name + ".fail") {
            throw std::runtime_error("not a framework error");
        }
        return out;
    }
};

class session_object : public plugin_abi::counted<plugin_abi::session_plugin_ifc> {
public:
    int32_t version() override { return 2; }
    void stop() override {}
    uint32_t init() override { return 0; }
    bool accept(uint32_t) override { return true; }
    plugin_abi::socket_sink* create_sink(plugin_abi::socket_trans*) override { return nullptr; }
    void start() override {}
};

plugin_abi::session_plugin_ifc* factory(plugin_abi::session_program_ifc*) {
    return new session_object();
}

const char* info_packet(int& length) {
    static const std::string bytes = [] {
        vorqjson::element e;
        *e.get("info").get("name").make_string() = k_name;
        *e.get("info").get("version").make_string() = "1.0.0";
        e.get("features").get("f_" + k_name).make_object();
        e.get("features").get("f_common").make_object();
        vorqjson::element& item = e.get("settings").get("mode");
        *item.get("type").make_string() = "text";
        *item.get("text").make_string() = "Mode of " + k_name;
        *item.get("default").make_string() = "auto";
        netbuf nb;
        e.push(nb);
        return nb.to_string();
    }();
    length = static_cast<int>(bytes.size());
    return bytes.data();
}

class named_callback : public plugin_abi::counted<plugin_abi::callback_ifc> {
public:
    int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf> data) override {
        netbuf nb;
        data.copy_to(nb);
        plugin::state root(plugin::get_root_state());
        root.state_set("callback_seen." + k_name, name.str() + ":" + nb.to_string());
        return 0;
    }
};

handler* g_handler = nullptr;
handler* g_group = nullptr;

}  // namespace

// Lives as long as the process, as the framework start-up asks.
tovu::init* g_framework = nullptr;

namespace {

}  // namespace

extern "C" __attribute__((visibility("default"))) int load_plugin_v4(plugin_abi::init_ifc* host) {
    try {
        plugin_abi::g_init_ifc = host;
        if (!g_framework)
            g_framework = new tovu::init(static_cast<tovu_api_t*>(host->runtime_api()));
        host->register_plugin(k_name.c_str(), factory, info_packet);
        host->register_counter((k_name + "_handlers").c_str(), &g_live);
        host->callback_manage(xapi_in<std::string>(std::string("test.event")),
                              new named_callback(), true);
        g_handler = new handler();
        tovu::refc_obj<handler> hold(g_handler);
        g_handler->state_init(host->root_state());
        g_handler->state_callback_add(k_name + ".ping");
        g_handler->state_callback_add(k_name + ".relay");
        g_handler->state_callback_add(k_name + ".fail");
        // One member of the group "all.group" from a node of its own.
        g_group = new handler();
        tovu::refc_obj<handler> hold_group(g_group);
        g_group->state_init(host->root_state()->sub(xapi_in<std::string>(k_name)));
        g_group->state_callback_add("group");
        g_group->state_callback_broadcast("group", "all");
        return 0;
    } catch (...) {
        return 1;
    }
}

// Drops every registration, so the live counter can fall to 0.
extern "C" __attribute__((visibility("default"))) void test_plugin_release() {
    for (handler* h : {g_handler, g_group})
        if (h)
            h->state_callback_clear();
    g_handler = g_group = nullptr;
}
