// Crash reports: arming the crash handler so that a crash starts the program
// again with "--upload-error-report" and the report-data file, and that run's
// upload of the crash files (packed into one compact ".gzt" file) over the
// "CRASHDUMPS" channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovu {

// The caller's record the uploader reports to. States: 0 connecting, 1
// connected, 2 the server wants files (true once the user answered), 3 the
// answer (true: send), 4 sending, 5 done, 6 failed, 7 the uploader is done
// with the record.
struct error_reporting_cb {
    int32_t value = 0;
    int32_t running = 1;
    bool (*set_state)(error_reporting_cb* record, int32_t state) = nullptr;
    void (*set_progress)(error_reporting_cb* record, int32_t value) = nullptr;
};

// Writes "error_rpt.dat" (0600) in the current directory and arms the crash
// handler with the prebuilt command line; an empty executable disarms.
// Throws "buffer_overflow" when the executable path or the arguments do not
// fit their areas.
void error_reporting_watch(const std::string& executable, const std::string& extra_arguments,
                           const std::string& server, const std::string& connect_options,
                           const std::string& reproduce, const std::string& report_id,
                           const std::string& crash_folder, const std::string& extensions);
void error_reporting_clean();
// False unless args carry "--upload-error-report" before their last element;
// true after an upload run; throws the integer 1 when nothing was sent.
// The crash files the server received are deleted; of those it did not,
// only the newest core files stay.
bool error_reporting_check(error_reporting_cb* (*make_record)(), const std::vector<std::string>& args);

// The upload alone, as error_reporting_check runs it once the compact file
// exists: files are offered to data's "connect" (with its "connect_options"
// and "reproduce", as "error_rpt.dat" holds them), small travels with the
// offer, and each file is deleted once the server wants it or not. The
// number of files the server said it received.
size_t error_reporting_upload(error_reporting_cb* record, const std::map<std::string, std::string>& data,
                              const std::vector<std::string>& files, const std::string& small);

// The split of the extra arguments at arming time.
std::vector<std::string> split_crash_arguments(const std::string& text);

}  // namespace tovu

namespace velmora {

// The record of a run without a dialog: every question is answered yes, and
// each state and progress value is printed as a line on standard output.
tovu::error_reporting_cb* quiet_error_reporting_cb();

}  // namespace velmora
