// The system launchd domain: job files under the system root, and the
// submission and removal of jobs that a privileged caller makes (what
// ServiceManagement does on the real system).
//
// A submitted job is recorded in "<sysroot>/var/db/velmora-launchd/system/"
// as "<label>.job" (0600, root's alone when submitted as root): a version
// line, "run_at_load" 0 or 1, then each program argument, every field ended
// by a NUL byte. A job that runs at load is started at once, detached in a
// session of its own, its output appended to "<label>.out" beside it.
// Nothing is started later by this part; restarts are simulated by the job
// runner.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// "<sysroot>/Library/LaunchDaemons/" + label + ".plist" and the agents'.
std::string launchd_daemon_file(const std::string& label);
std::string launchd_agent_file(const std::string& label);

// The folder of the system domain's submitted jobs.
std::string launchd_system_domain_dir();

struct launchd_job {
    std::string label;
    std::vector<std::string> program_arguments;
    bool run_at_load = false;
};

// Records job (replacing nothing: a label already submitted is refused, as
// launchd refuses a loaded label) and starts it when it runs at load. The
// label must be a plain name (no '/', not "." or ".."). False with error
// set on a refusal or a failure to record or start it.
bool launchd_submit_job(const launchd_job& job, std::string& error);
// Forgets a submitted job; false when there was none.
bool launchd_remove_job(const std::string& label);
// A submitted job by label; false when there is none or its record is bad.
bool launchd_submitted_job(const std::string& label, launchd_job& job);

// Starts program_arguments (an absolute program first) in a session of its
// own, not as our child, its output appended to out; pid (when given) gets
// its process id.
bool launchd_start_detached(const std::vector<std::string>& args, const std::string& out, std::string& error,
                            pid_t* pid = nullptr);

}  // namespace platform
