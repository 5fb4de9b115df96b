// The stream buffer and the stream jitter buffer; each serialises all of its
// operations on its own lock (read runs on the playback thread).
#include "plugins/talk/tessik/streams.h"

#include <algorithm>

#include "plugins/talk/tessik/audio_processor.h"
#include "tovu-rpt/threads.h"

namespace tessik {

namespace {

class tessik_audio_buffer : public i_audio_stream_buffer {
public:
    explicit tessik_audio_buffer(const audio_format& input) : m_input_format(input) { prepare(m_output_format); }

    uint32_t read(uint32_t frames, netbuf& out, bool& flag) override {
        tovu::rec_lock lock(m_lock);
        flag = m_ended;
        // 64-bit: a large request must not wrap into a small one.
        const uint64_t bytes = uint64_t(m_output_format.bytes_per_sample()) * frames * m_output_format.channels;
        if (bytes <= uint64_t(m_data.size())) {
            out.append(netbuf(m_data, 0, int(bytes)));
            m_data.erase_front(int(bytes));
            m_frames -= frames;
            return frames;
        }
        const uint32_t held = m_frames;
        out.append(m_data);
        m_data.clear();
        m_frames = 0;
        return held;
    }

    audio_format output_format() override { return m_output_format; }

    void set_output_format(const audio_format& format) override {
        if (format == m_output_format) return;
        prepare(format);
    }

    audio_format input_format() override { return m_input_format; }

    void set_input_format(const audio_format& format) override {
        {
            tovu::rec_lock lock(m_lock);
            m_input_format = audio_format(format.sample_type, format.sample_rate, format.channels);
        }
        prepare(m_output_format);
    }

    void write(const netbuf& data) override {
        tovu::rec_lock lock(m_lock);
        m_ended = false;
        if (m_transform) {
            netbuf converted;
            m_transform->process(data, converted);
            m_data.append_move(converted);
        } else {
            m_data.append(data);
        }
        // A type outside the table has no sample size: nothing counts as held.
        m_frames = frame_bytes() ? uint32_t(uint64_t(m_data.size()) / frame_bytes()) : 0;
    }

    void mark_end() override {
        tovu::rec_lock lock(m_lock);
        m_ended = true;
    }

private:
    uint64_t frame_bytes() const {
        return uint64_t(m_output_format.bytes_per_sample()) * m_output_format.channels;
    }

    void prepare(const audio_format& output) {
        tovu::rec_lock lock(m_lock);
        // The transform comes first: when it cannot be made nothing changes.
        tovu::refc_obj<i_audio_transform> transform;
        if (m_input_format != output) transform = create_audio_transform(m_input_format, output);
        m_output_format = audio_format(output.sample_type, output.sample_rate, output.channels);
        m_transform = transform;
        m_data.clear();
        m_frames = 0;
    }

    tovu::rec_mutex m_lock;
    netbuf m_data;
    bool m_ended = true;
    audio_format m_input_format;
    tovu::refc_obj<i_audio_transform> m_transform;
    audio_format m_output_format{sample_s16, 16000, 1};
    uint32_t m_frames = 0;
};

class tessik_speex_jitter_buffer : public i_audio_stream_jitter_buffer {
public:
    tessik_speex_jitter_buffer(int32_t kind, const audio_frame_format& input)
        : m_jitter(create_jitter_buffer(kind)), m_input_format(input) {
        update_transform();
    }

    uint32_t read(uint32_t frames, netbuf& out, bool& flag) override {
        tovu::rec_lock lock(m_lock);
        if (!m_jitter) return 0;
        const uint32_t sample_bytes = m_output_format.bytes_per_sample();
        if (!sample_bytes) return 0;
        while (m_pending_samples < frames) {
            audio_jitter_packet packet;
            uint32_t depth = 0;
            const uint32_t code = m_jitter->get(packet, &depth, flag);
            if (code == jitter_dropped) continue;
            if (code != jitter_delivered || packet.data.empty()) break;
            netbuf converted;
            if (m_transform)
                m_transform->process(packet.data, converted);
            else
                converted = packet.data;
            m_pending_samples += uint32_t(converted.size()) / sample_bytes;
            m_pending.append_move(converted);
        }
        const uint32_t n = std::min(m_pending_samples, frames);
        if (n) {
            m_pending_samples -= n;
            out.append(netbuf(m_pending, 0, int(n * sample_bytes)));
            m_pending.erase_front(int(n * sample_bytes));
        }
        return n;
    }

    audio_format output_format() override { return m_output_format; }

    // Always mono: a request for more channels never equals the stored
    // format and resets the stream each time.
    void set_output_format(const audio_format& format) override {
        if (format == m_output_format) return;
        tovu::rec_lock lock(m_lock);
        if (format == m_output_format) return;
        m_pending_samples = 0;
        m_pending.clear();
        m_output_format = audio_format(format.sample_type, format.sample_rate, 1);
        update_transform();
    }

    void set_input_format(const audio_frame_format& format) override {
        if (format == m_input_format) return;
        tovu::rec_lock lock(m_lock);
        m_input_format = format;
        m_pending_samples = 0;
        m_pending.clear();
        update_transform();
    }

    void put(uint16_t sequence, const audio_jitter_packet& packet) override {
        tovu::rec_lock lock(m_lock);
        if (m_jitter) m_jitter->put(sequence, packet);
    }

private:
    void update_transform() {
        const audio_format input(m_input_format.sample_type, m_input_format.sample_rate, m_input_format.channels);
        if (input != m_output_format)
            m_transform = create_audio_transform(input, m_output_format);
        else
            m_transform.reset();
    }

    tovu::rec_mutex m_lock;
    tovu::refc_obj<i_audio_jitter_buffer> m_jitter;
    netbuf m_pending;
    uint32_t m_pending_samples = 0;
    audio_frame_format m_input_format;
    audio_format m_output_format{sample_s16, 16000, 1};
    tovu::refc_obj<i_audio_transform> m_transform;
};

}  // namespace

tovu::refc_obj<i_audio_stream_buffer> create_audio_buffer(const audio_format& input_format) {
    return tovu::refc_obj<i_audio_stream_buffer>(new tessik_audio_buffer(input_format));
}

tovu::refc_obj<i_audio_stream_jitter_buffer> create_stream_jitter_buffer(int32_t kind,
                                                                        const audio_frame_format& input_format) {
    return tovu::refc_obj<i_audio_stream_jitter_buffer>(new tessik_speex_jitter_buffer(kind, input_format));
}

}  // namespace tessik
