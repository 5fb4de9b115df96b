// The session mux against the local relay: its channels open by name, a
// download resumes over "PLUGINS", and the end of any one channel or of the
// connection reaches every channel once, in ascending channel order.
#include "tovu-rpt/net/rpt_srmux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using tovu::object;
using tovu::rptSRMux;
using velmora_test::eventually;
using velmora_test::scoped_env;

velmora_test::netbuf_start g_netbuf;

// Where every channel's events land, in arrival order.
using velmora_test::journal;

// Woken by each event the sinks here record.
// Never destroyed: a worker may still notify it while the process ends.
velmora_test::waiter& changes = *new velmora_test::waiter;

class channel_sink : public rptTransportSink {
public:
    channel_sink(journal& j, std::string name) : j(j), name(std::move(name)) {}
    void received(const netbuf& data) override { add(name + " received " + std::to_string(data.size())); }
    void broken() override { add(name + " broken"); }
    void add(const std::string& line) {
        j.add(line);
        changes.notify();
    }
    void queue_empty() override {}
    journal& j;
    std::string name;
};

class rpc_sink : public tovu::rpcWrapperSink {
public:
    explicit rpc_sink(journal& j) : j(j) {}
    void func(const netbuf&, object<reply>) override {}
    void broken() override {
        j.add("rpc broken");
        changes.notify();
    }
    void ping_reply() override {}
    journal& j;
};

class download_sink : public tovu::SRDownloaderSink {
public:
    void download_packet(const std::string&, const netbuf& piece) override {
        std::lock_guard<std::mutex> g(m);
        bytes += piece.to_string();
    }
    void download_error(const std::string& name, const std::string& text) override { end("error " + name + " " + text); }
    void download_cancelled(const std::string& name) override { end("cancelled " + name); }
    void download_complete(const std::string& name) override { end("complete " + name); }
    void end(const std::string& what) {
        {
            std::lock_guard<std::mutex> g(m);
            outcome.push_back(what);
        }
        changes.notify();
    }
    template <class T>
    T get(const T& field) {
        std::lock_guard<std::mutex> g(m);
        return field;
    }
    std::mutex m;
    std::string bytes;
    std::vector<std::string> outcome;
};

// The relay with a settings file of its own and a private configuration store.
struct session_fixture {
    explicit session_fixture(const std::string& downloads = "{}", std::vector<std::string> extra = {})
        : settings(write_settings(dir, downloads)), r(with_settings(settings, std::move(extra))) {}

    static std::vector<std::string> with_settings(const std::string& path, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--settings", path});
        return extra;
    }
    std::string admin(const std::string& command) { return r.admin(command); }

    static std::string write_settings(const velmora_test::temp_dir& d, const std::string& downloads) {
        const std::string path = d / "settings.json";
        velmora_test::write_file(path, "{\"users\": {}, \"server_list\": [\"server1.relay.local\"], \"downloads\": " +
                                           downloads + "}");
        return path;
    }

    // A connected session mux; the test ends it.
    object<rptSRMux> connect() {
        object<rptSRMux> s(new rptSRMux());
        std::string last;
        tovu::AutoTransport at({{"connect", r.address()}, {"force", "direct"}, {"noreadopt", "1"}}, last);
        EXPECT_TRUE(s->start_and_wait(30, pool.get_executor(), at, object<tovu::rpcWrapperSink>(new rpc_sink(j)),
                                      false, "relay.test", "127.0.0.1", "", ""));
        return s;
    }

    velmora_test::temp_dir dir{"srmux"};
    scoped_env home{"HOME", dir.path().c_str()};
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    scoped_env data{"XDG_DATA_HOME", (dir / "data").c_str()};
    std::string settings;
    at_test::relay r;
    // Declared before the pool: its workers may still be reporting.
    journal j;
    tovu::thread_pool pool{4, 1000};
};

object<rptTransportSink> recorder(journal& j, const std::string& name) {
    return object<rptTransportSink>(new channel_sink(j, name));
}

TEST(rpt_srmux_relay, channels_open_by_name_and_every_end_breaks_all_in_ascending_order) {
    session_fixture f;
    // Each way of ending: a channel's own disconnect, the relay cutting the
    // connection, and the session mux's disconnect.
    for (const char* how : {"channel", "relay", "mux"}) {
        SCOPED_TRACE(how);
        f.j.clear();
        object<rptSRMux> s = f.connect();
        // Opened out of name order, so that ascending numbers are not names.
        object<rptTransport> plugins = s->get_transport("PLUGINS", recorder(f.j, "PLUGINS"), false);
        object<rptTransport> l2 = s->get_session_transport(recorder(f.j, "VORQL2"));
        object<rptTransport> msg = s->get_msg_transport(recorder(f.j, "VORQMSG"));
        std::map<std::string, std::string> info = s->get_info();
        EXPECT_EQ(info.at("type"), "direct");
        EXPECT_TRUE(info.count("description"));
        ASSERT_TRUE(eventually([&] {
            const std::string log = f.r.log();
            return log.find("open VORQRPC as 2 (secure)") != std::string::npos &&
                   log.find("open PLUGINS as 3\n") != std::string::npos &&
                   log.find("open VORQL2 as 4\n") != std::string::npos &&
                   log.find("open VORQMSG as 5 (secure)") != std::string::npos;
        })) << f.r.log();

        if (std::string(how) == "channel")
            l2->disconnect();
        else if (std::string(how) == "relay")
            f.admin("kill-conns");
        else
            s->disconnect();
        ASSERT_TRUE(changes.wait([&] { return f.j.get().size() == 4; })) << ::testing::PrintToString(f.j.get());
        std::vector<std::string> lines = f.j.get();
        // The control calls hear of it through their executor, at any point.
        lines.erase(std::find(lines.begin(), lines.end(), "rpc broken"));
        EXPECT_EQ(lines, (std::vector<std::string>{"PLUGINS broken", "VORQL2 broken", "VORQMSG broken"}));

        // Everything that needs the multiplexer now fails; ending again is quiet.
        EXPECT_NE(velmora_test::error_of([&] { s->get_session_transport(recorder(f.j, "late")); }),
                  velmora_test::no_error);
        EXPECT_NE(velmora_test::error_of([&] { msg->send(netbuf::from_string("x")); }), velmora_test::no_error);
        s->disconnect();
        plugins->disconnect();
        EXPECT_EQ(f.j.get().size(), 4u);
    }
}

TEST(rpt_srmux_relay, download_resumes_over_plugins) {
    // Bigger than several of the relay's pieces, and a resume point inside one.
    std::string file(300000, '\0');
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    velmora_test::temp_dir files{"srmux-files"};
    velmora_test::write_file(files / "pkg.bin", file);
    session_fixture f("{\"ticket-1\": \"" + files / "pkg.bin" + "\"}");
    object<rptSRMux> s = f.connect();
    object<download_sink> got(new download_sink());
    object<tovu::SRDownloader> dl = s->create_downloader(object<tovu::SRDownloaderSink>(got.get()));

    const uint64_t skip = 70001;
    dl->download("ticket-1", file.size(), skip);
    dl->download("no-such", 10, 0);
    ASSERT_TRUE(changes.wait([&] { return got->get(got->outcome).size() == 2; }, 60000))
        << ::testing::PrintToString(got->get(got->outcome));
    std::vector<std::string> outcome = got->get(got->outcome);
    std::sort(outcome.begin(), outcome.end());
    EXPECT_EQ(outcome, (std::vector<std::string>{"complete ticket-1", "error no-such not found"}));
    const std::string bytes = got->get(got->bytes);
    EXPECT_EQ(bytes.size(), file.size() - skip);
    EXPECT_TRUE(bytes == file.substr(skip));
    s->disconnect();
    EXPECT_TRUE(changes.wait([&] { return f.j.get() == std::vector<std::string>{"rpc broken"}; }));
}

class owner_sink : public tovu::rptSRMuxSink {
public:
    void service_address(const std::string& address, const std::string& ports, int& here) override {
        std::lock_guard<std::mutex> g(m);
        heard.push_back(address + " " + ports + " " + std::to_string(here));
    }
    std::mutex m;
    std::vector<std::string> heard;
};

TEST(rpt_srmux_relay, service_address_reaches_the_owner_and_a_closed_channel_ends_all) {
    session_fixture f("{}", {"--service-address", "127.0.0.1:1,2", "--service-here", "1"});
    object<rptSRMux> s(new rptSRMux());
    owner_sink* owner = new owner_sink();
    s->sink = tovu::refc_obj<tovu::rptSRMuxSink>(owner);
    tovu::refc_obj<tovu::rptSRMuxSink> held = s->sink;
    std::string last;
    tovu::AutoTransport at({{"connect", f.r.address()}, {"force", "direct"}, {"noreadopt", "1"}}, last);
    ASSERT_TRUE(s->start_and_wait(30, f.pool.get_executor(), at, object<tovu::rpcWrapperSink>(new rpc_sink(f.j)),
                                  false, "relay.test", "127.0.0.1", "", ""));
    {
        std::lock_guard<std::mutex> g(owner->m);
        EXPECT_EQ(owner->heard, std::vector<std::string>{"127.0.0.1 1,2 1"});
    }
    // The owner is heard once: the session mux let go of it.
    EXPECT_FALSE(s->sink);

    object<rptTransport> msg = s->get_msg_transport(recorder(f.j, "VORQMSG"));
    f.admin("refuse-vorql2 1");
    object<rptTransport> l2 = s->get_session_transport(recorder(f.j, "VORQL2"));
    ASSERT_TRUE(changes.wait([&] { return f.j.get().size() == 3; })) << ::testing::PrintToString(f.j.get());
    std::vector<std::string> lines = f.j.get();
    lines.erase(std::find(lines.begin(), lines.end(), "rpc broken"));
    EXPECT_EQ(lines, (std::vector<std::string>{"VORQMSG broken", "VORQL2 broken"}));
}

TEST(rpt_srmux, disconnect_before_connecting_calls_no_sink) {
    journal j;
    object<rptSRMux> s(new rptSRMux());
    s->disconnect();
    std::map<std::string, std::string> info = s->get_info();
    EXPECT_EQ(info.at("type"), "");
    EXPECT_EQ(info.at("description"), "");
    EXPECT_TRUE(j.get().empty());
}

}  // namespace
