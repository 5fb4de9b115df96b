// The guard around every call from the host into a plug-in: a defect that
// escapes the callee is logged in the caller's context with the caller's
// source line, then passed on.
#pragma once

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"

namespace velmora {

template <class F>
auto guarded_call(const tovu::errlog& log, int line, F&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const tovu::exception& e) {
        log.fmt_verbose("bug in common: %2% line: %1%", line, e.description());
        throw;
    } catch (...) {
        log.fmt_verbose("bug in common: NA line: %1%", line);
        throw;
    }
}

}  // namespace velmora
