// The encoder proxy with the real streamer: vexa_stream started beside this
// program, the encoder serving a synthetic desktop or an X display, the
// sink at this end.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "plugins/desktop/driver/background.h"
#include "plugins/desktop/x11/desktop_pictures.h"
#include "plugins/desktop/vexa/encoder_settings.h"
#include "tovu-rpt/files.h"
#include "plugins/desktop/plugin/ipc2.h"
#include "tovu-rpt/timer.h"
#include "plugins/desktop/tests/proxy_support.h"
#include "platform/sysroot.h"
#include "plugins/desktop/tests/xvfb_support.h"

namespace {

using desktop_test::log_lines;
using desktop_test::proxy_run;
using desktop_test::streamer_dir;
using desktop_test::recording_sink;
using tovu::refc_obj;

const velmora_test::netbuf_start g_start;

vexa::encoder_settings settings() {
    vexa::encoder_settings s;
    s.control_keyboard = s.control_mouse = true;
    return s;
}

TEST(streamer, serves_the_stream_from_a_child_beside_the_library) {
    proxy_run run("synthetic:64x48");
    // Listening at once, in the private folder, for this user alone.
    EXPECT_EQ(0600, velmora_test::mode_of(run.socket));
    EXPECT_EQ(0700, velmora_test::mode_of(run.dir.path() + "/velmora"));
    run.enc->set_settings(settings());
    run.enc->start();
    run.enc->freeze();

    // The encoder's first bytes, through tag 10: the version line.
    ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->bytes.size() >= 12; }));
    EXPECT_EQ("RFB 003.009\n", run.sink->bytes.substr(0, 12));
    EXPECT_EQ(1, run.log.count("should enqueue message with tag 30"));
    EXPECT_EQ(1, run.log.count("should enqueue message with tag 5"));
    ASSERT_TRUE(run.log.wait_for("+encoder_proxy_server: start"));

    const pid_t child = run.streamer_pid();
    ASSERT_GT(child, 0);
    const std::string argv = streamer_dir() + "/vexa_stream" + '\0' + "-ipc" + '\0' + run.name + '\0';
    EXPECT_EQ(argv,
              velmora_test::read_file("/proc/" + std::to_string(child) + "/cmdline"));
    EXPECT_FALSE(velmora_test::exists(run.socket));

    run.enc->stop();
    ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->closes == 1; }));
    ASSERT_TRUE(run.log.wait_for("encoder_proxy_client: done"));
    // Killed and reaped: no zombie stays.
    EXPECT_FALSE(desktop_test::process_exists(child));
    EXPECT_EQ(1, run.sink->closes);
}

TEST(streamer, without_a_server_name_ends_with_its_code) {
    EXPECT_EQ(616, desktop::handle_proxy_process_int({"vexa_stream", "-ipc"}));
    EXPECT_EQ(616, desktop::handle_proxy_process_int({"vexa_stream"}));
    // A process status keeps the low 8 bits of 616.
    velmora_test::temp_dir dir;
    int status = -1;
    velmora_test::run("cd " + velmora_test::quote(dir.path()) + " && " +
                          velmora_test::quote(streamer_dir() + "/vexa_stream") + " -ipc",
                      &status);
    EXPECT_EQ(616 & 0xff, status);
}

TEST(streamer, dying_mid_stream_closes_the_sink_once) {
    proxy_run run("synthetic:64x48");
    run.enc->set_settings(settings());
    run.enc->start();
    ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->bytes.size() >= 12; }));
    const pid_t child = run.streamer_pid();
    ASSERT_GT(child, 0);
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->closes == 1; }));
    ASSERT_TRUE(run.log.wait_for("encoder_proxy_client: done"));
    EXPECT_EQ(1, run.log.count("broken: broken pipe"));
    // Later calls go nowhere and do not block.
    run.enc->received(netbuf::from_string("RFB 003.009\n"));
    run.enc->stop();
    EXPECT_EQ(1, run.sink->closes);
    EXPECT_FALSE(desktop_test::process_exists(child));
}

TEST(streamer, serves_an_x_display) {
    desktop_test::xvfb x("320x200x24");
    ASSERT_TRUE(x.up());
    proxy_run run(("x11:" + x.display()).c_str());
    run.enc->set_settings(settings());
    run.enc->start();
    ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->bytes.size() >= 12; }));
    EXPECT_EQ("RFB 003.009\n", run.sink->bytes.substr(0, 12));
    EXPECT_TRUE(run.log.wait_for("+encoder_proxy_server: start"));
    run.enc->stop();
    ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->closes == 1; }));
}

// The screen saver's time-out as xset shows it, and its power saving line.
std::string saver_timeout(const desktop_test::xvfb& x) {
    return x.output("xset q | sed -n 's/^ *timeout: *\\([0-9]*\\).*/\\1/p'");
}
bool power_saving_off(const desktop_test::xvfb& x) {
    const std::string q = x.output("xset q");
    // Xvfb has no DPMS extension; where there is one it must be off.
    return q.find("DPMS is Disabled") != std::string::npos ||
           q.find("Server does not have the DPMS Extension") != std::string::npos;
}

TEST(streamer, keeps_the_display_awake_while_it_streams_however_it_ends) {
    desktop_test::xvfb x("320x200x24");
    ASSERT_TRUE(x.up());
    ASSERT_EQ(0, x.run("xset s 300 60"));
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "streamer killed" : "stream stopped");
        proxy_run run(("x11:" + x.display()).c_str());
        run.enc->set_settings(settings());
        run.enc->start();
        ASSERT_TRUE(run.log.wait_for("+display_awake: screen saver and power saving off"));
        EXPECT_EQ("0\n", saver_timeout(x));
        EXPECT_TRUE(power_saving_off(x));
        if (killed) {
            const pid_t child = run.streamer_pid();
            ASSERT_GT(child, 0);
            ASSERT_EQ(0, ::kill(child, SIGKILL));
        } else {
            run.enc->stop();
        }
        ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->closes == 1; }));
        ASSERT_TRUE(run.log.wait_for("encoder_proxy_client: done"));
        EXPECT_EQ("300\n", saver_timeout(x));
    }
}

TEST(streamer, shows_the_grey_background_on_every_screen_while_it_streams) {
    desktop_test::xvfb x("640x200x24");
    ASSERT_TRUE(x.up());
    ASSERT_EQ(0, x.run("xrandr --setmonitor L 320/84x200/53+0+0 screen >/dev/null && "
                       "xrandr --setmonitor R 320/84x200/53+320+0 none"));
    velmora_test::temp_dir root, home;
    velmora_test::scoped_env sysroot("VELMORA_SYSROOT", root.path().c_str());
    velmora_test::scoped_env home_env("HOME", home.path().c_str());
    velmora_test::scoped_env display("DISPLAY", x.display().c_str());
    const std::string grey = platform::system_path(desktop::grey_picture);
    ASSERT_EQ(0, system(("mkdir -p " + velmora_test::quote(tovu::dirname(grey))).c_str()));
    const std::vector<std::string> own = {root.path() + "/left.png", root.path() + "/right.png"};
    for (const std::string& p : {grey, own[0], own[1]})
        velmora_test::write_file(p, "png");

    proxy_run run(("x11:" + x.display()).c_str());
    auto pictures = [] {
        std::unique_ptr<platform::desktop_pictures> p = platform::make_desktop_pictures();
        std::vector<std::string> out;
        for (size_t i = 0; i < p->screen_count(); ++i)
            out.push_back(p->picture(i));
        return out;
    };
    for (size_t i = 0; i < own.size(); ++i) {
        std::string error;
        ASSERT_TRUE(platform::make_desktop_pictures()->set_picture(i, own[i], error)) << error;
    }
    ASSERT_EQ(own, pictures());
    vexa::encoder_settings s = settings();
    s.disable_background = true;
    run.enc->set_settings(s);
    run.enc->start();
    ASSERT_TRUE(run.log.wait_for("+mac_optimize: removing background"));
    ASSERT_TRUE(run.log.wait_for("+encoder_proxy_server: start"));
    ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->bytes.size() >= 12; }));
    EXPECT_EQ(std::vector<std::string>(2, grey), pictures());
    EXPECT_EQ(std::string("\x01\x01", 2), velmora_test::read_file(desktop::marker_path()));

    run.enc->stop();
    ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->closes == 1; }));
    ASSERT_TRUE(run.log.wait_for("encoder_proxy_client: done"));
    EXPECT_EQ(own, pictures());
    EXPECT_EQ(std::string(1, '\0'), velmora_test::read_file(desktop::marker_path()));
}

TEST(streamer, socket_is_out_of_reach_of_other_users) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    proxy_run run("synthetic:64x48");
    run.enc->set_settings(settings());
    run.enc->start();
    const std::string probe = "import socket,sys\ns=socket.socket(socket.AF_UNIX)\n"
                              "try:\n  s.connect(sys.argv[1]); print('connected')\n"
                              "except OSError as e: print(e.errno)\n";
    const std::string out = velmora_test::run("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c " +
                                              velmora_test::quote(probe) + " " + velmora_test::quote(run.socket));
    EXPECT_EQ("13\n", out);  // EACCES
    run.enc->stop();
    ASSERT_TRUE(run.sink->wait_until([&] { return run.sink->closes == 1; }));
}

// The streamer's side in this process: its main thread runs the event loop
// and serves main-queue tasks until the link ends.
class link_end : public tovu::ipc2::receiver, public desktop_test::waitable {
public:
    void connected(const refc_obj<tovu::ipc2::transport>& t) override { change([&] { link = t; }); }
    void received(const netbuf&) override { change([&] { ++messages; }); }
    void broken() override {}
    tovu::executor get_executor() override { return tovu::scheduler_pool(); }
    refc_obj<tovu::ipc2::transport> link;
    int messages = 0;
};

TEST(streamer, main_thread_serves_the_main_queue_until_the_link_ends) {
    velmora_test::temp_dir dir;
    velmora_test::scoped_env xdg("XDG_RUNTIME_DIR", dir.path().c_str());
    velmora_test::scoped_env desk("VELMORA_STREAM_DESKTOP", "synthetic:32x32");
    refc_obj<link_end> plugin(new link_end);
    tovu::ipc2::server_handle server = tovu::ipc2::listen(plugin, "main_queue_test", true);
    const std::thread::id main_id = std::this_thread::get_id();
    std::thread::id ran_on;
    desktop_test::waitable* plugin_wait = plugin.get();
    std::thread other([&] {
        // The first heartbeat comes once the loop is there.
        ASSERT_TRUE(plugin_wait->wait_until([&] { return plugin->messages > 0; }));
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        struct task {
            std::function<void()> f;
            void run() { f(); }
        };
        desktop::main_queue().execute(tovu::runnable_f<task>::make(new task{[&] {
            std::lock_guard<std::mutex> l(m);
            ran_on = std::this_thread::get_id();
            done = true;
            cv.notify_all();
        }}));
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return done; }));
        plugin->link->close();
    });
    EXPECT_EQ(0, desktop::handle_proxy_process_int({"vexa_stream", "-ipc", "main_queue_test"}));
    other.join();
    EXPECT_EQ(main_id, ran_on);
    EXPECT_TRUE(desktop::main_queue().is_null());
}

}  // namespace
