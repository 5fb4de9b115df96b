// The system launchd domain's job submission, the authorization prompt and
// the restart recorder, each in a system root of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/authorization.h"
#include "platform/launchd_system.h"
#include "platform/restart_recorder.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora_test::scoped_env;
using velmora_test::temp_dir;

// Gives each test a system root in a temporary folder, so that job records, plists and restart
// lines land there and not in the machine's own folders. No agent is set at first; a test that
// needs one points the variable at a script.
class SystemStandIns : public ::testing::Test {
protected:
    temp_dir dir;
    scoped_env root{"VELMORA_SYSROOT", (dir / "root").c_str()};
    scoped_env agent{"VELMORA_AUTH_AGENT", nullptr};

    // Writes a shell script that its owner can run and returns its full path. A second call with
    // the same name replaces the script, which the loop over agent answers uses.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir / name;
        velmora_test::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0700);
        return path;
    }
};

// A job that runs at load starts at once, detached, with its arguments; its
// record reads back; a label is submitted once until removed.
TEST_F(SystemStandIns, SubmittedJobStartsAndIsRecordedOnce) {
    // The job reports through a FIFO, so the test waits for the job itself and needs no sleep or
    // polling.
    const std::string fifo = dir / "started";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Prints the arguments and then field 6 of the shell's own stat line, which is its session id.
    // The first argument is the FIFO, so the line goes there.
    const std::string job_program = script("job.sh", "echo \"$@ $(cut -d' ' -f6 /proc/$$/stat)\" > \"$1\"\n");
    platform::launchd_job job;
    job.label = "com.example.job";
    job.program_arguments = {job_program, fifo, "two words"};
    job.run_at_load = true;
    std::string error;
    ASSERT_TRUE(platform::launchd_submit_job(job, error)) << error;
    // Opening a FIFO for reading blocks until a writer opens it, which here is the started job.
    std::ifstream in(fifo);
    std::string line;
    std::getline(in, line);
    // Its own session: not ours.
    const std::string ours = std::to_string(getsid(0));
    // The text " two words " has 1 + 3 + 1 + 5 + 1 = 11 characters, so the session id begins at
    // the FIFO path's length plus 11.
    EXPECT_EQ(line.substr(0, fifo.size() + 11), fifo + " two words ");
    EXPECT_NE(line.substr(fifo.size() + 11), ours);

    platform::launchd_job back;
    ASSERT_TRUE(platform::launchd_submitted_job("com.example.job", back));
    EXPECT_EQ(back.program_arguments, job.program_arguments);
    EXPECT_TRUE(back.run_at_load);
    // The record is a file named after the label in the domain's folder, and its owner alone may
    // read it.
    EXPECT_EQ(velmora_test::mode_of(platform::launchd_system_domain_dir() + "/com.example.job.job"), 0600);

    // The label is still taken, so this submission fails even though the job itself has changed.
    job.run_at_load = false;
    EXPECT_FALSE(platform::launchd_submit_job(job, error));
    EXPECT_EQ(error, "job already submitted");
    EXPECT_TRUE(platform::launchd_remove_job("com.example.job"));
    // The second removal finds nothing and says so; after that the label is free again.
    EXPECT_FALSE(platform::launchd_remove_job("com.example.job"));
    EXPECT_TRUE(platform::launchd_submit_job(job, error)) << error;

    // The label becomes part of a file name, so an empty one, the dot names and those with a slash
    // are refused.
    for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
        job.label = bad;
        EXPECT_FALSE(platform::launchd_submit_job(job, error)) << bad;
        EXPECT_EQ(error, "invalid label");
    }
    job.label = "relative";
    // The label is fine here, but "sh" is not a full path, and the job is refused.
    job.program_arguments = {"sh", "-c", "true"};
    EXPECT_FALSE(platform::launchd_submit_job(job, error));
    EXPECT_EQ(platform::launchd_daemon_file("l"), dir / "root/Library/LaunchDaemons/l.plist");
    EXPECT_EQ(platform::launchd_agent_file("l"), dir / "root/Library/LaunchAgents/l.plist");
}

// Only the agent's "allow" allows; no agent, one that cannot run and any
// other answer ask nobody or refuse.
TEST_F(SystemStandIns, AuthorizationAnswers) {
    // The fixture leaves the agent unset, and that alone must not allow anything.
    EXPECT_EQ(platform::authorize("right", "", ""), platform::auth_answer::failed);
    // An answer must match exactly: "Allow" with a capital fails just like an empty line.
    const struct {
        const char* said;
        platform::auth_answer answer;
        int status;
    } cases[] = {{"allow", platform::auth_answer::allowed, 0},
                 {"deny", platform::auth_answer::denied, -60005},
                 {"cancel", platform::auth_answer::canceled, -60006},
                 {"Allow", platform::auth_answer::failed, -60008},
                 {"", platform::auth_answer::failed, -60008}};
    for (const auto& c : cases) {
        // The agent writes each argument followed by a bar to a file and then prints its answer,
        // so one run shows both what was asked and how the answer was read.
        agent.set(script("agent.sh", "printf '%s|' \"$@\" > " + velmora_test::quote(dir / "asked") + "\necho '" +
                                         c.said + "'\n")
                      .c_str());
        EXPECT_EQ(platform::authorize("system.privilege.admin", "Hello", "/i.png"), c.answer) << c.said;
        EXPECT_EQ(platform::auth_status(c.answer), c.status);
        EXPECT_EQ(velmora_test::read_file(dir / "asked"), "system.privilege.admin|Hello|/i.png|");
    }
    agent.set((dir / "missing").c_str());
    EXPECT_EQ(platform::authorize("right", "", ""), platform::auth_answer::failed);
}

// Restart requests are lines in the root's record, one each.
TEST_F(SystemStandIns, RestartRequestsAreRecorded) {
    // Before the first request there is no record, and that reads as an empty list.
    EXPECT_TRUE(platform::restart_requests().empty());
    EXPECT_EQ(platform::request_system_restart(), 0);
    EXPECT_EQ(platform::request_system_restart(), 0);
    const std::string line = "restart " + std::to_string(getpid());
    // Both requests come from this process, so the lines are equal, and both must be kept.
    EXPECT_EQ(platform::restart_requests(), (std::vector<std::string>{line, line}));
    EXPECT_EQ(platform::restart_requests_file(), dir / "root/var/log/velmora/restart_requests");
}

}  // namespace
