// Tests whether a server address a user typed leads to a server: connects to
// it with the caller's parameters on an executor of its own, lets the client
// look at the live connection, and disconnects. The client hears the outcome
// through exactly one call of done.
#pragma once

#include <map>
#include <string>

#include "tovu-rpt/net/autotransport_c.h"
#include "tovu-rpt/refc.h"

namespace tovu {

class i_address_checker : public virtual refc_obj_class {
public:
    // "connect" (required), "httpt_port", "http", "https", "service",
    // "service_disable_rproxy", "product".
    virtual std::map<std::string, std::string> get_params() = 0;
    // The connected handle, valid only during the call; null on any failure.
    // May come on a pool thread, a network thread or the thread that drops
    // the checker's last reference.
    virtual void done(autotransport* handle) = 0;
};

// Returns at once; the check runs on the framework's scheduler pool.
void start_address_checker(refc_obj<i_address_checker> client);

}  // namespace tovu
