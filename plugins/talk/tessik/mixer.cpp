// Saturating sum of mono streams. Runs inside the device's real-time
// callback: pieces are read in place and nothing is allocated per sample.
#include "plugins/talk/tessik/mixer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "tovu-rpt/exception.h"

namespace tessik {

namespace {

// The mixer's record of one stream. stop and finish only change fields here and do not call the
// sink; the next mix reads those fields, takes the channel out and reports the end.
class tessik_mixer_channel : public i_audio_mixer_channel {
public:
    tessik_mixer_channel(const tovu::refc_obj<i_audio_stream>& stream,
                         const tovu::refc_obj<i_audio_mixer_channel_sink>& sink)
        : m_sink(sink), m_stream(stream) {}

    void stop() override {
        // An empty stream is what mix takes as stopped, so frames the stream still held are not
        // played.
        m_stream.reset();
        m_finish = true;
    }
    void finish() override { m_finish = true; }

    tovu::refc_obj<i_audio_mixer_channel_sink> m_sink;
    tovu::refc_obj<i_audio_stream> m_stream;
    // Frames read from the stream and not yet reported as played: mix adds to it, advance takes
    // away.
    uint32_t m_queued = 0;
    bool m_finish = false;
};

// Walks a buffer's samples one at a time across its pieces; a sample split
// between two pieces is joined.
template <class T>
class sample_reader {
public:
    explicit sample_reader(const netbuf& b) : m_it(b) { load(); }

    // Answers false once the pieces run out and leaves v untouched; a sample cut off at the very
    // end is dropped. With 16-bit samples in pieces of 3 and 1 bytes, the second sample takes one
    // byte from each.
    bool next(T& v) {
        char bytes[sizeof(T)];
        size_t have = 0;
        while (have < sizeof(T)) {
            if (!m_it.valid()) return false;
            // Also true for a piece of length 0, which is skipped by going round the loop again.
            if (m_at == m_length) {
                m_it.next();
                load();
                continue;
            }
            const size_t take = std::min(sizeof(T) - have, size_t(m_length - m_at));
            std::memcpy(bytes + have, m_data + m_at, take);
            have += take;
            m_at += int(take);
        }
        std::memcpy(&v, bytes, sizeof(T));
        return true;
    }

private:
    void load() {
        m_at = 0;
        m_length = 0;
        if (m_it.valid()) m_it.get(m_data, m_length);
    }

    netbuf::iterator m_it;
    const char* m_data = nullptr;
    int m_length = 0;
    int m_at = 0;
};

// Adds a mono piece to the first n frames of out and limits every sum to lo ... hi. W must hold
// the sum of two T: 30000 + 30000 is 60000 in int32_t and comes out as 32000. Because the limit
// applies after each stream, the order of streams can matter: 20000, 20000, -10000 ends at 22000,
// not 30000. If the piece ends early, the remaining frames keep what they had.
template <class T, class W>
void add_into(char* out, uint32_t channels, uint32_t n, const netbuf& piece, W lo, W hi) {
    sample_reader<T> reader(piece);
    T s;
    for (uint32_t i = 0; i < n && reader.next(s); ++i) {
        char* frame = out + size_t(i) * channels * sizeof(T);
        T first;
        // Reading one channel is enough: mix clears the buffer first and each addition writes the
        // same value to all channels of the frame.
        std::memcpy(&first, frame, sizeof(T));
        const T v = T(std::max(lo, std::min(hi, W(first) + W(s))));
        for (uint32_t c = 0; c < channels; ++c)
            std::memcpy(frame + c * sizeof(T), &v, sizeof(T));
    }
}

class tessik_mixer : public i_audio_mixer {
public:
    explicit tessik_mixer(const audio_format& format)
        : m_format(format.sample_type, format.sample_rate, format.channels),
          m_low_water(format.sample_rate * 40 / 1000) {}

    // Channels that mix has already ended are no longer in the map, so their sinks are not called
    // again here.
    ~tessik_mixer() override {
        for (auto& c : m_channels)
            if (c.second->m_sink) c.second->m_sink->ended();
    }

    audio_format format() override { return m_format; }

    tovu::refc_obj<i_audio_mixer_channel> add_channel(const tovu::refc_obj<i_audio_stream>& stream,
                                                      const tovu::refc_obj<i_audio_mixer_channel_sink>& sink) override {
        if (!stream) throw tovu::exception("invalid_stream");
        tovu::refc_obj<tessik_mixer_channel> c(new tessik_mixer_channel(stream, sink));
        // The map holds its own reference, so the stream plays on even if the caller drops the
        // returned handle.
        m_channels[c.get()] = c;
        return tovu::refc_obj<i_audio_mixer_channel>(c.get());
    }

    uint32_t mix(void* out, uint32_t frames) override {
        char* o = static_cast<char*>(out);
        std::memset(o, 0, size_t(m_format.bytes_per_sample()) * frames * m_format.channels);
        uint32_t result = 0;
        // Channels to drop are gathered first, since erasing from the map inside the loop would
        // invalidate its iterator. The references also keep each channel alive after its erase,
        // while its sink is called.
        std::vector<tovu::refc_obj<tessik_mixer_channel>> ending;
        for (auto& entry : m_channels) {
            tessik_mixer_channel& c = *entry.second;
            if (!c.m_stream) {
                ending.push_back(entry.second);
                continue;
            }
            // True while less than the low water is read but unplayed: at 16000 Hz, 480 queued
            // frames are short and 640 are not.
            bool is_short = c.m_queued < m_low_water;
            netbuf piece;
            const uint32_t n = c.m_stream->read(frames, piece, is_short);
            // Having no frames is not an end in itself: without finish the channel stays and is
            // asked again at the next mix.
            if (!n) {
                if (c.m_finish) ending.push_back(entry.second);
                continue;
            }
            c.m_queued += n;
            // A stream answering more than was asked never writes past out.
            const uint32_t fill = std::min(n, frames);
            if (m_format.sample_type == sample_s16)
                add_into<int16_t, int32_t>(o, m_format.channels, fill, piece, -32000, 32000);
            else if (m_format.sample_type == sample_float)
                add_into<float, float>(o, m_format.channels, fill, piece, -1.0f, 1.0f);
            // Streams lie over one another, so the longest counts: 160 and 320 frames give 320,
            // not 480.
            result = std::max(result, n);
        }
        for (auto& c : ending) {
            if (m_channels.erase(c.get()) && c->m_sink) c->m_sink->ended();
        }
        return result;
    }

    void advance(uint32_t frames) override {
        // Limited to what is queued, as the unsigned count would wrap: 100 queued and 480 played
        // leaves 0.
        for (auto& c : m_channels)
            c.second->m_queued -= std::min(c.second->m_queued, frames);
    }

private:
    audio_format m_format;
    // In frames, 40 ms of audio: 640 at 16000 Hz.
    uint32_t m_low_water;
    // Ordered by the channel's address.
    std::map<tessik_mixer_channel*, tovu::refc_obj<tessik_mixer_channel>> m_channels;
};

}  // namespace

tovu::refc_obj<i_audio_mixer> create_audio_mixer(const audio_format& format) {
    return tovu::refc_obj<i_audio_mixer>(new tessik_mixer(format));
}

}  // namespace tessik
