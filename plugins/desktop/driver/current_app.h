// The process and the user session: a counted wrapper of the running
// application, one process-wide handler for the session's notices
// (1 became active, 0 resigned active, 2 will power off) and the test
// whether this session owns the console.
#pragma once
#include <cstdint>
#include <string>

#include "tovu-rpt/refc.h"

namespace osx {

class osx_application_ifc : public tovu::refc_obj_class {
public:
    bool handles_own_release() override { return false; }
    // The process name.
    virtual std::string name() = 0;
    // Asks the application to end.
    virtual void terminate() = 0;
    virtual int32_t default_zero() { return 0; }
    virtual int32_t default_minus_one() { return -1; }
};

tovu::refc_obj<osx_application_ifc> create_current_app();

}  // namespace osx

namespace desktop {

// The notice's code and the notification (none here: null).
typedef void (*workspace_handler)(int32_t code, void* notification);
// Installs the one handler of the process (null drops the notices); a
// handler equal to the current one changes nothing. It runs on the
// streamer's main thread, elsewhere on one serial queue, in arrival order.
void register_workspace_handler(workspace_handler handler);
bool running_as_console_user();

}  // namespace desktop
