#include "qml_velmora/connect_restore.h"

#include <QEventLoop>
#include <QMetaObject>
#include <algorithm>
#include <exception>
#include <thread>

#include "common/saved_state.h"
#include "qml_velmora/session_cb.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/ipc.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/tovu_packet.h"

namespace velmora_qml {

namespace {

// The session core may wait minutes for the session's lock or for the user
// to reach the console; that wait runs on a thread of its own while the GUI
// thread goes on serving its events, so the watchdog sees it alive.
bool check_off_gui_thread(cb& session, std::string& holder) {
    bool answer = false;
    std::exception_ptr failure;
    QEventLoop loop;
    std::thread worker([&] {
        try {
            answer = session.connect_check(&holder);
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    if (failure) std::rethrow_exception(failure);
    return answer;
}

// A file the shared side saved holds the desk's private key for the
// server: that side resumes in a desk's slot and continues its session, so
// its waiting client sees it back. Any other file joins as a client, as a
// client's own file does.
bool saved_by_desk(const std::string& file) {
    try {
        const vorqjson::element saved = velmora::restore_file_read(tovu::expand_filename(file));
        const vorqjson::element* params = saved.c_get("session_params");
        const vorqjson::element* key = params ? params->c_get("desk_private_key") : nullptr;
        return key && key->c_string() && !key->c_string()->empty();
    } catch (const tovu::exception&) {
        return false;
    }
}

void withdraw(const std::string& file) {
    const tovu::errlog log("check_connect_restore");
    std::string service = "velmora_helper";
    if (tovu::instant_app) {
        std::string id = tovu::basename(file);
        if (id.compare(0, 4, ".dat") == 0) throw tovu::exception("invalid restore file: " + id);
        if (id.find(".dat") == std::string::npos) {
            log.fmt_verbose("failed to extract restore id");
            throw tovu::exception("could not extract restore id");
        }
        replace_all(id, ".dat", "");
        service += "_" + id;
    }
    log.fmt_verbose("unregister with %1%", service);
    std::string command;
    tovu_packet<std::string>::push(command, file);
    tovu_packet<std::string>::push(command, std::string("rnr_resign"));
    tovu::ipc::sendCommand(service, command, nullptr);
}

}  // namespace

bool check_connect_restore(const std::vector<std::string>& args) {
    const auto option = std::find(args.begin(), args.end(), "--connect-restore");
    if (option == args.end()) return false;
    const std::string file = option + 1 == args.end() ? std::string() : *(option + 1);
    velmora::count_auto_close();
    velmora::check_session_limit();
    const bool desk = !file.empty() && saved_by_desk(file);
    tovu::object<cb> session(new cb(!desk, std::string(), std::string()));
    std::string holder;
    if (!check_off_gui_thread(*session.get(), holder)) {
        if (!holder.empty()) throw tovu::exception("session in use by another process (" + holder + ")");
        if (!file.empty()) withdraw(file);
        throw tovu::exception("invalid connect resume specified");
    }
    vorqjson::element grid;
    std::string grid_conf;
    if (session->state().state_get("session_params.grid_conf", grid) && vorqjson::simplify(&grid, grid_conf))
        session->config()->set("grid_conf", grid_conf);
    if (desk)
        session->requestcode();
    else
        session->connect();
    return true;
}

}  // namespace velmora_qml
