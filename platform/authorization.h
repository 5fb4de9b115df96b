// The authorization prompt: asks the local user whether a right may be used
// (what Authorization Services do on the real system).
//
// The prompt is put by an agent program named in VELMORA_AUTH_AGENT, run
// with the right, the prompt text and the icon path as its arguments; the
// first line it prints ("allow", "deny" or "cancel") is the user's answer.
// Without an agent, or with one that cannot run or answers anything else,
// nobody was asked and nothing is allowed.
#pragma once

#include <string>

namespace platform {

enum class auth_answer { allowed, denied, canceled, failed };

auth_answer authorize(const std::string& right, const std::string& prompt, const std::string& icon);

// The system's status code of an answer: 0 allowed, -60005 denied, -60006
// canceled, -60008 failed.
int auth_status(auth_answer answer);

}  // namespace platform
