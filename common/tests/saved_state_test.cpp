// The saved connection file and its lock on real files, with python holding
// and probing the fcntl lock from another process: saving, clearing, the
// restore of a new run, bad files and the bounded wait for a held lock.
#include "common/saved_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovu-rpt/clocks.h"
#include "common/tests/common_fixture.h"
#include "tovu-rpt/encodings.h"
#include "tovu-rpt/files.h"
#include "common/plugin_session.h"
#include "common/tests/quiet_session.h"
#include "common/session.h"

namespace {

using strmap = std::map<std::string, std::string>;
using velmora_test::mode_of;
using velmora_test::read_file;
using velmora_test::write_file;

struct quiet_link : velmora::session_link {
    void send(int, const netbuf&) override {}
    void stop(long, bool) override {}
    void secret_get(strmap& s) const override { s = {{"secret_local", "L"}, {"secret_remote", "R"}}; }
    void secret_set(const strmap&) override {}
    void secret_reveal(bool) override {}
    bool protocol2() const override { return false; }
    int64_t last_activity() const override { return 0; }
    bool peer_connected() const override { return true; }
    void start(tovu::object<tovu::rptChannelFactory>, int, const netbuf&) override {}
    void reconnect() override {}
};

using plain_session = velmora_test::quiet_session;

// Holds the fcntl lock of a file from another process until it ends.
const char* const hold_lock_py =
    "import fcntl,os,sys\n"
    "f=open(sys.argv[1],'a')\n"
    "fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB)\n"
    "print(os.getpid(),flush=True)\n"
    "sys.stdin.read()\n";

// Whether another process could take the fcntl lock of path now.
bool lockable_elsewhere(const std::string& path) {
    int status = -1;
    velmora_test::run("python3 -c 'import fcntl,sys\nf=open(sys.argv[1],\"a\")\n"
                      "fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB)' " +
                          velmora_test::quote(path) + " 2>/dev/null",
                      &status);
    return status == 0;
}

class saved_state_test : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        std::filesystem::create_directories(dir / "run");
        tovu::init_object();
        tovu::init_util_fs();
        if (!velmora::session::started_up()) velmora::session::startup(nullptr);
        sessions = tovu::private_base_dir();
    }

    tovu::object<plain_session> make(bool linked, const std::string& sid = "\x01\xab sid") {
        tovu::object<plain_session> s(new plain_session);
        velmora::configuration_ptr c = velmora::configuration_simple("ss.st" + std::to_string(++counter) + "_d");
        s->init(c, {});
        if (!sid.empty()) c->set_map("session_params", {{"sid_string", sid}, {"key_string", "K"}});
        c->set_map("connect_params", {{"address", "127.0.0.1:1"}});
        c->set("app_on.connect.desktop", "restart=continue");
        if (linked) s->install(tovu::object<velmora::session_rpc>(), tovu::object<velmora::session_link>(new quiet_link));
        return s;
    }
    // A new run's session given these start arguments (after the program).
    tovu::object<plain_session> restoring(const std::vector<std::string>& args) {
        tovu::object<plain_session> s(new plain_session);
        velmora::configuration_ptr c = velmora::configuration_simple("ss.st" + std::to_string(++counter) + "_d");
        s->init(c, {});
        std::vector<std::string> all{"velmora"};
        all.insert(all.end(), args.begin(), args.end());
        c->set_vector("app_args", all);
        return s;
    }
    std::string saved_file() {
        tovu::object<plain_session> s = make(true);
        std::string path;
        EXPECT_TRUE(s->connect_file_save(sessions, path));
        s->connect_file_clear(false);
        return path;
    }

    velmora_test::scoped_env runtime{"XDG_RUNTIME_DIR", (dir / "run").c_str()};
    std::string sessions;
    static int counter;
};
int saved_state_test::counter = 0;

TEST_F(saved_state_test, save_is_private_from_creation_and_locked) {
    tovu::object<plain_session> s = make(true);
    std::string path, again;
    ASSERT_TRUE(s->connect_file_save(sessions, path));
    EXPECT_EQ(path, sessions + "/" + velmora_test::hex("\x01\xab sid") + ".dat");
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(mode_of(path + ".lock"), 0600);
    EXPECT_TRUE(s->connect_file_exists());
    EXPECT_FALSE(lockable_elsewhere(path + ".lock"));
    EXPECT_TRUE(logged("saved to " + path));

    const vorqjson::element saved = velmora::restore_file_read(path);
    EXPECT_EQ(saved.c_get_value_auto("reconnect_params.secret_local", nullptr, std::string()), "L");
    EXPECT_EQ(saved.c_get_value_auto("args", nullptr, std::string()), "--connect-restore \"" + path + "\"");
    EXPECT_EQ(saved.c_get_value_auto("app_on.connect.desktop", nullptr, std::string()), "restart=continue");

    // A second save answers the same path and writes nothing.
    unlink(path.c_str());
    ASSERT_TRUE(s->connect_file_save(sessions, again));
    EXPECT_EQ(again, path);
    EXPECT_FALSE(velmora_test::exists(path));
    EXPECT_TRUE(logged("state already exists"));
}

TEST_F(saved_state_test, the_program_interface_saves_and_clears_the_sessions_state) {
    tovu::object<plain_session> s = make(true);
    velmora::program_ptr program(
        new velmora::session_program_ifc_imp(s.get(), "ss.st_program"));
    std::string path;
    ASSERT_EQ(program.get()->connect_file_save(xapi_in<std::string>(sessions), xapi_out<std::string>(path)), 0);
    EXPECT_EQ(path, sessions + "/" + velmora_test::hex("\x01\xab sid") + ".dat");
    EXPECT_TRUE(velmora_test::exists(path));
    EXPECT_EQ(program.get()->connect_file_clear(), 0);
    EXPECT_FALSE(velmora_test::exists(path));
    EXPECT_FALSE(s->connect_file_exists());

    tovu::object<plain_session> unlinked = make(false);
    velmora::program_ptr other(
        new velmora::session_program_ifc_imp(unlinked.get(), "ss.st_program2"));
    std::string none;
    EXPECT_EQ(other.get()->connect_file_save(xapi_in<std::string>(sessions), xapi_out<std::string>(none)), 1);
    EXPECT_TRUE(none.empty());
}

TEST_F(saved_state_test, save_needs_a_channel_and_a_sid) {
    std::string path;
    EXPECT_FALSE(make(false)->connect_file_save(sessions, path));
    EXPECT_TRUE(logged("saving state when not connected!"));
    EXPECT_FALSE(make(true, "")->connect_file_save(sessions, path));
    EXPECT_TRUE(logged("saving state when no sid string!"));
    EXPECT_TRUE(velmora_test::folder_entries(sessions).empty());
    EXPECT_TRUE(path.empty());
}

TEST_F(saved_state_test, clear_releases_the_lock_and_deletes_on_request) {
    tovu::object<plain_session> s = make(true);
    std::string path;
    ASSERT_TRUE(s->connect_file_save(sessions, path));
    s->connect_file_clear(false);
    EXPECT_FALSE(s->connect_file_exists());
    EXPECT_TRUE(velmora_test::exists(path));
    EXPECT_TRUE(lockable_elsewhere(path + ".lock"));

    ASSERT_TRUE(s->connect_file_save(sessions, path));
    s->stop();  // the stop operations clear the saved state for good
    EXPECT_FALSE(velmora_test::exists(path));
    EXPECT_FALSE(s->connect_file_exists());
}

TEST_F(saved_state_test, a_new_run_resumes_from_the_file) {
    const std::string path = saved_file();
    tovu::object<plain_session> s = restoring({"--wait-for-console", "--connect-restore", path});
    // The console belongs to this user.
    std::filesystem::create_directories(dir / "root/dev");
    write_file(dir / "root/dev/console", "");
    std::string holder;
    ASSERT_TRUE(s->connect_check(&holder));
    const velmora::configuration_ptr c = s->config();
    EXPECT_EQ(c->get("session_params.__restore_connection__"), "true");
    EXPECT_EQ(c->get("session_params.key_string"), "K");
    EXPECT_EQ(c->get("connect_params.address"), "127.0.0.1:1");
    EXPECT_EQ(c->get("reconnect_params.secret_remote"), "R");
    EXPECT_EQ(velmora::configuration_simple("config")->get("app_on.connect.desktop"), "restart=continue");
    EXPECT_TRUE(s->connect_file_exists());
    EXPECT_FALSE(lockable_elsewhere(path + ".lock"));
    s->connect_file_clear(true);
    EXPECT_FALSE(velmora_test::exists(path));
}

TEST_F(saved_state_test, connect_arguments) {
    tovu::object<plain_session> s = restoring({"--connect-uid", "u", "--connect", "123456789", "--connect"});
    EXPECT_FALSE(s->connect_check(nullptr));  // no connection parameters
    EXPECT_EQ(s->config()->get("session_params.code"), "123456789");
    EXPECT_TRUE(logged("checking 6 arguments for connect"));
}

// Every bad file: a clear log line, no session, and the file deleted only
// when it is a saved session file in a sessions folder.
TEST_F(saved_state_test, bad_restore_files_start_nothing) {
    const std::string good = read_file(saved_file());
    auto element_bytes = [](const std::string& json) {
        vorqjson::element e;
        vorqjson::element::parse_json(e, json.data(), int(json.size()));
        netbuf b;
        e.push(b);
        return b.to_string();
    };
    struct bad_case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const std::vector<bad_case> cases = {
        // Cut where the saved paths (which differ from run to run) cannot
        // move the cut onto a value's end.
        {"truncated", good.substr(0, 10), "not a saved element"},
        {"empty", "", "is empty"},
        {"oversized", std::string(velmora::restore_file_limit + 1, 'x'), "is larger than"},
        {"prefixed", "junk" + good, "stray bytes"},
        {"not an object", element_bytes("[1,2]"), "not an object"},
        {"unknown member", element_bytes("{\"session_params\":{\"sid_string\":\"s\"},\"x\":1}"), "unknown member"},
        {"no sid", element_bytes("{\"session_params\":{\"code\":\"1\"}}"), "no sid"},
        {"number in params", element_bytes("{\"session_params\":{\"sid_string\":\"s\",\"n\":5}}"), "not an object of texts"},
        {"app_on text", element_bytes("{\"session_params\":{\"sid_string\":\"s\"},\"app_on\":\"x\"}"), "not an object"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = sessions + "/abcdef.dat";
        write_file(path, c.bytes);
        chmod(path.c_str(), 0600);
        take_log();
        EXPECT_FALSE(restoring({"--connect-restore", path})->connect_check(nullptr));
        EXPECT_TRUE(logged("invalid connect file " + path)) << c.reason;
        EXPECT_TRUE(logged(c.reason));
        EXPECT_TRUE(logged("deleting invalid connect file"));
        EXPECT_FALSE(velmora_test::exists(path));
    }
}

TEST_F(saved_state_test, only_saved_session_files_are_deleted) {
    const std::string outside = dir / "notes.txt";
    const std::string outside_dat = dir / "abcd.dat";
    const std::string odd_name = sessions + "/notes.dat";
    const std::string link = sessions + "/beef.dat";
    const std::string shared = sessions + "/cafe.dat";
    for (const std::string& p : {outside, outside_dat, odd_name, shared}) write_file(p, "garbage");
    chmod(shared.c_str(), 0666);
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    for (const std::string& p : {outside, outside_dat, odd_name, link}) {
        SCOPED_TRACE(p);
        take_log();
        EXPECT_FALSE(restoring({"--connect-restore", p})->connect_check(nullptr));
        EXPECT_TRUE(logged("not a saved session file"));
        EXPECT_FALSE(logged("deleting invalid connect file"));
    }
    EXPECT_EQ(read_file(outside), "garbage");
    EXPECT_EQ(read_file(outside_dat), "garbage");
    EXPECT_EQ(read_file(odd_name), "garbage");

    // A saved file others could have edited is not trusted (but it is ours).
    take_log();
    EXPECT_FALSE(restoring({"--connect-restore", shared})->connect_check(nullptr));
    EXPECT_TRUE(logged("is writable by other users"));
    EXPECT_FALSE(velmora_test::exists(shared));

    // The helper's folder for a moved file counts as a sessions folder.
    const std::filesystem::path helper = std::filesystem::path(dir / "root/Library/VorqRuntime/sessions/ab12");
    std::filesystem::create_directories(helper);
    write_file((helper / "ab12.dat").string(), "garbage");
    chmod((helper / "ab12.dat").c_str(), 0600);
    EXPECT_FALSE(restoring({"--connect-restore", (helper / "ab12.dat").string()})->connect_check(nullptr));
    EXPECT_FALSE(velmora_test::exists((helper / "ab12.dat").string()));
}

TEST_F(saved_state_test, the_wait_for_a_held_lock_is_bounded) {
    const std::string path = saved_file();
    velmora_test::child holder_process({"python3", "-c", hold_lock_py, path + ".lock"});
    const std::string pid = holder_process.hear();
    ASSERT_FALSE(pid.empty());
    tovu::set_time_scale_for_test(2000);
    std::string holder;
    const bool started = restoring({"--connect-restore", path})->connect_check(&holder);
    // Without a console of this user the lock is not even tried.
    const bool started_no_console =
        restoring({"--connect-restore", path, "--wait-for-console"})->connect_check(nullptr);
    tovu::set_time_scale_for_test(1);
    EXPECT_FALSE(started);
    EXPECT_FALSE(started_no_console);
    EXPECT_EQ(holder, pid);
    EXPECT_TRUE(logged("cannot lock session: " + pid));
    EXPECT_TRUE(logged("giving up on the session lock of " + path));
    EXPECT_TRUE(logged("failed to stat console"));
    EXPECT_TRUE(logged("not on console"));
    EXPECT_TRUE(velmora_test::exists(path));  // the holder's file is left alone
}

TEST(join_page_url, from_download_links) {
    struct row {
        const char* link;
        const char* host;
        const char* url;
    };
    const row rows[] = {
        {"https://dl.example/get?cmdline=--connect%20123%20--x", "www-*.example.com",
         "https://www.example.com/join/123"},
        {"https://dl.example:8443/get?cmdline=--connect%20123", "h", "https://h:8443/join/123"},
        {"http://dl.example/get?cmdline=--connect%20777", "h", "http://h/join/777"},
        {"http://dl.example:443/get?cmdline=--connect%20777", "h", "http://h:443/join/777"},
        {"https://dl.example/get?cmdline=", "h", ""},
        {"https://dl.example/get?cmdline=--x%20--connect", "h", ""},
        {"https://dl.example/get", "h", ""},
        {"", "h", ""},
        {"https://dl.example/get?cmdline=--connect%201", "", ""},
    };
    for (const row& r : rows) EXPECT_EQ(velmora::get_join_page_url(r.link, r.host), r.url) << r.link;
}

}  // namespace
