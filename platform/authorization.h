// The authorization prompt: asks the local user whether a right may be used.
//
// polkit answers: CheckAuthorization on the system bus for the right's
// action (see polkit_action), with user interaction allowed, so the
// desktop's authentication agent puts the prompt. A dismissed prompt is a
// cancel; no polkit, an unknown right or a call that fails is a failure:
// nothing is allowed then.
//
// Test double: with VELMORA_AUTH_AGENT set, that program puts the prompt
// instead, run with the right, the prompt text and the icon path as its
// arguments; the first line it prints ("allow", "deny" or "cancel") is the
// answer, anything else a failure.
#pragma once

#include <string>

namespace platform {

enum class auth_answer { allowed, denied, canceled, failed };

auth_answer authorize(const std::string& right, const std::string& prompt, const std::string& icon);

// The polkit action of a right ("com.kandrel.velmora.elevate" for
// "system.privilege.admin", "com.kandrel.velmora.install-helper" for the
// helper's installation); empty for a right we do not know.
std::string polkit_action(const std::string& right);

// Why the last polkit check in this thread failed; empty after an answer.
std::string last_authorization_error();

// The system's status code of an answer: 0 allowed, -60005 denied, -60006
// canceled, -60008 failed.
int auth_status(auth_answer answer);

}  // namespace platform
