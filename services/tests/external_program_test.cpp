// The sibling product fetched from the relay and started: a link's
// "cmdline" becomes the arguments of the downloaded stand-in program, which
// hands them back through a pipe.
#include "services/external_program.h"

#include <gtest/gtest.h>

#include "common/config_init.h"
#include "tovu-rpt/config_store.h"
#include "common/configuration.h"
#include "common/plugin_def.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/url.h"
#include "services/tests/web_support.h"

namespace {

velmora_test::netbuf_start g_netbuf;

using velmora_test::quote;

TEST(ExternalProgram, LinkCommandLineStartsTheDownloadedProgram) {
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    velmora_test::temp_dir dir("external");
    web_test::must_run("mkfifo " + quote(dir / "said"));
    velmora_test::write_file(dir / "ostrevo.sh", "#!/bin/sh\nprintf 'arg %s\\n' \"$@\" > " + quote(dir / "said") + "\n");
    web_test::sign_build(dir / "ostrevo.sh", dir / "ostrevo.sig");
    velmora_test::write_file(dir / "settings.json", R"({"programs": {"Vorq Ostrevo":
        {"file": "ostrevo.sh", "signature": "ostrevo.sig", "name": "Vorq Ostrevo 2.0"}}})");
    at_test::relay relay({"--settings", dir / "settings.json"});
    velmora::set_loc_folders({dir / "instance", dir / "plugins", dir / "resource"});
    // The grid of the link: the relay.
    velmora::grid_store::set(xstd::storage_user, "G", "grid_id", "1");
    velmora::grid_store::set(xstd::storage_user, "G", "Velmora::address", "127.0.0.1");
    velmora::grid_store::set(xstd::storage_user, "G", "Velmora::ports", std::to_string(relay.port));
    velmora_test::child said({"cat", dir / "said"});

    // Without "cmdline" nothing starts.
    EXPECT_FALSE(velmora::run_external("", "velmora://run?other=1").get());

    const std::string cmdline = "--one \"two words\" three";
    tovu::fut<bool> started =
        velmora::run_external("G", "velmora://run?cmdline=" + urlencode(cmdline, urlencode_strict, false));
    EXPECT_TRUE(started.sync(120000, true));
    EXPECT_TRUE(said.wait_end());
    EXPECT_EQ(said.lines(), (std::vector<std::string>{"arg --one", "arg two words", "arg three"}));
    const std::string path = dir / "instance/client/program.bin";
    EXPECT_EQ(velmora_test::mode_of(path), 0700);
    EXPECT_EQ(velmora::configuration_simple("program")->get("full"), path);
}

}  // namespace
