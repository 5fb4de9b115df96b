// Waiting for a path to appear, folders above it included.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "platform/path_wait.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

// Another thread makes the missing folders and then the file: the wait
// follows them down and wakes for the file, whenever it comes.
TEST(PathWait, WakesWhenTheFileAndTheFoldersAboveItAppear) {
    const velmora_test::temp_dir dir("path-wait");
    const std::string file = dir / "a/b/ready";
    std::thread maker([&] {
        ASSERT_EQ(mkdir((dir / "a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0700), 0);
        velmora_test::write_file(file, "x");
    });
    EXPECT_TRUE(platform::wait_for_path(file, 120000));
    maker.join();
    EXPECT_TRUE(platform::wait_for_path(file, 0));
}

// Nothing comes: false once the time is up, or at once for no time.
TEST(PathWait, FalseWhenNothingComes) {
    const velmora_test::temp_dir dir("path-wait");
    EXPECT_FALSE(platform::wait_for_path(dir / "never", 0));
    EXPECT_FALSE(platform::wait_for_path(dir / "missing/never", 20));
}

}  // namespace
