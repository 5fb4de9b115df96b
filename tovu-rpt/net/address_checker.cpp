#include "tovu-rpt/net/address_checker.h"

#include <mutex>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/timer.h"

namespace tovu {

namespace {

const errlog g_log("address_checker");
const errlog g_connection_log("connection");

const std::string& value_of(const std::map<std::string, std::string>& m, const char* key) {
    static const std::string none;
    auto it = m.find(key);
    return it == m.end() ? none : it->second;
}

class address_checker_impl : public refc_obj_class {
public:
    explicit address_checker_impl(refc_obj<i_address_checker> c) : exe(scheduler_pool()), client(std::move(c)) {}

    ~address_checker_impl() override {
        finish(false);
        if (handle) {
            autotransport_disconnect(handle);
            autotransport_delete(handle);
        }
    }

    void start() {
        refc_obj<address_checker_impl> self(this);
        pcallm_(exe.get_executor(), self, &address_checker_impl::run);
    }

    void run() {
        try {
            run_();
        } catch (...) {
            g_log.caught("run");
        }
    }

    // Callbacks: they run under the framework lock, which the destructor's
    // disconnect also takes, so the checker outlives every one of them.
    static void received(void*, long long, void*) {}
    static void broken(void* user) { static_cast<address_checker_impl*>(user)->fail("broken"); }
    static void channel_closed(void* user, long long channel) {
        g_connection_log.fmt_verbose("channel %1% error: %2%", channel, "closed");
        static_cast<address_checker_impl*>(user)->fail("closed");
    }
    static void channel_error(void* user, long long channel, const char* text) {
        g_connection_log.fmt_verbose("channel %1% error: %2%", channel, text);
        static_cast<address_checker_impl*>(user)->fail(text);
    }

private:
    void run_() {
        std::map<std::string, std::string> params = client_()->get_params();
        handle = autotransport_new();
        if (!handle) return;
        address = value_of(params, "connect");
        if (address.empty()) {
            g_log.fmt_verbose("empty address was given");
            return;
        }
        std::string ports = value_of(params, "httpt_port");
        if (ports.empty()) ports = "7615,443,80";
        autotransport_set_ports(handle, ports.c_str());
        autotransport_set_target(handle, address.c_str());
        if (params.count("http")) autotransport_set_http(handle, 1);
        if (params.count("https")) autotransport_set_https(handle, 1);
        autotransport_set_capture_reproduce(handle, 1);
        const std::string& service = value_of(params, "service");
        if (!service.empty()) {
            autotransport_set_connection_service(handle, service.c_str());
            if (!value_of(params, "service_disable_rproxy").empty())
                autotransport_set_servicereconnect_disable_rproxy(handle, service.c_str());
            else
                autotransport_set_servicereconnect(handle, service.c_str());
        }
        const std::string& product = value_of(params, "product");
        if (!product.empty()) autotransport_set_product(handle, product.c_str());
        g_log.fmt_verbose("starting check");
        if (autotransport_connect(handle, -1, this, &received, &broken, nullptr, &channel_closed, &channel_error,
                                  nullptr)) {
            g_log.fmt_verbose("we have connection");
            finish(true);
            g_log.fmt_verbose("done");
            autotransport_disconnect(handle);
        } else {
            g_log.fmt_verbose("invalid address was provided");
        }
    }

    refc_obj<i_address_checker> client_() {
        std::lock_guard<std::mutex> g(client_mutex);
        return client;
    }

    // Whoever takes the client first reports; everyone after finds it gone.
    void finish(bool success) {
        refc_obj<i_address_checker> c;
        {
            std::lock_guard<std::mutex> g(client_mutex);
            std::swap(c, client);
        }
        if (!c) return;
        try {
            c->done(success ? handle : nullptr);
        } catch (...) {
            g_log.caught("done");
        }
    }

    void fail(const std::string& text) {
        finish(false);
        g_log.fmt_verbose("broken %1%", text);
        autotransport_disconnect(handle);
    }

    autotransport* handle = nullptr;
    queued_executor exe;
    std::string address;
    std::mutex client_mutex;
    refc_obj<i_address_checker> client;
};

}  // namespace

void start_address_checker(refc_obj<i_address_checker> client) {
    refc_obj<address_checker_impl> checker(new address_checker_impl(std::move(client)));
    checker->start();
}

}  // namespace tovu
