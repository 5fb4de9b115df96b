// Which web proxies the proxy connection methods use: the configured proxy
// setting and auto-configuration address, or else the system's proxies.
//
// A proxy setting text is ";"-separated entries, each a proxy address or
// "http=" / "https=" and an address; an address without ":" means port
// 8080.
#pragma once

#include <string>

namespace tovu {

// The HTTP address alone when both are equal, else "http=" http ";https=" https.
std::string http_proxy_setting(std::string http, std::string https);

// from_system is true only when the proxies came from the system settings.
// Outputs stay as passed in when no proxy is found. The target is not used.
void http_proxy_detect(bool& from_system, std::string& http, std::string& https, std::string& pac,
                       std::string target, std::string setting, std::string configured_pac);

}  // namespace tovu

// An address without ":" gets ":8080"; an empty one stays empty.
std::string add_default_proxy_port(const std::string& address);
