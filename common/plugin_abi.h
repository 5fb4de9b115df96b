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

#include "refc.h"
#include "tovu_abi.h"
#include "tovu_abi_xapi.h"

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
