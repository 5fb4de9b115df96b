// The detailed system report through system_profiler.
#include "modules/sysinfo/system_report.h"

#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/process.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/threads.h"

namespace vorq_system_report {

namespace {

class sys_report_impl : public sys_report_i {
public:
    explicit sys_report_impl(system_report_type type) : m_type(type) {}
    // A report already running cannot be called back: the tool runs to its
    // end or its limit.
    void cancel() override {}
    netbuf generate() override;

private:
    system_report_type m_type;
    tovu::rec_mutex m_mutex;
};

netbuf sys_report_impl::generate() {
    std::vector<std::string> args{"-detailLevel", "mini"};
    const system_report_type type = m_type == report_mac ? report_mac : report_other;
    if (type == report_mac)
        args.push_back("-xml");
    netbuf out;
    try {
        int64_t status = -1;
        std::string text = tovu::process::system_immediate("system_profiler", args, &status, k_report_limit);
        // A tool that failed wrote no report worth sending (-1: still being
        // reaped after its output ended).
        if (status != 0 && status != -1)
            throw tovu::exception("system_profiler ended with status " + std::to_string(status));
        if (type == report_other) {
            std::string crlf;
            crlf.reserve(text.size() + text.size() / 16);
            for (char c : text) {
                if (c == '\n')
                    crlf += '\r';
                crlf += c;
            }
            text.swap(crlf);
        }
        out.append(text);
    } catch (const tovu::exception& e) {
        tovu::errlog("System Report").fmt_verbose("failed to retrieve info using system profiler: %1%", e.description());
        return netbuf();
    }
    return out;
}

}  // namespace

system_report_type report_type_of(const std::string& platform) {
    if (platform == "mac")
        return report_mac;
    if (platform.compare(0, 3, "win") == 0)
        return report_windows;
    return report_other;
}

tovu::refc_obj<sys_report_i> get_system_report(system_report_type type) {
    return tovu::refc_obj<sys_report_i>(new sys_report_impl(type));
}

tovu::refc_obj<sys_report_i> get_system_report(const std::string& platform) {
    return get_system_report(report_type_of(platform));
}

}  // namespace vorq_system_report
