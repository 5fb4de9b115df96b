// Incremental WAV reader: bytes arrive in any pieces, the parse resumes
// where the last call stopped, and sample bytes are handed on as stored.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "plugins/talk/tessik/codecs.h"

namespace tessik {

namespace {

class wav_decoder_impl : public i_wav_decoder {
public:
    uint32_t process(const netbuf& in, netbuf& out) override {
        if (m_state == failed) return 0;
        m_buffer.append(in);
        for (;;) {
            if (m_skip && !skip_pending()) return 0;
            switch (m_state) {
            case header: {
                if (m_buffer.size() < 12) return 0;
                unsigned char h[12];
                m_buffer.take_front(h, 12);
                const bool riff = std::memcmp(h, "RIFF", 4) == 0;
                if ((!riff && std::memcmp(h, "RIFX", 4) != 0) || std::memcmp(h + 8, "WAVE", 4) != 0) return fail();
                m_big_endian = !riff;
                m_state = want_fmt;
                break;
            }
            case want_fmt: {
                uint32_t size;
                if (!find_chunk("fmt ", size)) return 0;
                // Only the first 16 bytes of the body are read; a shorter
                // body would have them read from the next chunk.
                if (size < 16) return fail();
                if (m_buffer.size() < 24) return 0;
                unsigned char f[24];
                m_buffer.take_front(f, 24);
                m_skip = size - 16;
                const uint32_t tag = u16(f + 8);
                const uint32_t channels = u16(f + 10);
                const uint32_t rate = u32(f + 12);
                const uint32_t bits = u16(f + 22);
                if (tag > 1) return fail();
                // A format without channels or rate cannot describe samples.
                if (!channels || !rate) return fail();
                m_format = audio_format(bits == 8 ? sample_u8 : sample_s16, rate, channels);
                m_state = want_data;
                break;
            }
            case want_data: {
                uint32_t size;
                if (!find_chunk("data", size)) return 0;
                m_buffer.erase_front(8);
                m_data_size = size;
                m_data_found = true;
                m_state = data;
                break;
            }
            default: {
                const int n = m_buffer.size();
                out.append_move(m_buffer);
                return uint32_t(n);
            }
            }
        }
    }

    bool has_format() override { return m_data_found; }
    audio_format get_format() override { return m_format; }

private:
    enum : uint32_t { header = 0, want_fmt = 1, want_data = 2, data = 3, failed = 4 };

    uint32_t u16(const unsigned char* p) const { return m_big_endian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]; }
    uint32_t u32(const unsigned char* p) const {
        return m_big_endian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                            : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }

    uint32_t fail() {
        m_state = failed;
        m_buffer.clear();
        return 0;
    }

    // False while part of the skip is still to come.
    bool skip_pending() {
        const uint64_t n = std::min<uint64_t>(m_skip, uint64_t(m_buffer.size()));
        m_buffer.erase_front(int(n));
        m_skip -= n;
        return m_skip == 0;
    }

    // Skips other chunks until the one named id heads the buffer (its header
    // left in place); false when more bytes are needed first.
    bool find_chunk(const char* id, uint32_t& size) {
        while (m_buffer.size() >= 8) {
            unsigned char h[8];
            m_buffer.copy_front(h, 8);
            size = u32(h + 4);
            if (std::memcmp(h, id, 4) == 0) return true;
            // 64-bit: a size near 2^32 plus its header must not wrap.
            m_skip = uint64_t(size) + 8;
            if (!skip_pending()) return false;
        }
        return false;
    }

    uint32_t m_state = header;
    uint64_t m_data_size = 0;  // declared, not enforced
    bool m_data_found = false;
    audio_format m_format{sample_s16, 16000, 1};
    uint64_t m_skip = 0;
    bool m_big_endian = false;
    netbuf m_buffer;
};

}  // namespace

tovu::refc_obj<i_wav_decoder> create_wav_decoder() { return tovu::refc_obj<i_wav_decoder>(new wav_decoder_impl); }

}  // namespace tessik
