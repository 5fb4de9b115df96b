/*
 * Runs configuration start-up against a private home and system root: platform facts, an ini file,
 * command-line arguments, a branch file and the stored grids. Each source is written to a
 * temporary file, passed as an argument list or put in the grid store, then fed to one reader and
 * checked by path in the tree. Order matters, because read_cmdline stores the argument list and
 * check_cmdline later turns it into options, and a value already present usually beats a later
 * one. Smaller tables cover the port, name and argument helpers. The last test runs the built tool
 * as a separate process and lets python3 check its JSON.
 */
#include "common/config_init.h"

#include <gtest/gtest.h>

#include "common/tests/common_fixture.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/net/tovu-util-sock.h"

namespace {

using velmora::configuration_init;
using velmora::configuration_ptr;
using velmora::configuration_simple;
using velmora_test::write_file;

// The base class sets HOME and the system root while it is constructed, so both are in place
// before view and start exist. Storage initialisation and log capture come later, in SetUp, so
// lines logged by the constructor of start are not captured.
class ConfigInit : public velmora_test::session_fixture {
protected:
    // A fresh branch per test stands in for "config".
    configuration_ptr view = configuration_simple(
        "ci_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Declared after view because members are initialised in declaration order and this one takes
    // view. Its constructor alone fills platform_info, which the first test reads without calling
    // a reader.
    configuration_init start{view};
};

TEST_F(ConfigInit, PlatformInfoIsFilledOnce) {
    EXPECT_EQ(view->get("platform_info.platform"), "mac");
    EXPECT_EQ(view->get("platform_info.product"), "Velmora");
    EXPECT_EQ(view->get("platform_info.version"), "4.3.0");
    EXPECT_EQ(view->get("platform_info.agent"), "Velmora-Client/4.3.0 (Mac; x64)");
    EXPECT_EQ(view->get("platform_info.plugin_interface"), "121-125");
    // The machine's own interface list, as the session reports it elsewhere.
    EXPECT_EQ(view->get("platform_info.mac_address"), join_tokens(",", tovu::get_nifs_hw()));
    // The changed version acts as a marker: if the second constructor filled the branch again, it
    // would read 4.3.0.
    view->set("platform_info.version", "changed");
    configuration_init again(view);
    EXPECT_EQ(view->get("platform_info.version"), "changed");
}

// A file that lacks the [Velmora] section is reported in the log and still leaves an empty object
// at config.
TEST_F(ConfigInit, FileWithoutSectionWritesAnEmptyConfig) {
    write_file(dir / "configuration.ini", "[Other]\ngrid_conf=x\n");
    start.read_conf(dir / "configuration.ini");
    EXPECT_TRUE(logged("not using configuration from file"));
    // child_count gives 0 for a missing path as well as for an empty object, so the element itself
    // is fetched to show that config was really written.
    vorqjson::element e;
    ASSERT_TRUE(view->get_element("config", e));
    ASSERT_NE(e.c_object(), nullptr);
    EXPECT_TRUE(e.c_object()->empty());
    // A file that does not exist must leave config empty too.
    start.read_conf(dir / "missing.ini");
    EXPECT_EQ(view->child_count("config"), 0u);
}

// The input starts with a UTF-8 byte order mark and uses CRLF line ends. Neither may hide the
// section name or end up in a value.
TEST_F(ConfigInit, SectionStoresANewGridWithItsPorts) {
    write_file(dir / "configuration.ini",
               "\xEF\xBB\xBF[Velmora]\r\ngrid_conf=Main  Grid!\r\ngrid_id=g1\r\nconnect=relay.test\r\n"
               "tcp_ports=443\r\nhttp=1\r\nlanguage=de\r\ncustomization=c1\r\n");
    // Set before the read, so the file's customization=c1 must not replace it.
    view->set("options.customization", "kept");
    start.read_conf(dir / "configuration.ini");
    // The name is normalised before use: the double space shrinks to one and the exclamation mark
    // goes, so "Main  Grid!" becomes "Main Grid".
    EXPECT_EQ(view->get("config.grid_conf"), "Main Grid");
    EXPECT_EQ(view->get("platform_info.language"), "de");
    EXPECT_EQ(view->get("options.customization"), "kept");
    // In a tree path the space of the grid name is written as "+", while the grid store below
    // takes the plain name.
    EXPECT_EQ(view->get("grids.Main+Grid.grid_id"), "g1");
    const int user = xstd::storage_user;
    EXPECT_EQ(velmora::grid_store::get(user, "Main Grid", "grid_id"), "g1");
    // The file's connect and tcp_ports keys are stored as the address and ports under the Velmora
    // prefix.
    EXPECT_EQ(velmora::grid_store::get(user, "Main Grid", "Velmora::address"), "relay.test");
    EXPECT_EQ(velmora::grid_store::get(user, "Main Grid", "Velmora::ports"), "443");

    // A stored grid keeps its settings.
    write_file(dir / "configuration.ini",
               "[Velmora]\ngrid_conf=Main Grid\ngrid_id=g2\nconnect=other\n");
    // The second file names the same grid with another id and address. Since the grid is already
    // stored, g1 and relay.test must survive.
    start.read_conf(dir / "configuration.ini");
    EXPECT_EQ(velmora::grid_store::get(user, "Main Grid", "grid_id"), "g1");
    EXPECT_EQ(velmora::grid_store::get(user, "Main Grid", "Velmora::address"), "relay.test");
}

// Rows marked true go through unpolish, which moves 80 and 443 behind the other ports:
// "443,7615,80" with both flags gives "7615,80,443", and no ports at all gives 7615. The other
// rows go through polish, which keeps a given port list, fills a blank one with "7615,443,80", and
// derives http from port 80 and https from port 443.
TEST_F(ConfigInit, ConnectOptionPortsTable) {
    struct row {
        std::map<std::string, std::string> in;
        bool unpolish;
        std::string ports, http, https;
    } rows[] = {
        {{{"httpt_port", "80"}, {"http", "1"}}, true, ",80", "1", ""},
        {{{"httpt_port", "443,7615,80"}, {"http", "1"}, {"https", "1"}}, true, "7615,80,443", "1",
         "1"},
        {{}, true, "7615", "", ""},
        {{{"httpt_port", " \t"}}, false, "7615,443,80", "1", "1"},
        {{{"httpt_port", "7615;443"}, {"http", "1"}}, false, "7615;443", "", "1"},
        {{{"httpt_port", "8080 80"}}, false, "8080 80", "1", ""},
    };
    for (const row& r : rows) {
        // Both functions change the map in place, so they work on a copy of the row.
        auto options = r.in;
        options["connect"] = "h";
        if (r.unpolish)
            configuration_init::unpolish_connect_options_ports(options);
        else
            configuration_init::polish_connect_options(options);
        EXPECT_EQ(options["httpt_port"], r.ports);
        // Only polish rows compare the flags and original. In "7615;443" the http flag given as
        // input must vanish, because 80 is not in the list.
        if (!r.unpolish) {
            // An absent flag is compared as an empty string, so the table does not tell a removed
            // flag from an empty one.
            EXPECT_EQ(options.count("http") ? options["http"] : "", r.http) << r.ports;
            EXPECT_EQ(options.count("https") ? options["https"] : "", r.https) << r.ports;
            EXPECT_EQ(options["original"], "h");
        }
    }
}

TEST_F(ConfigInit, CommandLineTable) {
    write_file(dir / "f1", "--auto-close \"--session-message\" \"two words\"\n");
    // The --cmd pair is replaced in place by the words of f1, so its arguments land between
    // "first" and --on-load. Quotes in the file group words, which keeps "two words" one argument.
    start.read_cmdline(std::vector<std::string>{"first", "--cmd", dir / "f1", "--on-load",
                                                "main?disable_dashboard=1&foo=2", "--on-bogus",
                                                "x", "--on-connect", "desktop?restart=continue",
                                                "--open-at-end", "a b&c", "--on-close"},
                       false);
    EXPECT_EQ(view->get_vector("app_args"),
              (std::vector<std::string>{"first", "--auto-close", "--session-message", "two words",
                                        "--on-load", "main?disable_dashboard=1&foo=2",
                                        "--on-bogus", "x", "--on-connect",
                                        "desktop?restart=continue", "--open-at-end", "a b&c",
                                        "--on-close"}));
    // disable_dashboard is moved from main to the customization target, while foo stays with main.
    // Both targets are then marked in app_run.
    EXPECT_EQ(view->get("app_on.load.customization.disable_dashboard"), "1");
    EXPECT_EQ(view->get("app_on.load.main.foo"), "2");
    EXPECT_EQ(view->get("app_on.load.main.disable_dashboard"), "");
    EXPECT_EQ(view->get("app_run.customization"), "true");
    EXPECT_EQ(view->get("app_run.main"), "true");
    EXPECT_EQ(view->get("app_on.connect.desktop.restart"), "continue");
    EXPECT_EQ(view->get("app_run.desktop"), "true");
    // The value of --open-at-end is kept whole, so its "&" does not split it into parameters.
    EXPECT_EQ(view->get("app_on.disconnect.main.open_url"), "a b&c");
    // An unknown event stays in app_args but creates no branch, and neither does --on-close, which
    // is last and has no value.
    EXPECT_EQ(view->child_count("app_on.bogus"), 0u);
    EXPECT_EQ(view->child_count("app_on.close"), 0u);

    // Plain options reach the tree only here, from the arguments read_cmdline stored. A null list
    // means the caller wants no copy of them.
    start.check_cmdline(nullptr);
    EXPECT_EQ(view->get("options.auto_close"), "true");
    EXPECT_EQ(view->get("options.session-message"), "two words");
}

TEST_F(ConfigInit, CmdFilesDoNotFollowTheirOwnCmd) {
    // The / operator binds tighter than +, so the path is joined first and then placed in the
    // text.
    write_file(dir / "f1", "--cmd " + dir / "f2" + " --username u1");
    write_file(dir / "f2", "--username never");
    start.read_cmdline(std::vector<std::string>{"--cmd", dir / "f1"}, false);
    // The nested --cmd disappears together with its path, and the words around it are kept.
    EXPECT_EQ(view->get_vector("app_args"), (std::vector<std::string>{"--username", "u1"}));
    // An unreadable argument file is empty.
    EXPECT_FALSE(start.read_cmdline_file(dir / "none", false, nullptr));
}

TEST_F(ConfigInit, CheckCmdlineOptionTableKeepsPasswordsOutOfTheLog) {
    start.read_cmdline(
        std::vector<std::string>{"--output-file", "/tmp/code", "--proxy-address", "p:1",
                                 "--proxy-address-hint", "hint", "--httpt-port", "443",
                                 "--conn-options", "lb=s1&http_proxy_password=pw9", "--force-transport",
                                 "tcp", "--username", "bob", "--password", "hunter2",
                                 "--web-login", "tok77", "--proxy-notification", "pn",
                                 "--session-message"},
        false);
    std::vector<std::string> list;
    start.check_cmdline(&list);
    // Ten options with a value make 20 arguments, and the lone --session-message is the 21st.
    EXPECT_EQ(list.size(), 21u);
    EXPECT_EQ(view->get("options.code-output-file"), "/tmp/code");
    // Connection settings gather under app_on.load.connect. The proxy address is written twice, as
    // connect and as original.
    EXPECT_EQ(view->get("app_on.load.connect.connect"), "p:1");
    EXPECT_EQ(view->get("app_on.load.connect.original"), "p:1");
    EXPECT_EQ(view->get("app_on.load.connect.hint"), "hint");
    EXPECT_EQ(view->get("app_on.load.connect.httpt_port"), "443");
    // The text of --conn-options is split like a query string, so lb becomes a member of its own.
    EXPECT_EQ(view->get("app_on.load.connect.lb"), "s1");
    EXPECT_EQ(view->get("app_on.load.connect.force"), "tcp");
    EXPECT_EQ(view->get("auth.username"), "bob");
    EXPECT_EQ(view->get("auth.password"), "hunter2");
    EXPECT_EQ(view->get("auth.weblogin"), "tok77");
    EXPECT_EQ(view->get("options.proxy-notification"), "pn");
    // As the last argument it has no value to take, so the option reads as empty.
    EXPECT_EQ(view->get("options.session-message"), "");
    bool saw_checking = false;
    // take_log empties the capture, so a single pass checks both the secrets and the expected
    // line. The capture also covers what read_cmdline logged.
    for (const std::string& line : take_log()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("tok77"), std::string::npos) << line;
        EXPECT_EQ(line.find("pw9"), std::string::npos) << line;
        saw_checking = saw_checking || line.find("checking 21 cmdline arguments") != std::string::npos;
    }
    // Without this, an empty log would pass the secrecy checks above.
    EXPECT_TRUE(saw_checking);
}

// brand occurs twice and the first value, acme, stays. It is also copied to platform_info, and "+"
// in a value decodes to a space.
TEST_F(ConfigInit, BranchFileFirstKeyWins) {
    write_file(dir / "branch.txt", "brand=acme&x=1&brand=other&sp=a+b");
    start.read_branch(dir / "branch.txt");
    EXPECT_EQ(view->get("branch.brand"), "acme");
    EXPECT_EQ(view->get("platform_info.brand"), "acme");
    EXPECT_EQ(view->get("branch.sp"), "a b");
    // Passes when a missing file is ignored without an exception.
    start.read_branch(dir / "nothing.txt");
}

TEST_F(ConfigInit, GridsFromBothLocationsUserFirst) {
    using velmora::grid_store::set;
    const int user = xstd::storage_user, system = xstd::storage_system;
    set(user, "G1", "grid_id", "id1");
    set(user, "G1", "Vorq Ostrevo::address", "u.example");
    set(system, "G1", "grid_id", "id1s");
    set(system, "G1", "Velmora::address", "s.example");
    set(system, "G2", "grid_id", "id2");
    set(system, "G2", "API::address", "api.example");
    set(system, "G3", "grid_id", "id3");  // no address: skipped
    // G1 exists in both locations and the user's id1 wins over id1s. G2 comes from the system
    // store alone.
    start.grid_read();
    EXPECT_EQ(view->get("grids.G1.grid_id"), "id1");
    EXPECT_EQ(view->get("grids.G2.grid_conf"), "G2");
    EXPECT_EQ(view->child_count("grids.G3"), 0u);

    // While G2 has no ports, its address matches with whatever port is asked for, here 999. Once
    // 443 is stored, 999 fails, while 443 and an empty port still match.
    EXPECT_EQ(configuration_init::grid_conf_from_address("api.example", "999"), "G2");
    set(system, "G2", "API::ports", "443");
    EXPECT_EQ(configuration_init::grid_conf_from_address("api.example", "999"), "");
    EXPECT_EQ(configuration_init::grid_conf_from_address("api.example", "443"), "G2");
    EXPECT_EQ(configuration_init::grid_conf_from_address("api.example", ""), "G2");
}

TEST_F(ConfigInit, GridConnectParams) {
    using velmora::grid_store::set;
    velmora::connect_options out;
    // An unknown grid returns false, unlike a grid without an address, which throws at the end of
    // this test.
    EXPECT_FALSE(configuration_init::grid_connect_params("nowhere", "Velmora", out));
    const int user = xstd::storage_user;
    set(user, "G", "grid_id", "1");
    set(user, "G", "API::address", "api.host");
    set(user, "G", "Velmora::ports", "80");
    ASSERT_TRUE(configuration_init::grid_connect_params("G", "Velmora", out));
    // The folder holding the grids is not a grid itself.
    EXPECT_FALSE(configuration_init::grid_connect_params("", "Velmora", out));
    // No Velmora address is stored yet, so the API address is used and query_address records the
    // name that was asked for. The ports still come from the Velmora prefix, and port 80 sets
    // http.
    EXPECT_EQ(out["connect"], "api.host");
    EXPECT_EQ(out["httpt_port"], "80");
    EXPECT_EQ(out["http"], "1");
    EXPECT_EQ(out["query_address"], "Velmora");
    set(user, "G", "Velmora::address", "v.host");
    // Cleared so that the count of query_address below reflects the second call alone.
    out.clear();
    ASSERT_TRUE(configuration_init::grid_connect_params("G", "Velmora", out));
    EXPECT_EQ(out["connect"], "v.host");
    EXPECT_EQ(out.count("query_address"), 0u);

    set(user, "E", "grid_id", "2");
    // Grid E has an id but no address, and the error text must name the function that failed.
    const std::string error = velmora_test::error_of([] {
        velmora::connect_options o;
        configuration_init::grid_connect_params("E", "Velmora", o);
    });
    EXPECT_NE(error.find("grid_connect_params"), std::string::npos) << error;
}

TEST(GridNames, FixRegConf) {
    // Runs of spaces shrink to one, outer spaces and dots go, and "..a .b.." also loses the space
    // before its inner dot. A name with nothing left becomes "tmp", so the result is not empty.
    const std::pair<const char*, const char*> rows[] = {
        {"My  Grid!", "My Grid"}, {"..a .b..", "a.b"}, {"", "tmp"}, {"/\\", "tmp"},
        {"x-y.z", "x-y.z"},       {" a   b ", "a b"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(velmora::fix_reg_conf(r.first), r.second) << r.first;
}

TEST(GetArgValue, Table) {
    const std::vector<std::string> args{"--a", "v", "--b"};
    size_t i = 0;
    // When a value is wanted, the index moves from the option to its value, so the caller reads
    // args[i] next.
    EXPECT_TRUE(velmora::get_arg_value(args, "--a", i, true));
    EXPECT_EQ(i, 1u);
    i = 2;
    // --b is the last argument, so asking for its value fails, while asking for the bare option
    // succeeds.
    EXPECT_FALSE(velmora::get_arg_value(args, "--b", i, true));
    EXPECT_TRUE(velmora::get_arg_value(args, "--b", i, false));
    i = 0;
    // Only the argument at i is compared; the function does not search ahead to --b at index 2.
    EXPECT_FALSE(velmora::get_arg_value(args, "--b", i, false));
}

// The whole start-up through the command-line tool, checked by python3.
TEST_F(ConfigInit, ToolPrintsTheTreeAsJson) {
    std::filesystem::create_directories(dir / "static");
    write_file(dir / "configuration.ini",
               "[Velmora]\ngrid_conf=G\ngrid_id=7\nconnect=relay.test\n");
    // The command below names neither this file nor the two under static. The assertions on
    // proxy-notification, join and brand show that the tool finds them by itself.
    write_file(dir / "cmdline.txt", "--proxy-notification fromfile");
    write_file(dir / "static/custom_cmdline_desk.txt", "--on-join main?x=1");
    write_file(dir / "static/branch.txt", "brand=b1");
    write_file(dir / "f1", "--username u");
    // Adjacent literals are joined at compile time, so the build must define the macro as a quoted
    // string.
    const std::string tool = VELMORA_BINARY_DIR "/common/vconfig";
    const std::string cmd = "HOME=" + velmora_test::quote(dir.path()) +
                            " " + tool + " --instant --conf " + dir / "configuration.ini" +
                            " --static " + dir / "static" +
                            " -- --cmd " + dir / "f1" +
                            " --on-load 'main?disable_dashboard=1&foo=2' --open-at-end 'a b'"
                            " --httpt-port 443 --password hunter2 > " + dir / "out.json";
    ASSERT_EQ(velmora_test::shell(dir.path(), cmd), 0);
    // The first failed assert ends python3 with a non-zero status. The connect node exists only
    // because of --httpt-port; with no --proxy-address given, it must have no connect member.
    const char* check =
        "import json,sys; d=json.load(open(sys.argv[1]))['config'];"
        "assert d['app_on']['load']['customization']['disable_dashboard']=='1';"
        "assert d['app_on']['load']['main']['foo']=='2';"
        "assert d['app_on']['disconnect']['main']['open_url']=='a b';"
        "assert d['app_on']['join']['main']['x']=='1';"
        "assert d['app_run']['customization']=='true';"
        "assert d['options']['proxy-notification']=='fromfile';"
        "assert d['branch']['brand']=='b1';"
        "assert d['auth']['password']=='***';"
        "assert 'hunter2' not in json.dumps(d);"
        "assert d['auth']['username']=='u';"
        "assert d['grids']['G']['grid_id']=='7';"
        "assert 'connect' not in d['app_on']['load']['connect'];"
        // The schema entry of a secret setting stays readable.
        "s=json.load(open(sys.argv[1]))['settings']['schema'];"
        "e=[v for g in s.values() for k,v in g.items() if 'password' in k or 'proxy_user' in k];"
        "assert e, 'no secret setting in the schema';"
        "assert all(x[f]!='***' for x in e for f in ('class','text','type')), e";
    // The output file becomes sys.argv[1], and its content is printed when the check fails.
    EXPECT_EQ(velmora_test::shell(dir.path(), "python3 -c " + velmora_test::quote(check) + " " +
                                                  dir / "out.json"),
              0)
        << velmora_test::read_file(dir / "out.json");

    // The same argument is read through the settings command, which prints the value together with
    // its origin.
    EXPECT_EQ(velmora_test::run("HOME=" + velmora_test::quote(dir.path()) + " " + tool +
                                " settings get connect.httpt_port -- --httpt-port 443"),
              "443 origin=6\n");
}

}  // namespace
