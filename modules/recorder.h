// The recording file writer: stream copies handed over under "rec.data"
// become one ".vqz" file ("VRQ_SR", a sorted key=value header, a zero byte,
// then C records announcing streams and D records carrying their data with
// millisecond times). All work runs on the recorder's own thread; callers
// never wait for the disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tovu-rpt/files.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"

namespace vorq_recording {

class recorder_i : public tovu::refc_obj_class {
public:
    // Queues one hand-off packet: data, then part, kind and side strings.
    virtual void write(const netbuf& packet) = 0;
    // Begins a new file: header, then the records of packets written from
    // now on. Each file announces its own streams and counts its own times.
    virtual void start(std::unique_ptr<tovu::xfile> file,
                       const std::map<std::string, std::string>& header) = 0;
    // Continues a file opened for appending, the packets waiting first;
    // times count from base_time.
    virtual void resume(std::unique_ptr<tovu::xfile> file, int64_t base_time) = 0;
    virtual void close() = 0;
    // Monotonic milliseconds when the current file (or pre-buffer) began;
    // waits for the recorder thread.
    virtual int64_t begin_time() = 0;
    // The base of the D-record times; read on the caller's thread.
    virtual uint32_t base_time() = 0;
};

tovu::refc_obj<recorder_i> get_recorder();

// Packets waiting without a file are bounded by this many bytes.
constexpr int32_t k_prebuffer_limit = 5242880;


// Live recorders (tests).
extern int32_t g_recorder_count;

}  // namespace vorq_recording
