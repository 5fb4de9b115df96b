// The update rules as tables: when a periodic check is due, and the
// progress percent of received bytes.
#include <gtest/gtest.h>

#include <ctime>

#include "tovu-rpt/config_store.h"
#include "common/configuration.h"
#include "services/program_update.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

TEST(UpgradeRules, PeriodicChecksRunWhenTheirIntervalPassed) {
    const struct {
        velmora::periodical_upgrade_status status;
        long long stored_ago;  // seconds; -1: nothing stored
        const char* logged;
        bool stores_now;
    } cases[] = {
        {velmora::upgrade_daily, 3600, "checking for updates is not scheduled to execute", false},
        {velmora::upgrade_daily, 2 * 86400, "periodically checking for updates", true},
        {velmora::upgrade_daily, -2 * 86400, "periodically checking for updates", true},
        {velmora::upgrade_daily, -1, "periodically checking for updates", true},
        {velmora::upgrade_weekly, 3 * 86400, "checking for updates is not scheduled to execute", false},
        {velmora::upgrade_weekly, 8 * 86400, "periodically checking for updates", true},
        {velmora::upgrade_monthly, 20 * 86400, "checking for updates is not scheduled to execute", false},
        {velmora::upgrade_monthly, 32 * 86400, "periodically checking for updates", true},
        {velmora::upgrade_off, 40 * 86400, "periodical upgrades are turned off", false},
        {velmora::periodical_upgrade_status(7), 5, "periodically checking for updates", true},
    };
    for (const auto& c : cases) {
        at_test::private_store store;
        const char* key = "Velmora\\upgrade\\periodical_upgrade_time";
        const std::string stored = c.stored_ago < 0 ? "" : std::to_string(time(nullptr) - c.stored_ago);
        xstd::set_config_string_ex(xstd::storage_user, key, stored);
        xstd::set_config_string_ex(xstd::storage_user, "Velmora\\upgrade\\update_available", "1");
        velmora_test::log_capture log;
        // No grid: a due check stops after storing its time.
        velmora::check_for_upgrades("", true, c.status);
        EXPECT_TRUE(log.has(c.logged)) << c.status << " " << c.stored_ago << "\n" << log.text();
        const std::string now = xstd::get_config_string_ex(xstd::storage_user, key);
        EXPECT_EQ(now != stored, c.stores_now) << c.status << " " << c.stored_ago;
        if (std::string(c.logged).find("not scheduled") != std::string::npos)
            EXPECT_EQ(velmora::configuration_simple("upgrade")->get("previous_updates_available"), "1");
    }
}

TEST(UpgradeRules, ProgressIsReceivedOverTheAnnouncedTotal) {
    const struct {
        int64_t received, total;
        int32_t percent;
    } cases[] = {
        {0, 100, 0}, {50, 100, 50}, {100, 100, 100}, {150, 100, 100}, {0, 0, 0},
        {1, 0, 100}, {5, 0, 100}, {1, 3, 33}, {(int64_t(1) << 40), (int64_t(1) << 41), 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tovu::upgrade_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
}

}  // namespace
