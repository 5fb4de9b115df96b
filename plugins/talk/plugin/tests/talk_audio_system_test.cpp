// Work that needs the audio devices waits for the platform's first list:
// a call taken while the devices were still being found opened none and
// its peer never heard of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/talk/plugin/talk_audio.h"
#include "tovu-rpt/tests/test_support.h"
#include "plugins/talk/audio/virtual_audio.h"

namespace {

using velmora_audio::virtual_device;
using velmora_audio::virtual_hardware;

TEST(TalkAudioSystem, WorkWaitsForTheDeviceListInOrder) {
    struct start_case {
        const char* backend;
        const char* pulse_server;
        std::string devices;  // playback devices the waiting work sees
    };
    // Two speakers the list finds; a PulseAudio server that is not there,
    // where the waiting work runs all the same, finding none.
    const start_case cases[] = {{"virtual", "", "2"}, {"pulse", "unix:/nonexistent/velmora-no-pulse", "0"}};
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.backend);
        velmora_test::scoped_env backend{"VELMORA_AUDIO", c.backend};
        velmora_test::scoped_env server{"PULSE_SERVER", c.pulse_server};
        virtual_hardware& hw = virtual_hardware::instance();
        hw.reset();
        for (uint32_t n : {42u, 43u}) {
            virtual_device d;
            d.number = n;
            d.name = "Speakers " + std::to_string(n);
            d.output = true;
            hw.add(d);
        }
        tovu::refc_obj<talk::audio_system> system(new talk::audio_system);
        // It lives for the process, as in the plug-in (its platform's sink
        // holds it).
        static auto* kept = new std::vector<tovu::refc_obj<talk::audio_system>>;
        kept->push_back(system);
        tovu::pcall_(system.get()->executor1(), [system] {
            try {
                system.get()->init();
            } catch (const tovu::exception&) {
                system.get()->devices_listed();
            }
        });
        velmora_test::event_recorder events;
        for (const char* step : {"first", "second", "third"})
            system.get()->when_listed(system.get()->executor2(), [&events, system, step] {
                events.add(step, std::to_string(system.get()->playback_device_count()));
            });
        ASSERT_TRUE(events.wait("third", c.devices));
        std::vector<std::string> seen;
        for (const auto& e : events.get())
            seen.push_back(e.what + " " + e.value);
        EXPECT_EQ(seen, (std::vector<std::string>{"first " + c.devices, "second " + c.devices, "third " + c.devices}));
        // Once the list is in, work runs without waiting.
        system.get()->when_listed(system.get()->executor2(), [&events] { events.add("later", ""); });
        EXPECT_TRUE(events.wait("later", ""));
        hw.reset();
    }
}

}  // namespace
