// The web API connections of the grids, shared by every window: per grid one
// client per service, the web session token ("weblogin") with the login
// page that follows it, the server page, and a keep-alive echo every 30 s
// while logged in.
#pragma once

#include <string>

#include "tovu-rpt/fut.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/vorqjson.h"
#include "services/webapi2.h"

namespace velmora_qml {

class webapi2_obj {
public:
    class grid_cons;

    // The client of product ("API": the grid's current service) of grid,
    // creating the grid's connections on first use; throws "alloc_client"
    // when the grid has no connection parameters.
    static tovu::refc_obj<tovu::webapi2::i_client> get_client(const std::string& grid, const std::string& product);
    // Connects a grid not yet known with an echo on each of its clients.
    static void prepare_grid(const std::string& grid);
    // The grid's "utils/users/query/1" with websid; its answer, whose "OK"
    // makes websid the grid's web session.
    static tovu::fut<vorqjson::element> try_session(const std::string& grid, const std::string& websid);
    static void update_webapi_lng(const std::string& language);

    // The grid id as the configuration tree spells it: letters, digits and
    // "_" kept, a blank as "+", every other byte as "%xx".
    static std::string encoded(const std::string& grid);
};

}  // namespace velmora_qml
