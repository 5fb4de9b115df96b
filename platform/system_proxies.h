// The system's web proxy settings: what SCDynamicStoreCopyProxies gives on a
// Mac, as a dictionary of typed values under the keys "HTTPEnable",
// "HTTPProxy", "HTTPPort", "HTTPSEnable", "HTTPSProxy" and "HTTPSPort".
//
// On Linux the dictionary comes from a settings file when one exists
// ($VELMORA_PROXY_SETTINGS, else $XDG_CONFIG_HOME/velmora/system-proxies,
// else ~/.config/velmora/system-proxies), otherwise from the environment
// (http_proxy, https_proxy or HTTPS_PROXY, in curl's manner). The file holds
// "key = value" lines; a value in double quotes is a string, one of digits
// (with an optional sign) a number, anything else a string; "#" starts a
// comment line. Proxy URLs from the environment give host and port only:
// credentials in them are never taken over.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace platform {

struct proxy_value {
    enum kind { number, text };
    kind type = text;
    int64_t value = 0;
    std::string string;
};
typedef std::map<std::string, proxy_value> proxy_dictionary;

// False when the system has no proxy settings at all.
bool copy_system_proxies(proxy_dictionary& out);

// For tests: when set, copy_system_proxies returns this instead (a null
// pointer restores the real source).
void set_system_proxies_override(const proxy_dictionary* dictionary);

}  // namespace platform
