// The contract between the application and its plug-in libraries.
//
// Host and plug-ins are built and loaded separately (with different C++
// libraries), so only these interfaces, the xapi views and raw netbuf
// handles cross between them. Interface tables keep their slot order for
// ever; operations return integers (0 success, 1 failure) and never let an
// exception through. Every interface but init_ifc is counted: slots 0 and 1
// are add_ref and release; an object starts with a count of 0, a returned
// pointer carries no reference and a pointer passed in is borrowed for the
// call.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "tovu-rpt/refc.h"
#include "tovu-rpt/tovu_abi.h"
#include "tovu-rpt/tovu_abi_xapi.h"

namespace plugin_abi {

// Where a settings value comes from; precedence rises with the value.
enum settings_origin : int32_t {
    DefaultValue = -1,
    Binary = 0,
    ConfigurationIni = 1,
    GridUser = 2,
    GridSession = 3,
    RegistryLocalMachine = 4,
    RegistryCurrentUser = 5,
    CommandLine = 6,
    RunningSession = 7,
    FeaturesSession = 8,
};

// A watcher of state paths: told the changed path relative to the watched
// one ("" for the path itself, else beginning with "." or "[").
class state_notify_ifc : public tovu_abi::refc_obj_class {
public:
    virtual int32_t notify(xapi_in<std::string> path) = 0;
};

// A state handler: answers through result (value or error text), returns 0.
class state_callback_ifc : public tovu_abi::refc_obj_class {
public:
    virtual int32_t state_callback_f(xapi_in<std::string> name, xapi_in<vorqjson::element> args,
                                     xapi_fut<vorqjson::element> result) = 0;
};

// A named callback (process-wide or per session).
class callback_ifc : public tovu_abi::refc_obj_class {
public:
    virtual int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf> data) = 0;
};

// One node of the shared state tree (host side; version 6). Names are paths
// relative to the node; settings operations return 1 without settings and
// 2 when the settings layer finds nothing or refuses.
class state_ifc : public tovu_abi::refc_obj_class {
public:
    virtual int32_t version() = 0;
    virtual state_ifc* sub(xapi_in<std::string> name) = 0;
    virtual state_ifc* clone() = 0;
    virtual int32_t set(xapi_in<std::string> name, xapi_in<vorqjson::element> value,
                        bool notify) = 0;
    virtual int32_t get(xapi_in<std::string> name, xapi_out<vorqjson::element> value) = 0;
    virtual uint32_t size(xapi_in<std::string> name) = 0;
    virtual int32_t del(xapi_in<std::string> name) = 0;
    virtual int32_t notify_manage(xapi_in<std::string> name, state_notify_ifc* watcher, bool add,
                                  bool flush) = 0;
    virtual int32_t callback_manage_plain(xapi_in<std::string> name, state_callback_ifc* handler,
                                          bool add) = 0;
    virtual void callback_invoke(xapi_in<std::string> name, xapi_in<vorqjson::element> args,
                                 xapi_fut<vorqjson::element> result) = 0;
    // flags: low byte 1 registers a prefix handler.
    virtual int32_t callback_manage(xapi_in<std::string> name, state_callback_ifc* handler,
                                    bool add, int32_t flags) = 0;
    virtual int32_t settings_init() = 0;
    virtual int32_t settings_get_string(xapi_in<std::string> name, xapi_out<std::string> value,
                                        xapi_in<settings_origin> wanted,
                                        xapi_out<settings_origin> found) = 0;
    virtual int32_t settings_set_string(xapi_in<std::string> name, xapi_in<std::string> value,
                                        xapi_in<settings_origin> origin) = 0;
    virtual int32_t settings_get(xapi_in<std::string> name, xapi_out<vorqjson::element> value,
                                 xapi_in<settings_origin> wanted,
                                 xapi_out<settings_origin> found) = 0;
    virtual int32_t settings_set(xapi_in<std::string> name, xapi_in<vorqjson::element> value,
                                 xapi_in<settings_origin> origin) = 0;
    virtual int32_t settings_erase(xapi_in<std::string> name, xapi_in<settings_origin> origin) = 0;
    virtual void callback_invoke_ex(xapi_in<std::string> name, xapi_in<vorqjson::element> args,
                                    xapi_fut<vorqjson::element> result, bool fallback) = 0;
    virtual int32_t broadcast_init(xapi_in<std::string> from, xapi_in<std::string> to) = 0;
};

class session_program_ifc;
class session_plugin_ifc;
class socket_sink;

// Host side of one numbered socket (version 1).
class socket_trans : public tovu_abi::refc_obj_class {
public:
    virtual int32_t version() = 0;
    virtual int32_t send(xapi_in<netbuf> data) = 0;
};

// A plug-in's receiver on one socket (version 1).
class socket_sink : public tovu_abi::refc_obj_class {
public:
    virtual int32_t version() = 0;
    virtual void closed() = 0;
    virtual void opened() = 0;
    virtual void reserved_5() = 0;
    virtual int32_t received(xapi_in<netbuf> data) = 0;
    virtual int32_t forwarded(xapi_in<netbuf> data) = 0;
};

// A plug-in's object for one session (version 2).
class session_plugin_ifc : public tovu_abi::refc_obj_class {
public:
    virtual int32_t version() = 0;
    virtual void stop() = 0;
    virtual uint32_t init() = 0;
    virtual bool accept(uint32_t peer_version) = 0;
    virtual socket_sink* create_sink(socket_trans* socket) = 0;
    virtual void start() = 0;
};

}  // namespace plugin_abi

namespace tovu_abi {

// Frame interfaces of the frame provider; carried through frame_alloc only.
class image_frame_ifc;
class input_event_ifc;
class image_frame_presented;

}  // namespace tovu_abi

namespace plugin_abi {

// The host's session interface lent to each plug-in object (version 6).
class session_program_ifc : public tovu_abi::refc_obj_class {
public:
    virtual int32_t version() = 0;
    virtual state_ifc* get_state(xapi_in<std::string> name) = 0;
    virtual int32_t callback_manage(xapi_in<std::string> name, callback_ifc* callback,
                                    bool add) = 0;
    virtual int32_t callback_invoke(xapi_in<std::string> name, xapi_in<netbuf> data) = 0;
    virtual int32_t connect_socket(const char* plugin, int32_t socket) = 0;
    virtual int32_t reserved_7() = 0;
    virtual bool is_client() = 0;
    virtual bool is_desk() = 0;
    virtual int32_t reserved_10(xapi_out<std::string> out) = 0;
    virtual int32_t send_session(xapi_in<netbuf> data) = 0;
    virtual tovu_abi::image_frame_ifc* frame_alloc(xapi_in<std::string> path, tovu_abi::Size& size,
                                                   tovu_abi::input_event_ifc* input) = 0;
    virtual int32_t file_select(xapi_in<std::map<std::string, std::string>> options,
                                xapi_out<std::map<std::string, std::string>> result) = 0;
    virtual int32_t chat_append(xapi_in<std::map<std::string, std::string>> fields) = 0;
    virtual int32_t desktop_status(bool streaming, bool control, bool viewing) = 0;
    virtual int32_t instance_folder(xapi_out<std::string> out) = 0;
    virtual int32_t connect_file_save(xapi_in<std::string> data, xapi_out<std::string> path) = 0;
    virtual int32_t connect_file_clear() = 0;
    virtual void enable_plugin(const char* name, bool on) = 0;
    virtual void session_broadcast(xapi_out<std::string> out) = 0;
    virtual void state_path(xapi_out<std::string> out) = 0;

    int32_t chat_line_status(const char* text) {
        const std::map<std::string, std::string> fields{
            {"text", text ? text : ""}, {"header", "simple"}, {"translate", "true"}};
        return chat_append(xapi_in<std::map<std::string, std::string>>(fields));
    }
};

typedef session_plugin_ifc* (*plugin_factory)(session_program_ifc* program);
typedef const char* (*plugin_info)(int& length);
typedef void (*translate_result)(void* user, void* netbuf_raw);

// The host's process-wide interface (not counted; version 6).
class init_ifc {
public:
    virtual int32_t version() = 0;
    virtual void* runtime_api() = 0;
    virtual int32_t reserved_2() = 0;
    virtual int32_t translate(const char* context, const char* text, translate_result result,
                              void* user) = 0;
    virtual int32_t reserved_4() = 0;
    virtual state_ifc* root_state() = 0;
    virtual int32_t reserved_6() = 0;
    virtual int32_t translate_args(const char* context, const char* text,
                                   xapi_in<std::map<std::string, std::string>> args,
                                   translate_result result, void* user) = 0;
    virtual int32_t register_plugin(const char* name, plugin_factory factory,
                                    plugin_info info) = 0;
    virtual int32_t callback_manage(xapi_in<std::string> name, callback_ifc* callback,
                                    bool add) = 0;
    virtual int32_t callback_invoke(xapi_in<std::string> name, xapi_in<netbuf> data) = 0;
    virtual void register_counter(const char* name, int32_t* counter) = 0;
    virtual tovu_abi::image_frame_ifc* frame_alloc(xapi_in<std::string> path, tovu_abi::Size& size,
                                                   tovu_abi::input_event_ifc* input) = 0;

protected:
    ~init_ifc() = default;
};

// The process's init interface: the host's own in the application, the one
// load_plugin_v4 received in a plug-in.
extern init_ifc* g_init_ifc;

// The count of an implementing class: appended after the interface's own
// slots (the virtual destructor too), so the table keeps its layout. The
// last release deletes the object in the deliverable that made it.
template <class Interface>
class counted : public Interface {
public:
    int32_t add_ref() override { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t release() override {
        const int32_t left = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    virtual ~counted() = default;

private:
    std::atomic<int32_t> m_count{0};
};

}  // namespace plugin_abi
