// The detailed system report: the output of the system tool system_profiler
// (on Linux its stand-in, found through the search path), as XML for a Mac
// requester and as CR LF text for any other.
#pragma once

#include <string>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"

namespace vorq_system_report {

enum system_report_type : int32_t {
    report_mac = 1,
    report_windows = 2,
    report_other = 3,
};

class sys_report_i : public tovu::refc_obj_class {
public:
    virtual void cancel() = 0;
    // The report; empty when the tool failed or ran past its limit.
    virtual netbuf generate() = 0;
};

tovu::refc_obj<sys_report_i> get_system_report(system_report_type type);
// "mac" gives type 1, a platform beginning with "win" type 2, any other 3.
tovu::refc_obj<sys_report_i> get_system_report(const std::string& platform);
system_report_type report_type_of(const std::string& platform);

// The tool's limit, seconds.
constexpr int k_report_limit = 60;

}  // namespace vorq_system_report
