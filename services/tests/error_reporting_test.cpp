// Crash reports: a program armed by error_reporting_watch dies by SIGSEGV and
// its relaunched upload run leaves one ".gzt" on the relay that gunzip and
// Python turn back into the crash files, which then leave the folder, as do
// all but the newest two cores of the program; the arming's splitting, file and
// limits; "report_errors" "false"; and a server that goes silent.
#include "services/error_reporting.h"

#include <gtest/gtest.h>

#include <set>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"
#include "services/tests/web_support.h"

namespace {

velmora_test::netbuf_start g_netbuf;

using velmora_test::quote;

TEST(ErrorReporting, ExtraArgumentsSplitAtSpacesOutsideQuotes) {
    const struct {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"one 'two words' three", {"one", "two words", "three"}},
        {"a '' b", {"a", "", "b"}},
        {"\"x y\" z", {"x y", "z"}},
        {"a\"b c'd", {"ab", "cd"}},
        {"  spaced   out ", {"spaced", "out"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tovu::split_crash_arguments(c.text), c.args) << c.text;
}

TEST(ErrorReporting, ArmingWritesAPrivateReportFileAndRefusesOversizeLines) {
    velmora_test::temp_dir dir("arm");
    const std::string here = tovu::get_current_dir();
    tovu::change_current_dir(dir.path());
    tovu::error_reporting_watch("/bin/true", "--x 'y z'", "relay:1", "http_proxy_password=s", "", "app.v1/a\\b", "/tmp",
                                "dmp#crash");
    EXPECT_EQ(velmora_test::mode_of(dir / "error_rpt.dat"), 0600);
    std::string bytes = velmora_test::read_file(dir / "error_rpt.dat");
    std::map<std::string, std::string> data;
    tovu_packet<std::map<std::string, std::string>>::pop(bytes, data);
    EXPECT_EQ(data["info"], "app_v1_a_b");
    EXPECT_EQ(data["end"], "dmp#crash");
    EXPECT_EQ(data["connect"], "relay:1");
    EXPECT_EQ(data["pid"], std::to_string(getpid()));
    // A 2000-byte argument list does not fit beside its pointer table; a
    // path longer than its buffer neither.
    EXPECT_EQ(velmora_test::error_of([] {
                  tovu::error_reporting_watch("/bin/true", std::string(2000, 'a'), "", "", "", "i", ".", "crash");
              }),
              "buffer_overflow");
    EXPECT_EQ(velmora_test::error_of([] {
                  tovu::error_reporting_watch("/" + std::string(1100, 'p'), "", "", "", "", "i", ".", "crash");
              }),
              "buffer_overflow");
    tovu::error_reporting_clean();
    tovu::change_current_dir(here);
}

// The crash files a run left, as Python reads them back: "name size sha256".
std::string python_listing(const std::string& command) {
    int status = -1;
    const std::string out = velmora_test::run(command, &status);
    EXPECT_EQ(status, 0) << command << out;
    return out;
}

const char* const k_list_files =
    "import sys, hashlib, os\n"
    "d = sys.argv[1]; out = []\n"
    "for n in os.listdir(d):\n"
    "    if n.endswith('.crash') or n.endswith('.minicrash'):\n"
    "        c = open(os.path.join(d, n), 'rb').read()\n"
    "        out.append('%s %d %s' % (n, len(c), hashlib.sha256(c).hexdigest()))\n"
    "print('\\n'.join(sorted(out)))\n";

TEST(ErrorReporting, CrashedProgramsFilesReachTheRelayByteForByte) {
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    velmora_test::temp_dir dir("crash");
    velmora_test::write_file(dir / "settings.json", R"({"crash_dump_folder": "dumps"})");
    // Cores of three earlier crashes of the program that runs the upload:
    // the newest two stay. Other names are no cores of that program's.
    for (const char* old : {"velmora.1.core", "velmora.2.core", "velmora.3.core", "notes.core", "velmora.x.core"})
        velmora_test::write_file(dir / old, "old core");
    ASSERT_EQ(0, system(("touch -d '3 days ago' " + quote(dir / "velmora.1.core") + " " + quote(dir / "notes.core") +
                         " " + quote(dir / "velmora.x.core") + " && touch -d '2 days ago' " +
                         quote(dir / "velmora.2.core") + " && touch -d '1 day ago' " + quote(dir / "velmora.3.core"))
                            .c_str()));
    at_test::relay relay({"--settings", dir / "settings.json"});
    velmora_test::child victim({"/bin/sh", "-c",
                                "cd " + quote(dir / "") + " && exec " + quote(CRASH_VICTIM_PATH) + " " +
                                    quote(VELMORA_PATH) + " " + quote(relay.address())});
    EXPECT_TRUE(victim.heard("armed"));
    // The relaunched run inherits the output: its states come here.
    EXPECT_TRUE(victim.heard("state 5", 120000)) << velmora_test::read_file(std::string(VELMORA_BINARY_DIR) + "/services/trace.out");
    EXPECT_TRUE(victim.wait_end());
    const std::vector<std::string> states = victim.lines_of("state ");
    // State 2 twice: when the server's answer comes and when the run asks.
    EXPECT_EQ(states, (std::vector<std::string>{"state 0", "state 1", "state 2", "state 2", "state 3", "state 4",
                                                "state 5", "state 7"}));
    const std::set<std::string> dumps = velmora_test::folder_entries(dir / "dumps");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(*dumps.begin(), "victim_1_x.gzt");
    EXPECT_FALSE(velmora_test::exists(dir / "victim_1_x.gzt"));
    EXPECT_FALSE(velmora_test::exists(dir / "error_rpt.dat"));
    const std::string sent = python_listing("tail -c +4 " + quote(dir / "dumps/victim_1_x.gzt") +
                                            " | gunzip | python3 -c " + quote(web_test::k_parse_crash_archive));
    // What the server received is gone from beside the program.
    const std::vector<std::string> files = velmora_test::split_lines(sent);
    ASSERT_EQ(files.size(), 2u) << sent;
    for (const std::string& line : files)
        EXPECT_FALSE(velmora_test::exists(dir / line.substr(0, line.find(' ')))) << line;
    EXPECT_EQ(python_listing("python3 -c " + quote(k_list_files) + " " + quote(dir.path())), "\n");
    EXPECT_FALSE(velmora_test::exists(dir / "velmora.1.core"));
    for (const char* kept : {"velmora.2.core", "velmora.3.core", "notes.core", "velmora.x.core"})
        EXPECT_TRUE(velmora_test::exists(dir / kept)) << kept;
}

struct recorded_states {
    static bool set_state(tovu::error_reporting_cb* r, int32_t s) {
        recorded_states* self = reinterpret_cast<recorded_states*>(r);
        self->events.add("state", std::to_string(s));
        if (s == 1 && self->on_connected)
            self->on_connected();
        return true;
    }
    tovu::error_reporting_cb record{0, 1, &recorded_states::set_state, nullptr};
    velmora_test::event_recorder events;
    std::function<void()> on_connected;
};
recorded_states* g_states = nullptr;
tovu::error_reporting_cb* make_record() { return &g_states->record; }

struct upload_fixture {
    upload_fixture() {
        here = tovu::get_current_dir();
        tovu::change_current_dir(dir.path());
        velmora_test::write_file(dir / "app.1.crash", "crash report");
    }
    ~upload_fixture() { tovu::change_current_dir(here); }
    std::vector<std::string> arm(const std::string& server) {
        tovu::error_reporting_watch("/bin/true", "", server, "force=direct&http_proxy_password=hunter2", "", "app",
                                    dir.path(), "crash");
        tovu::error_reporting_clean();
        return {"velmora", "--upload-error-report", dir / "error_rpt.dat"};
    }
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    velmora_test::temp_dir dir{"upload"};
    std::string here;
    recorded_states states;
};

TEST(ErrorReporting, DisabledInConfigurationSendsNothing) {
    upload_fixture f;
    const std::vector<std::string> args = f.arm("127.0.0.1:1");
    xstd::set_config_string_ex(xstd::storage_user, "report_errors", "false");
    g_states = &f.states;
    bool threw_one = false;
    try {
        tovu::error_reporting_check(&make_record, args);
    } catch (int code) {
        threw_one = code == 1;
    }
    EXPECT_TRUE(threw_one);
    EXPECT_TRUE(velmora_test::exists(f.dir / "error_rpt.dat"));
    EXPECT_FALSE(velmora_test::exists(f.dir / "app.gzt"));
    EXPECT_EQ(f.states.events.size(), 0u);
    EXPECT_FALSE(tovu::error_reporting_check(&make_record, {"velmora", "--upload-error-report"}));
}

TEST(ErrorReporting, SilentServerFailsTheUpload) {
    upload_fixture f;
    at_test::relay relay;
    at_test::cutproxy proxy(relay.port);
    // Once connected the proxy stops passing bytes: the offer gets no answer.
    f.states.on_connected = [&] { proxy.tell("hold"); };
    g_states = &f.states;
    velmora_test::log_capture log;
    velmora_test::scoped_time_scale fast(40);
    EXPECT_TRUE(tovu::error_reporting_check(&make_record, f.arm(proxy.address())));
    const std::vector<velmora_test::event_recorder::entry> seen = f.states.events.get();
    std::vector<std::string> order;
    for (const auto& e : seen)
        order.push_back(e.value);
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "6", "5", "7"}));
    EXPECT_TRUE(log.has("error_reporting: exception"));
    EXPECT_TRUE(log.has("http_proxy_password=%2a%2a%2a")) << log.text();
    EXPECT_FALSE(log.has("hunter2"));
    // The compact file was never sent, so it stays.
    EXPECT_TRUE(velmora_test::exists(f.dir / "app.gzt"));
}

TEST(ErrorReporting, ServerRefusingEverythingLeavesTheCompactFile) {
    upload_fixture f;
    velmora_test::write_file(f.dir / "settings.json", R"({"crash_dump_refuse": true})");
    at_test::relay relay({"--settings", f.dir / "settings.json"});
    g_states = &f.states;
    velmora_test::log_capture log;
    EXPECT_TRUE(tovu::error_reporting_check(&make_record, f.arm(relay.address())));
    EXPECT_TRUE(log.has("server doesnt accept any info"));
    std::vector<std::string> order;
    for (const auto& e : f.states.events.get())
        order.push_back(e.value);
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "5", "7"}));
    EXPECT_TRUE(velmora_test::exists(f.dir / "app.gzt"));
    EXPECT_TRUE(velmora_test::exists(f.dir / "app.1.crash"));
}

}  // namespace
