// Fetching and starting the sibling product: an update run that asks only
// for the program's build, writes it into the instance folder's "client"
// folder and starts it (progress in the configuration view "program").
#pragma once

#include <string>
#include <vector>

#include <map>

#include "tovu-rpt/fut.h"

namespace velmora {

// A link whose query carries "cmdline": the sibling product with those
// arguments, detached; false at once without one.
tovu::fut<bool> run_external(const std::string& grid, const std::string& link);
// True once the build was started (and, not detached, has ended).
tovu::fut<bool> run_external(const std::string& grid, const std::string& program,
                             const std::vector<std::string>& args, bool detached);
// The same with the connection options given (the grid's otherwise).
tovu::fut<bool> run_external_with(const std::map<std::string, std::string>& options, const std::string& program,
                                  const std::vector<std::string>& args, bool detached);

}  // namespace velmora
