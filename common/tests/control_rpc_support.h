// What the control RPC tests share.
#pragma once

#include <functional>
#include <string>

#include "common/control_rpc.h"

namespace control_rpc_test {

// The code of the control_rpc::exception f throws (its text into *text), or 0.
inline int32_t code_of(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const vorq::control_rpc::exception& e) {
        if (text)
            *text = e.text;
        return e.code;
    }
    return 0;
}

}  // namespace control_rpc_test
