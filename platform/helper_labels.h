// The launchd labels of the privileged helper, which the helper installs and
// the desktop plug-in looks for: the machine-wide daemon is
// helper_daemon_label, a restart's own daemon that label + "." + its id, and
// the agent that starts the program again restart_agent_label + "." + id.
#pragma once

namespace platform {

inline constexpr char helper_daemon_label[] = "com.kandrel.velmora.helper";
inline constexpr char restart_agent_label[] = "com.kandrel.velmora.restart";

}  // namespace platform
