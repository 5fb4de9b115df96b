#include "helper/ipc_communicator.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "helper/helper.h"
#include "helper/launchd.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

const tovu::errlog g_log("commandReceived");

bool peer_uid(int connection, uid_t& uid) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    uid = cred.uid;
    return true;
}

std::string fail(const std::string& text) {
    g_log.fmt_verbose("%1%", text);
    return text;
}

}  // namespace

bool parse_helper_request(const std::string& request, std::string& command, std::string& argument) {
    std::string packet = request;
    try {
        tovu_packet<std::string>::pop(packet, command);
        tovu_packet<std::string>::pop(packet, argument);
    } catch (const tovu::exception&) {
        return false;
    }
    return true;
}

ipc_communicator::ipc_communicator(const std::string& id)
    : tovu::ipc(id.empty() ? std::string("velmora_helper") : "velmora_helper_" + id, false, false), m_id(id) {
    start();
}

ipc_communicator::~ipc_communicator() { stop(); }

bool ipc_communicator::allowed_peer(uid_t uid) {
    try {
        return uid == 0 || uid == osx::get_console();
    } catch (...) {
        return false;
    }
}

std::string ipc_communicator::commandReceived(const std::string&) { return std::string(); }

std::string ipc_communicator::commandReceived(int connection, const std::string& request) {
    try {
        uid_t uid = 0;
        if (!peer_uid(connection, uid) || !allowed_peer(uid))
            return std::string();
        std::string command, argument;
        if (!parse_helper_request(request, command, argument)) {
            g_log.fmt_verbose("exception");
            return std::string();
        }
        if (command == "rnr_register") {
            if (!tovu::file_exists(installed_executable()))
                return fail("Velmora executable not found");
            const std::optional<std::string> id = restoreIDFromFile(argument);
            if (!id)
                return fail("Invalid restore file");
            // Only the caller's own file: root moves nothing for anyone else.
            const std::optional<std::string> moved = moveRestoreFileIfNeeded(argument, *id, long(uid));
            if (!moved)
                return fail("Failed to move restore file");
            if (!installAgent(*id, installed_executable(), *moved))
                return fail("Failed to install agent");
        } else if (command == "rnr_resign") {
            const std::optional<std::string> id = restoreIDFromFile(argument);
            if (!id)
                return fail("Invalid restore file");
            const bool gone = uninstallAgent(*id);
            if (!gone)
                g_log.fmt_verbose("Failed to uninstall agent for %1%", argument);
            if (gone && !m_id.empty() && *id == m_id)
                uninstallServiceRemove(*id);
            if (!gone)
                return "Failed to uninstall agent for " + argument;
        }
    } catch (...) {
        g_log.fmt_verbose("exception");
    }
    return std::string();
}
