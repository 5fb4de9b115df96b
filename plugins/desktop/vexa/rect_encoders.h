// The sharing side's image rectangles: ZRLE in 64-row strips under a byte
// budget (a large change goes out over several updates), and JPG tiles that
// are sent only when ZRLE of the same area would be more than twice as big.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "plugins/desktop/vexa/jpeg_tile.h"
#include "tovu-rpt/netbuf.h"
#include "plugins/desktop/vexa/pixel_format.h"
#include "plugins/desktop/vexa/region.h"
#include "plugins/desktop/vexa/streams.h"

namespace vexa {

struct update_context {
    const PixelTranslator* translator = nullptr;
    const uint8_t* pixels = nullptr;
    int32_t stride = 0;
    // Added to a desktop coordinate to find the pixel in the buffer.
    tovu_abi::Point origin{0, 0};
    bool keep_lossy = false;
    uint32_t quality_level = 0;
    // 0: none; else the output bytes a ZRLE rectangle may still use in this
    // update, counted from update_start.
    uint64_t byte_budget = 0;
    uint64_t update_start = 0;
    Region copied, sent_lossless, refined, sent_lossy, idle;
};

// JPEG quality and chroma sampling of a request's quality level (0 to 7).
struct jpeg_level {
    int quality, h_sampling, v_sampling;
};
jpeg_level jpeg_level_of(uint32_t level, int client_bpp);

class rect_encoders {
public:
    static constexpr uint64_t max_output = 0x400000;

    // preferred 19 goes to the JPG writer, 0 to Raw (a client that listed
    // neither ZRLE nor JPG), anything else to ZRLE.
    bool encode_rect(stream_out& out, const tovu_abi::Rect& r, update_context& c, int32_t preferred);
    bool write_zrle(stream_out& out, const tovu_abi::Rect& r, update_context& c,
                    const tovu_abi::Rect* header = nullptr);
    bool write_jpg(stream_out& out, const tovu_abi::Rect& r, update_context& c);
    bool write_raw(stream_out& out, const tovu_abi::Rect& r, update_context& c);
    // The composition buffer (width x 4 bytes a row) at the cursor's place.
    bool write_cursor(stream_out& out, const uint8_t* buffer, const tovu_abi::Rect& cursor, update_context& c);
    // Compressed ZRLE tiles of r; r's height shrinks to the rows encoded.
    // With give_up_above, output that grows past it is abandoned (empty
    // result): a trial that can no longer win stops early.
    netbuf encode_zrle_data(tovu_abi::Rect& r, const update_context& c, uint64_t written,
                            uint64_t give_up_above = 0);
    // Starts a fresh compression state (the viewer is told separately).
    void reset_compression();

    // Compressed pixel size and its byte offset inside a client pixel.
    static int cpixel_size(const PixelFormat& pf, int* offset);

    zlib_handle zlib;
    int64_t jpg_rects = 0, zrle_trials_won = 0;
    std::unique_ptr<jpeg_compressor> jpeg;

private:
    // Room one tile of n pixels may need in any subencoding.
    static size_t tile_bound(size_t n, int p);
    // Writes the tile of w x h pixel values at o (rows stride values
    // apart); returns the end.
    uint8_t* encode_tile(uint8_t* o, const uint32_t* v, size_t stride, int w, int h, int p, int off);

    std::vector<uint8_t> m_strip, m_tile;
    std::vector<uint32_t> m_values;
    std::vector<uint8_t> m_index;
    // Each run's palette index.
    std::vector<uint8_t> m_run_index;
    uint32_t m_keys[4096] = {};
    uint32_t m_stamp[4096] = {};
    uint8_t m_slot_index[4096] = {};
    uint32_t m_generation = 0;
};

}  // namespace vexa
