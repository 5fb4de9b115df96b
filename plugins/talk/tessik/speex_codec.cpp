// Speex wideband frames in length-prefixed records, through Debian's
// libspeex (float entry points, 16000 bit/s).
#include <speex/speex.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugins/talk/tessik/codecs.h"

namespace tessik {

namespace {

// What the encoder and the decoder share: the frame format (its size as
// the Speex state reports it), the bit buffer and one frame of floats.
class speex_codec_data {
protected:
    explicit speex_codec_data(bool encoder) {
        speex_bits_init(&m_bits);
        m_state = encoder ? speex_encoder_init(&speex_wb_mode) : speex_decoder_init(&speex_wb_mode);
        spx_int32_t rate = spx_int32_t(m_frame.sample_rate);
        spx_int32_t frame_size = 0;
        if (encoder) {
            speex_encoder_ctl(m_state, SPEEX_SET_SAMPLING_RATE, &rate);
            speex_encoder_ctl(m_state, SPEEX_GET_FRAME_SIZE, &frame_size);
        } else {
            speex_decoder_ctl(m_state, SPEEX_SET_SAMPLING_RATE, &rate);
            speex_decoder_ctl(m_state, SPEEX_GET_FRAME_SIZE, &frame_size);
        }
        m_frame.samples_per_frame = uint32_t(frame_size);
        m_frame_samples = m_frame.channels * m_frame.samples_per_frame;
        m_frame_bytes = m_frame.frame_bytes();
        m_work.resize(m_frame_samples);
    }
    ~speex_codec_data() { speex_bits_destroy(&m_bits); }
    speex_codec_data(const speex_codec_data&) = delete;
    speex_codec_data& operator=(const speex_codec_data&) = delete;

    audio_frame_format m_frame;
    SpeexBits m_bits;
    void* m_state = nullptr;
    std::vector<float> m_work;
    uint32_t m_frame_samples = 0;
    uint32_t m_collected = 0;
    uint32_t m_frame_bytes = 0;
};

void put_le32(char* p, int32_t v) {
    const uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i)
        p[i] = char(u >> (8 * i));
}

int32_t get_le32(const char* p) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= uint32_t(uint8_t(p[i])) << (8 * i);
    return int32_t(u);
}

class speex_encoder : public i_audio_codec, speex_codec_data {
public:
    speex_encoder() : speex_codec_data(true) {
        speex_encoder_ctl(m_state, SPEEX_SET_BITRATE, &m_bitrate);
    }
    ~speex_encoder() override { speex_encoder_destroy(m_state); }

    uint32_t process(const netbuf& in, netbuf& out) override {
        uint32_t appended = 0;
        // A sample split between pieces is joined; a trailing odd byte is
        // not a sample and is dropped.
        bool odd_have = false;
        char two[2];
        for (netbuf::iterator it(in); it.valid(); it.next()) {
            const char* p;
            int n;
            it.get(p, n);
            int i = 0;
            if (odd_have && n > 0) {
                two[1] = p[0];
                appended += push(two, out);
                odd_have = false;
                i = 1;
            }
            for (; i + 2 <= n; i += 2)
                appended += push(p + i, out);
            if (i < n) {
                two[0] = p[i];
                odd_have = true;
            }
        }
        return appended;
    }

private:
    uint32_t push(const char* sample, netbuf& out) {
        int16_t s;
        std::memcpy(&s, sample, 2);
        m_work[m_collected++] = float(s);
        return m_collected == m_frame_samples ? encode_frame(out) : 0;
    }

    uint32_t encode_frame(netbuf& out) {
        m_collected = 0;
        speex_bits_reset(&m_bits);
        speex_encode(m_state, m_work.data(), &m_bits);
        const int n = speex_bits_nbytes(&m_bits);
        if (n <= 0) return 0;
        netbuf record;
        char* room = record.allocate_back(4 + n);
        const int written = speex_bits_write(&m_bits, room + 4, n);
        put_le32(room, written);
        if (written < n) record.erase_back(n - written);
        const uint32_t size = uint32_t(record.size());
        out.append_move(record);
        return size;
    }

    int m_bitrate = 16000;
};

class speex_decoder : public i_audio_codec, speex_codec_data {
public:
    speex_decoder() : speex_codec_data(false) {}
    ~speex_decoder() override { speex_decoder_destroy(m_state); }

    uint32_t process(const netbuf& in, netbuf& out) override {
        if (in.empty()) {
            speex_decode(m_state, nullptr, m_work.data());
            append_frame(out);
            return m_frame_bytes;
        }
        netbuf flat(in);
        const char* p;
        int n;
        flat.whole(p, n);
        if (n < 5) return 0;
        // Lengths come from the peer: every bound is checked in 64 bits, and
        // a record cut short ends the loop instead of moving past the end.
        uint32_t consumed = 0;
        uint64_t pos = 0;
        const uint64_t size = uint64_t(n);
        while (size - pos > 4) {
            const int32_t length = get_le32(p + pos);
            if (length < 0) break;
            if (uint64_t(length) > size - pos - 4) break;
            speex_bits_read_from(&m_bits, const_cast<char*>(p + pos + 4), length);
            speex_decode(m_state, &m_bits, m_work.data());
            append_frame(out);
            pos += 4 + uint64_t(length);
            consumed += 4 + uint32_t(length);
        }
        return consumed;
    }

private:
    // Limited to +-32000 and rounded half up.
    void append_frame(netbuf& out) {
        char* room = out.allocate_back(int(m_frame_bytes));
        for (uint32_t i = 0; i < m_frame_samples; ++i) {
            float x = m_work[i];
            if (!(x == x)) x = 0;
            x = x > 32000.0f ? 32000.0f : x < -32000.0f ? -32000.0f : x;
            const int16_t s = int16_t(std::floor(x + 0.5f));
            std::memcpy(room + 2 * i, &s, 2);
        }
    }
};

}  // namespace

tovu::refc_obj<i_audio_codec> create_speex_encoder() { return tovu::refc_obj<i_audio_codec>(new speex_encoder); }

tovu::refc_obj<i_audio_codec> create_speex_decoder() { return tovu::refc_obj<i_audio_codec>(new speex_decoder); }

}  // namespace tessik
