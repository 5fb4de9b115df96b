// Connection targets and stored connect options: wildcard targets turned
// into the host names dialled, the client's public address remembered per
// server domain, a server's instruction to move elsewhere, and a product's
// connect options kept in the configuration store between runs.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "tovu-rpt/config_store.h"
#include "tovu-rpt/net/xstd-http.h"

namespace tovu {

// Host text (possibly with ":" and ports) and load-balancer index;
// lb_none means no index.
typedef std::pair<std::string, int> destination;
const int lb_none = 2147483647;

struct set_target_opts {
    const std::string* keep_ip = nullptr;  // an IP address here is used instead of the announced one
};
struct set_target_serverfield_opts : set_target_opts {
    bool alt_server = false;  // take the fourth token of the server field
};

// "-<index>-." prefixes of load-balanced server names.
bool extract_lb_server(int& index, std::string& host);
void set_lb_server(int index, std::string& host);

std::string expand_star(const std::string& pattern, const std::string& target);
std::string boost_transport_tgt(const std::string& target);
std::string my_saved_ip(const std::string& target);
void save_my_ip(const std::string& target, const std::string& address);
std::string lb_string(destination d);
bool set_target(destination& d, const std::string& pattern, std::string address, const set_target_opts* opts);
std::string get_server_from_serverfield(const std::string& field, bool alt);
std::string get_server_from_serverfield(const xstd::http& message, bool alt);
bool set_target_serverfield(destination& d, const std::string& pattern, const std::string& field,
                            const set_target_serverfield_opts* opts);
bool set_target(destination& d, const std::string& pattern, const xstd::http& message,
                const set_target_serverfield_opts* opts);

// The proxy password goes to the keychain, never to a file; the scrambled
// "_io1" form is written for the proxy address and user only, and read for
// the password only from files an older version wrote.
void import_connect_options(std::map<std::string, std::string>& options, const std::string& product);
void store_connect_options(const std::map<std::string, std::string>& options, const std::string& product);

// The byte scrambler's seed of the "_io1" values.
extern const unsigned char connect_options_seed;

}  // namespace tovu
