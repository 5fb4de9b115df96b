// Recording file names: the template as a table, the number search, and
// names that never leave the destination or replace a file.
#include "modules/recording_names.h"

#include <gtest/gtest.h>

#include "tovu-rpt/init.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using vorq_recording::expand_template;

TEST(RecordingNames, TemplateTable) {
    const std::map<std::string, std::string> names{
        {"HOST", "box"}, {"TIME", "2026-12-27"}, {"SESSION", ""}, {"CODE", "123"},
        {"NEST", "$[CODE]x"}, {"EVIL", "../../etc/x"}, {"DOTS", ".."}, {"HOME", "/home/u"}};
    const std::set<std::string> untrusted{"SESSION", "CODE", "NEST", "EVIL", "DOTS"};
    struct row {
        const char* text;
        const char* expanded;
    } rows[] = {
        {"$[HOST]-$[TIME]", "box-2026-12-27"},
        {"$[SESSION]_$[CODE]", "_123"},
        // One pass without overlap: three become two.
        {"a__b___c", "a_b__c"},
        {"rec-$[HOST", "rec-box"},
        {"$[MISSING]x", "x"},
        {"$[EVIL]", ".._.._etc_x"},
        {"$[DOTS]", "_"},
        // An untrusted value does not start an expansion of its own.
        {"$[NEST]", "_[CODE]x"},
        // The user's own environment in a trusted place stays as it is.
        {"$[HOME]/rec", "/home/u/rec"},
    };
    for (const row& r : rows)
        EXPECT_EQ(expand_template(r.text, names, &untrusted), r.expanded) << r.text;
    // Trusted values are scanned again, within 20 passes.
    EXPECT_EQ(expand_template("$[NEST]", names), "123x");
    const std::map<std::string, std::string> loop{{"L", "$[L]"}};
    EXPECT_EQ(expand_template("$[L]", loop), "$[L]");
}

class NumberedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        static tovu::init framework(nullptr);
        vorq_recording::reset_file_counter();
    }
    velmora_test::temp_dir dir;
};

TEST_F(NumberedFiles, NumbersRiseThenTheTimeIsUsedAndNothingIsReplaced) {
    const std::string base = dir.path() + "/host-2026-12-27";
    std::string path;
    auto first = vorq_recording::open_numbered(base, path);
    ASSERT_TRUE(first);
    EXPECT_EQ(path, base + "-1.vqz");
    // Taken names are passed over.
    for (int n = 2; n <= 100; ++n)
        velmora_test::write_file(base + "-" + std::to_string(n) + ".vqz", "keep");
    auto after = vorq_recording::open_numbered(base, path);
    ASSERT_TRUE(after);
    const std::string stem = path.substr(base.size() + 1);
    const long long number = std::stoll(stem.substr(0, stem.size() - 4));
    EXPECT_GE(number, tovu::absolute_time_t() - 60);
    // A name taken by the time-stamped choice is not replaced either.
    auto again = vorq_recording::open_numbered(base, path);
    ASSERT_TRUE(again);
    EXPECT_NE(path.substr(base.size() + 1), stem);
    for (int n = 2; n <= 100; ++n)
        EXPECT_EQ(velmora_test::read_file(base + "-" + std::to_string(n) + ".vqz"), "keep");
}

TEST_F(NumberedFiles, TwoOpenersAtOnceGetTwoFiles) {
    const std::string base = dir.path() + "/same-second";
    std::string a, b;
    std::thread other([&] { vorq_recording::open_numbered(base, b); });
    auto mine = vorq_recording::open_numbered(base, a);
    other.join();
    EXPECT_FALSE(a.empty());
    EXPECT_FALSE(b.empty());
    EXPECT_NE(a, b);
}

TEST_F(NumberedFiles, AFolderThatCannotHoldTheFileGivesNothing) {
    std::string path = "x";
    EXPECT_FALSE(vorq_recording::open_numbered(dir.path() + "/missing/sub/rec", path));
    EXPECT_TRUE(path.empty());
}

}  // namespace
