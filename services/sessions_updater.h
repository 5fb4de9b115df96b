// The session list of each grid: the sessions the server lists (queried
// through the web API) merged with those that run in this program, one entry
// per session under "grids." + the encoded grid id + ".sessions" in the
// state tree.
#pragma once

#include <string>

#include "tovu-rpt/refc.h"
#include "services/webapi2.h"

namespace velmora {

class i_sessions_updater : public tovu::refc_obj_class {
public:
    // Every operation but the list query of update only posts its work.
    virtual void update(const tovu::refc_obj<tovu::webapi2::i_client>& client) = 0;
    virtual void session_started(const std::string& id, const std::string& path) = 0;
    virtual void session_ended(const std::string& id) = 0;
    virtual void set_code(const std::string& id, const std::string& code) = 0;
    virtual void session_moved(const std::string& old_id, const std::string& new_id) = 0;
    virtual void session_active(const std::string& id) = 0;
    virtual void mark_dirty(const std::string& id) = 0;
    virtual void mark_all_dirty() = 0;
};

// The one updater of the grid, made on first request and kept for the life
// of the process.
tovu::refc_obj<i_sessions_updater> get_sessions_updater(const std::string& grid);

// The state path of a grid's sessions.
std::string sessions_state_path(const std::string& grid);

}  // namespace velmora
