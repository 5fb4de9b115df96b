// The private HOME and system root of the channel fuzz targets, and a
// session without a server connection, for the targets here.
#pragma once

#include <string>

#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "common/session.h"
#include "common/tests/quiet_session.h"

namespace velmora_fuzz {

using conn_fuzz::private_environment;

using velmora_test::quiet_session;

// A desk (requestcode) or client (connect) session on configuration node.
inline tovu::object<quiet_session> make_session(const char* node, bool desk) {
    tovu::object<quiet_session> s(new quiet_session);
    s->init(velmora::configuration_simple(node), {});
    if (desk)
        s->requestcode();
    else
        s->connect();
    return s;
}

// The desk (0) and client (1) session of a target, made on its first input
// with the private environment.
inline tovu::object<quiet_session>* session_pair(const char* desk_node, const char* client_node) {
    private_environment();
    static tovu::object<quiet_session> pair[2];
    if (!pair[0]) {
        tovu::init_object();
        velmora::session::startup(nullptr);
        pair[0] = make_session(desk_node, true);
        pair[1] = make_session(client_node, false);
    }
    return pair;
}

}  // namespace velmora_fuzz
