#include "common/connect_mux.h"

#include <ctime>

#include "tovu-rpt/log.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/vorqjson.h"

namespace velmora {

namespace {

using string_map = std::map<std::string, std::string>;

std::string entry(const string_map& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

long long now_seconds() { return static_cast<long long>(time(nullptr)); }

// One attempt's receiver of the server's calls: hands them to the session.
class rpc_forward : public tovu::rpcWrapperSink {
public:
    explicit rpc_forward(tovu::object<tovu::rpcWrapperSink> to) : to(std::move(to)) {}
    void func(const netbuf& call, tovu::object<reply> answer) override { to->func(call, std::move(answer)); }
    void broken() override { to->broken(); }
    void ping_reply() override { to->ping_reply(); }

private:
    tovu::object<tovu::rpcWrapperSink> to;
};

void collect_report(void* context, std::string text) { *static_cast<std::string*>(context) += text; }

}  // namespace

// The mux may keep its service-address sink after connect returns; the
// notice then only reaches the session's own sink.
class connect_mux::notice_sink : public tovu::rptSRMuxSink {
public:
    explicit notice_sink(connect_mux* owner) : owner(owner) {}
    void service_address(const std::string& address, const std::string& ports, int& here) override {
        std::lock_guard<std::mutex> g(m);
        if (owner) owner->service_address(address, ports, here);
    }
    void detach() {
        std::lock_guard<std::mutex> g(m);
        owner = nullptr;
    }

private:
    std::mutex m;
    connect_mux* owner;
};

connect_mux::~connect_mux() {
    if (m_notice_impl) m_notice_impl->detach();
}

void connect_mux::service_address(const std::string& address, const std::string& ports, int& here) {
    if (here == 1) update_original(address, ports);
    if (srmux_sink) srmux_sink->service_address(address, ports, here);
}

void connect_mux::append_history(const vorqjson::element& record) {
    vorqjson::element all;
    config->get_element("transport", all);
    all.make_array()->push_back(record);
    config->set_element("transport", all);
}

void connect_mux::connect() {
    const tovu::errlog log("Velmora");
    if (!m_notice) {
        m_notice_impl = new notice_sink(this);
        m_notice = tovu::refc_obj<tovu::rptSRMuxSink>(m_notice_impl);
    }
    for (;;) {
        string_map cp = config->get_map("connect_params");
        // Proxy accounts may sit in the parameters.
        log.fmt_verbose("in: %1%", redacted_params(cp));
        config->erase("connect_params.hint");
        config->erase("connect_params.clear_storage");
        const bool query_address = !entry(cp, "query_address").empty();
        {
            vorqjson::element record;
            auto* o = record.make_object();
            *(*o)["time"].make_number() = now_seconds();
            *(*o)["try"].make_number() = 1;
            append_history(record);
        }
        if (cp.count("clear_storage")) storage->clear();
        tovu::AutoTransport transports(cp, *storage);
        transports.set_report(&collect_report, &report);
        try {
            for (;;) {
                mux = tovu::object<tovu::rptSRMux>(new tovu::rptSRMux());
                if (query_address) mux->sink = m_notice;
                tovu::object<tovu::rpcWrapperSink> forward(new rpc_forward(rpc_sink));
                if (mux->start_and_wait(5, tovu::scheduler_pool(), transports, forward, allow_georeconnect,
                                        entry(cp, "original"), entry(cp, "connect"), entry(cp, "additional"),
                                        std::string()))
                    break;
            }
        } catch (const tovu::rptMux::servicereconnect& redirect) {
            log.fmt_verbose("doing servicereconnect ...");
            update_original(redirect.address, redirect.ports);
            allow_georeconnect = false;
            storage->clear();
            continue;
        } catch (const tovu::rptMux::georeconnect&) {
            log.fmt_verbose("doing georeconnect...");
            allow_georeconnect = false;
            storage->clear();
            continue;
        }
        break;
    }
    config->erase("connect_params.query_address");
    vorqjson::element done;
    done.set(mux->get_info());
    auto* o = done.make_object();
    *(*o)["time"].make_number() = now_seconds();
    *(*o)["done"].make_number() = 1;
    append_history(done);
    if (config->child_count("transport") > history_limit) {
        vorqjson::element all;
        config->get_element("transport", all);
        auto* a = all.make_array();
        a->erase(a->begin(), a->end() - history_limit);
        config->set_element("transport", all);
    }
}

void connect_mux::update_original(const std::string& original, const std::string& httpt_port) {
    const std::string old = config->get("connect_params.original");
    config->set("connect_params.connect", original);
    config->set("connect_params.original", original);
    if (!httpt_port.empty()) {
        config->set("connect_params.httpt_port", httpt_port);
        config->erase("connect_params.http");
        config->erase("connect_params.https");
    } else {
        const size_t colon = old.find(':');
        if (colon != std::string::npos) config->set("connect_params.connect", original + old.substr(colon));
    }
    config->erase("connect_params.additional");
    config->erase("connect_params.query_address");
}

}  // namespace velmora
