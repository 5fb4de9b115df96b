// The talk plug-in inside the host: its entry and the process-wide pieces
// (manager, executors, counters), the talk session with its call state, the
// audio session and socket, and the video module's stand-in.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/vorqjson.h"

namespace tovu {
class init;
}

namespace talk {

// Live objects, published to the host.
extern int32_t g_data_count;
extern int32_t g_socket_count;
extern int32_t g_session_count;
extern int32_t g_options_count;
extern int32_t g_handler_count;
extern int32_t g_handle_connection_count;
extern int32_t g_audio_common_count;
extern int32_t g_audio_socket_count;
extern int32_t g_audio_session_count;
extern int32_t g_video_session_count;
extern int32_t g_video_socket_count;

using plugin::live_count;

extern tovu::init* g_framework;

// The pointer a handle holds, null for an empty one (get() throws there).
template <class T>
T* raw(const tovu_abi::refc_obj<T>& h) {
    return h ? h.get() : nullptr;
}

// The info record: its tree and its stored bytes.
vorqjson::element info_tree();
const char* info_packet(int& length);

// What load_plugin_v4 does once the framework copy runs; false when the
// host's table is too old for it (it has no scheduler pool before 20).
bool register_talk(plugin_abi::init_ifc* host);
void register_audio(plugin_abi::init_ifc* host);
void register_video(plugin_abi::init_ifc* host);

// 0: the talk thread (call logic, audio and video modules); 1: a queue over
// the scheduler pool.
tovu::executor get_executor(int index);

// A module socket as the manager keeps it.
class sink : public plugin_abi::socket_sink {
public:
    virtual vorqjson::element call_handler(xapi_in<std::string> name, xapi_in<vorqjson::element> args) = 0;
};

class talk_manager : public tovu::refc_obj_class {
public:
    class data : public tovu::refc_obj_class {
    public:
        explicit data(const std::string& p) : path(p) {}
        void expire(int);
        tovu_abi::refc_obj<sink> socket;
        tovu::fut<bool> ready;
        std::string path;

    private:
        live_count m_live{&g_data_count};
    };

    talk_manager();
    tovu::executor executor() { return m_executor.get_executor(); }
    // On the manager's executor only.
    void manage_socket(const std::string& path, tovu_abi::refc_obj<sink> socket, bool add);
    void release_sockets(const std::string& prefix);
    tovu::refc_obj<data> find_or_create(const std::string& path, bool& created);
    size_t size() const { return m_sockets.size(); }

private:
    tovu::queued_executor m_executor;
    std::map<std::string, tovu::refc_obj<data>> m_sockets;
};

tovu::refc_obj<talk_manager> manager();
void manage(plugin_abi::session_program_ifc* program, const std::string& name, tovu_abi::refc_obj<sink>& socket,
            bool add);

// The session's user-interface path ("this"), read from its root state.
std::string this_path(plugin_abi::session_program_ifc* program);

plugin_abi::session_plugin_ifc* talk_factory(plugin_abi::session_program_ifc* program);
plugin_abi::session_plugin_ifc* create_video_session(plugin_abi::session_program_ifc* program);

// The parts of the audio socket's peer messages: the command, and for
// "init" the peer's playback device count. False for a message that does
// not hold them.
struct audio_message {
    std::string command;
    int32_t playback_devices = 0;
    netbuf rest;
};
bool read_audio_message(const netbuf& packet, audio_message& out);

}  // namespace talk
