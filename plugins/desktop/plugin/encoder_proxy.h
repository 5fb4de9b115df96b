// The encoder in a process of its own. start_proxy_streamer answers an
// encoder_ifc whose calls travel as tagged ipc v2 messages to the streamer
// executable vexa_stream, started beside this library; there the real
// vexa::encoder runs, and its transport calls travel back to the sink.
// Each side sends a heartbeat every second; the streamer's log lines end up
// in this process's log with a "+" in front.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plugins/desktop/vexa/encoder.h"
#include "tovu-rpt/executor.h"

namespace desktop {

// The proxy of one stream; sink is the stream's side of the encoder. lost,
// when given, runs just before the sink's close when the streamer ended (or
// never came) without the stream being stopped and without the encoder
// ending it: a streamer that died.
tovu::refc_obj<vexa::encoder_ifc> start_proxy_streamer(const tovu::refc_obj<vexa::encoder_ifc::transport>& sink,
                                                       std::function<void()> lost = {});

// The streamer's connection and main-thread event loop; its exit code
// (616 when the arguments name no server after "-ipc").
int handle_proxy_process_int(const std::vector<std::string>& args);

// The file of the library (or program) that holds this code.
std::string get_this_dll_path();

// Tasks for the streamer's main thread, run by its event loop; a null
// executor outside the streamer's loop.
tovu::executor main_queue();

// Server-name counter of this process (tests see which name comes next).
int proxy_count();

}  // namespace desktop

// The streamer's whole run, arguments from the process itself; the exit code.
extern "C" __attribute__((visibility("default"))) int VexaStream();
