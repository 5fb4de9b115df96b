// Update runs against the relay's update channels: a development-signed
// build lands as "upgrade/upgrade_binary.bin" (0700) and ends the run; the
// next run fetches the language pack, then the plug-ins from the end of the
// list, skipping the installed one and a name that leaves the folder; a
// build whose signer does not match writes nothing, nor one whose download
// the relay cuts; a refused build (signature, hash, or fewer bytes than
// announced) ends the run with the check it failed.
#include <gtest/gtest.h>

#include "services/app_shell.h"
#include "common/configuration.h"
#include "common/plugin_abi.h"
#include "common/plugin_def.h"
#include "services/program_update.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/relay_peers.h"
#include "tovu-rpt/tests/test_support.h"
#include "services/tests/web_support.h"

namespace {

velmora_test::netbuf_start g_netbuf;

using web_test::admin_result;

// Records each change of one key of the view "upgrade" with its value.
class finished_watcher : public plugin_abi::counted<plugin_abi::state_notify_ifc> {
public:
    explicit finished_watcher(const char* key = "finished") : key(key) {}
    int32_t notify(xapi_in<std::string>) override {
        events.add(key, velmora::configuration_simple("upgrade")->get(key));
        return 0;
    }
    const char* key;
    velmora_test::event_recorder events;
};

using web_test::must_run;

struct update_fixture {
    // signed_as: the file whose digest the signer record names.
    // bad_signature: the record names the build, but its signature is spoilt.
    explicit update_fixture(bool tampered = false, bool bad_signature = false) {
        build = velmora_test::random_bytes(300000, 7);
        velmora_test::write_file(dir / "build.bin", build);
        velmora_test::write_file(dir / "other.bin", build.substr(1));
        web_test::sign_build(dir / (tampered ? "other.bin" : "build.bin"), dir / "build.sig");
        if (bad_signature) {
            std::string record = velmora_test::read_file(dir / "build.sig");
            const size_t at = record.find("signature=") + 20;
            record[at] = record[at] == 'A' ? 'B' : 'A';
            velmora_test::write_file(dir / "build.sig", record);
        }
        pack = must_run("cd " + velmora_test::quote(std::string(VELMORA_SOURCE_DIR) + "/relay") +
                  " && python3 -c \"import sys; from vrelay.langpack import write_pack; "
                  "sys.stdout.buffer.write(write_pack('seq-9', {'html': {'upgrade': {'Finished': {'de': 'Fertig'}}}}))\"");
        std::string entries, downloads;
        for (const char* name : {"one", "two", "three"}) {
            const std::string bytes = velmora_test::random_bytes(70000 + name[1], name[0]);
            velmora_test::write_file(dir / (std::string(name) + ".plugin"), bytes);
            entries += std::string(entries.empty() ? "" : ", ") + R"({"file_name": ")" + name + R"(.plugin", "size": ")" +
                       std::to_string(bytes.size()) + R"(", "uniq": "u-)" + name + "\"}";
            downloads += std::string(downloads.empty() ? "" : ", ") + "\"u-" + name + "\": \"" + name + ".plugin\"";
        }
        entries += R"(, {"file_name": "../evil.plugin", "size": "70000", "uniq": "u-one"})";
        velmora_test::write_file(dir / "settings.json",
                                 R"({"programs": {"Velmora": {"file": "build.bin", "signature": "build.sig",
                                     "name": "Velmora 4.4.0", "part_size": 100000}},
                                     "translations": {"Velmora": "pack.bin"},
                                     "plugin_packages": [)" + entries + R"(], "downloads": {)" + downloads + "}}");
        velmora_test::write_file(dir / "pack.bin", pack);
        relay.reset(new at_test::relay({"--settings", dir / "settings.json"}));
        velmora::set_loc_folders({dir / "app/instance", dir / "app/plugins", dir / "app/resource"});
        velmora::set_loc_executable(dir / "app/MacOS/velmora");
        must_run("mkdir -p " + velmora_test::quote(dir / "app/MacOS/plugins") + " " +
           velmora_test::quote(velmora::upgrade_folder()) + " " + velmora_test::quote(velmora::upgrade_cache_folder()) +
           " && touch " + velmora_test::quote(dir / "app/MacOS/plugins/one.plugin"));
        for (finished_watcher* w : {watcher.get(), released.get()})
            velmora::configuration_simple("upgrade")->notify_manage(w->key, ifc(w), true, false);
    }
    ~update_fixture() {
        for (finished_watcher* w : {watcher.get(), released.get()})
            velmora::configuration_simple("upgrade")->notify_manage(w->key, ifc(w), false, false);
        velmora::set_loc_executable("");
    }
    // One run to its end.
    void run() {
        const size_t from = watcher->events.size(), released_from = released->events.size();
        velmora::configuration_simple("upgrade")->set("finished", "0");
        tovu::start_upgrade_client(velmora::make_upgrade_client({{"connect", relay->address()}}));
        ASSERT_TRUE(watcher->events.wait("finished", "1", 120000, from + 1));
        // The host sets it last, as the run lets it go: the run's threads
        // touch the program's folders until then.
        ASSERT_TRUE(released->events.wait_for([&](const std::vector<velmora_test::event_recorder::entry>& all) {
            return all.size() > released_from;
        }));
    }
    std::vector<std::string> requests(const std::string& channel) const {
        std::vector<std::string> out;
        const vorqjson::element all = admin_result(relay->admin("update-requests"));
        for (const vorqjson::element& r : *all.c_array()) {
            if (*r.c_get("channel")->c_string() != channel)
                continue;
            const vorqjson::element* uniq = r.c_get("uniq");
            out.push_back(uniq ? *uniq->c_string() : *r.c_get("command")->c_string());
        }
        return out;
    }

    velmora_test::temp_dir dir{"update"};
    at_test::private_store store;
    at_test::no_system_proxies proxies;
    std::unique_ptr<at_test::relay> relay;
    std::string build, pack;
    tovu_abi::refc_obj<finished_watcher> watcher{new finished_watcher};
    tovu_abi::refc_obj<finished_watcher> released{new finished_watcher("previous_updates_available")};
    static tovu_abi::refc_obj<plugin_abi::state_notify_ifc> ifc(finished_watcher* w) {
        return tovu_abi::refc_obj<plugin_abi::state_notify_ifc>(w);
    }
};

TEST(Upgrade, BuildThenPackAndPluginsFromTheEndOfTheList) {
    update_fixture f;
    velmora_test::log_capture log;
    f.run();
    const std::string landed = velmora::upgrade_folder() + "/upgrade_binary.bin";
    ASSERT_TRUE(velmora_test::exists(landed)) << log.text();
    EXPECT_EQ(velmora_test::mode_of(landed), 0700);
    EXPECT_TRUE(velmora_test::read_file(landed) == f.build);
    EXPECT_EQ(velmora::configuration_simple("upgrade")->get("full"), landed);
    EXPECT_TRUE(log.has("broken nothing else to do"));
    // The build ended the run: nothing else was asked for.
    EXPECT_TRUE(f.requests("TRANSLATIONS").empty());
    EXPECT_TRUE(f.requests("PLUGINS2").empty());
    // The parts were cached under their MD5s.
    EXPECT_EQ(velmora_test::folder_entries(velmora::upgrade_cache_folder()).size(), 3u);

    // The build waits to be applied: the next run skips it.
    f.run();
    EXPECT_TRUE(velmora_test::read_file(velmora::upgrade_folder() + "/translations") == f.pack);
    EXPECT_EQ(f.requests("PLUGINS2"), (std::vector<std::string>{"u-three", "u-two"}));
    EXPECT_TRUE(velmora_test::read_file(velmora::upgrade_folder() + "/three.plugin") ==
                velmora_test::read_file(f.dir / "three.plugin"));
    EXPECT_TRUE(velmora_test::exists(velmora::upgrade_folder() + "/two.plugin"));
    EXPECT_FALSE(velmora_test::exists(velmora::upgrade_folder() + "/one.plugin"));
    EXPECT_FALSE(velmora_test::exists(f.dir / "app/instance/evil.plugin"));
    EXPECT_TRUE(log.has("invalid plugin name ../evil.plugin"));
    EXPECT_TRUE(log.has("plugin one.plugin already installed"));
    EXPECT_TRUE(log.has("seems ok seq-9"));
}

TEST(Upgrade, BuildWhoseSignerDoesNotMatchWritesNothing) {
    update_fixture f(true);
    velmora_test::log_capture log;
    f.run();
    EXPECT_FALSE(velmora_test::exists(velmora::upgrade_folder() + "/upgrade_binary.bin"));
    EXPECT_TRUE(log.has("done stage program"));
    // The run goes on with the language pack.
    EXPECT_EQ(f.requests("TRANSLATIONS"), std::vector<std::string>{"download"});
}

TEST(Upgrade, RefusedBuildEndsInAFailureNamingTheCheck) {
    const struct {
        bool tampered, bad_signature;
        const char* check;
    } cases[] = {{true, false, "hash"}, {false, true, "signature"}};
    for (const auto& c : cases) {
        update_fixture f(c.tampered, c.bad_signature);
        velmora_test::log_capture log;
        f.run();
        const velmora::configuration_ptr view = velmora::configuration_simple("upgrade");
        EXPECT_FALSE(velmora_test::exists(velmora::upgrade_folder() + "/upgrade_binary.bin")) << c.check;
        EXPECT_EQ(view->get("refused"), c.check);
        EXPECT_EQ(view->get("status"), std::string("[output=html]Update refused: the <_arg _T=\"check\">") + c.check +
                                           "</_arg> check failed");
        EXPECT_EQ(view->get("finished"), "1");
        EXPECT_TRUE(log.has(std::string("build refused, ") + c.check + " check failed")) << log.text();
    }
}

TEST(Upgrade, BuildShortOfItsAnnouncedSizeIsRefusedByItsSize) {
    // The relay then sends every build one byte short of what it announced.
    velmora_test::scoped_env short_builds("PYTHONPATH",
                                          (std::string(VELMORA_SOURCE_DIR) + "/services/tests/short_program").c_str());
    velmora_test::scoped_env no_cache("PYTHONDONTWRITEBYTECODE", "1");
    update_fixture f;
    velmora_test::log_capture log;
    f.run();
    EXPECT_FALSE(velmora_test::exists(velmora::upgrade_folder() + "/upgrade_binary.bin"));
    EXPECT_EQ(velmora::configuration_simple("upgrade")->get("refused"), "size");
    EXPECT_TRUE(log.has("build refused, size check failed")) << log.text();
    EXPECT_TRUE(log.has(" bytes of ")) << log.text();
}

TEST(Upgrade, BuildCutHalfWayWritesNothing) {
    update_fixture f;
    velmora_test::log_capture log;
    f.relay->admin("break-download 50");
    f.run();
    EXPECT_FALSE(velmora_test::exists(velmora::upgrade_folder() + "/upgrade_binary.bin"));
    EXPECT_TRUE(log.has("broken broken")) << log.text();
    EXPECT_NE(f.relay->admin("downloads").find("program Velmora 4.4.0"), std::string::npos);
}

}  // namespace
