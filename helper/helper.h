// VelmoraHelper's restart-and-resume installation: session ids, the
// root-owned session folders, the per-session and machine-wide daemons and
// the agent that starts the application again in resume mode.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The session id of a restore file's path: its name with every ".dat"
// removed; none unless the name ends in ".dat" and the id is a real name.
std::optional<std::string> restoreIDFromFile(const std::string& path);

// "<sysroot>/Library/VorqRuntime/sessions/" + id.
std::string session_folder(const std::string& id);
// The application the machine-wide helper's agents start.
std::string installed_executable();

bool createFolder(const std::string& path, mode_t mode);
// Makes the session folder ready for files: root's, with root's own
// "helper/" and "app/" in it, and only then writable by all (sticky) so the
// resumed program can lock its file there. Anything of another owner, a
// link, or a folder others may write to stops it.
bool prepare_session_folder(const std::string& id);

// Moves the restore file into the session folder as id + ".dat". With
// owner >= 0 the file must be a regular file of that user; it is taken by
// descriptor and never through a link. A file already there is never
// replaced.
std::optional<std::string> moveRestoreFileIfNeeded(const std::string& file, const std::string& id,
                                                   long owner = -1);
std::optional<std::string> moveHelper(const std::string& helper, const std::string& id);
std::optional<std::string> moveAppBundle(const std::string& bundle, const std::string& id);

bool installService(const std::string& bundle, const std::string& file, const std::string& id);
bool installServiceNoInstant();
bool installAgent(const std::string& id, const std::string& executable, const std::string& file);
bool agentInstalled(const std::string& id);
bool uninstallAgent(const std::string& id);
bool uninstallService(const std::string& id);
void uninstallServiceRemove(const std::string& id);

// The built-in test sequence, in a private temporary folder; its status.
int run_test_sequence();
