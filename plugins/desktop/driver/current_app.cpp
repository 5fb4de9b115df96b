/*
 * Wraps the running process as an application object and passes session notices to one registered
 * handler. A notice arrives in notice(), which copies the handler under the mutex and queues a
 * task for the main queue, or for a private serial queue when there is no main one. The handler
 * thus never runs inside the notifying call or under the lock.
 */
#include "plugins/desktop/driver/current_app.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "plugins/desktop/plugin/encoder_proxy.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/timer.h"
#include "plugins/desktop/x11/workspace_events.h"

namespace osx {
namespace {

class osx_current_app_impl final : public osx_application_ifc {
public:
    std::string name() override {
        std::string comm;
        try {
            tovu::get_file(comm, "/proc/self/comm");
        } catch (const std::exception&) {
        }
        // The kernel ends the name with a newline. If the file could not be read the name is
        // simply empty.
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        return comm;
    }
    // As the system asks a program to end.
    void terminate() override { ::kill(getpid(), SIGTERM); }
};

}  // namespace

tovu::refc_obj<osx_application_ifc> create_current_app() {
    return tovu::refc_obj<osx_application_ifc>(new osx_current_app_impl);
}

}  // namespace osx

namespace desktop {
namespace {

std::mutex g_mutex;
workspace_handler g_handler = nullptr;

// Carries its own copy of the handler, so a notice already queued still goes to the handler that
// was installed when it arrived.
struct notice_task {
    workspace_handler handler;
    int32_t code;
    void run() { handler(code, nullptr); }
};

tovu::queued_executor& serial_queue() {
    // Made on first use and never freed, so tasks still queued at exit do not meet a destroyed
    // queue.
    static auto* q = new tovu::queued_executor(tovu::scheduler_pool());
    return *q;
}

void notice(int code) {
    workspace_handler h;
    {
        std::lock_guard<std::mutex> l(g_mutex);
        h = g_handler;
    }
    if (!h)
        return;
    const tovu::runnable r = tovu::runnable_f<notice_task>::make(new notice_task{h, int32_t(code)});
    const tovu::executor main = main_queue();
    if (!main.is_null())
        main.execute(r);
    else
        serial_queue().execute(r);
}

}  // namespace

void register_workspace_handler(workspace_handler handler) {
    {
        std::lock_guard<std::mutex> l(g_mutex);
        if (handler == g_handler)
            return;
        g_handler = handler;
    }
    // The platform is given notice() rather than the handler itself; a null handler removes the
    // subscription as well.
    platform::workspace_events::set_handler(handler ? platform::workspace_events::handler(&notice)
                                                    : platform::workspace_events::handler());
}

bool running_as_console_user() {
    bool on_console = false;
    // A session that cannot be queried counts as not on the console.
    if (!platform::session_on_console(&on_console)) {
        tovu::fmt_dbg("running_as_console_user").fmt_verbose("Unable to get session dictionary.");
        return false;
    }
    return on_console;
}

}  // namespace desktop
