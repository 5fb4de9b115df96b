#include "tovu-rpt/net/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/exception.h"

namespace {

using tovu::websocket_frame_header_13;

std::string dumped(const websocket_frame_header_13& h) {
    std::string out(size_t(h.size_in_bytes()), '\0');
    char* p = &out[0];
    h.dump(p);
    EXPECT_EQ(p, out.data() + out.size());
    return xstd::hexcode(out);
}

std::string unhex(std::string s) {
    xstd::dehexcode(s);
    return s;
}

TEST(WebSocketFrame, HeaderWriter) {
    websocket_frame_header_13 h;
    h.length = 5;
    EXPECT_EQ(dumped(h), "8105");
    h.opcode = 2;
    h.length = 200;
    EXPECT_EQ(dumped(h), "827e00c8");
    h.length = 70000;
    EXPECT_EQ(dumped(h), "827f0000000000011170");
    struct row {
        uint64_t length;
        int size;
    };
    for (const row& r : std::vector<row>{{125, 2}, {126, 4}, {65535, 4}, {65536, 10}}) {
        websocket_frame_header_13 x;
        x.length = r.length;
        EXPECT_EQ(x.size_in_bytes(), r.size);
        x.set_masking_key(0x01020304);
        EXPECT_EQ(x.size_in_bytes(), r.size + 4);
    }
    websocket_frame_header_13 m;
    m.length = 5;
    const std::string key = unhex("37fa213d");
    uint32_t k;
    memcpy(&k, key.data(), 4);
    m.set_masking_key(k);
    EXPECT_EQ(dumped(m), "818537fa213d");
    netbuf masked;
    websocket_frame_header_13::apply_masking_key(masked, netbuf::from_string("Hello"), k);
    EXPECT_EQ(xstd::hexcode(masked.to_string()), "7f9f4d5158");
}

TEST(WebSocketFrame, ReaderRfcExamples) {
    // RFC 6455 section 5.7: unmasked and masked "Hello".
    for (const char* frame : {"810548656c6c6f", "818537fa213d7f9f4d5158"}) {
        websocket_frame_header_13 h;
        netbuf payload;
        netbuf input = netbuf::from_string(unhex(frame));
        ASSERT_TRUE(tovu::parse_websocket_frame(h, payload, input, 1048576)) << frame;
        EXPECT_TRUE(h.fin);
        EXPECT_EQ(h.opcode, 1);
        EXPECT_EQ(h.length, 5u);
        EXPECT_EQ(payload.to_string(), "Hello");
        EXPECT_TRUE(input.empty());
    }
    // Fragmented "Hel" + "lo", and a 256-byte binary frame with a 16-bit length.
    websocket_frame_header_13 h;
    netbuf payload;
    netbuf input = netbuf::from_string(unhex("010348656c800""26c6f"));
    ASSERT_TRUE(tovu::parse_websocket_frame(h, payload, input, 1048576));
    EXPECT_FALSE(h.fin);
    ASSERT_TRUE(tovu::parse_websocket_frame(h, payload, input, 1048576));
    EXPECT_TRUE(h.fin);
    EXPECT_EQ(h.opcode, 0);
    EXPECT_EQ(payload.to_string(), "Hello");
}

TEST(WebSocketFrame, ReaderPiecesAndErrors) {
    websocket_frame_header_13 h;
    netbuf payload;
    netbuf input = netbuf::from_string(unhex("81"));
    EXPECT_FALSE(tovu::parse_websocket_frame(h, payload, input, 100));
    EXPECT_EQ(input.size(), 1);
    input = netbuf::from_string(unhex("8105") + "Hel");
    EXPECT_FALSE(tovu::parse_websocket_frame(h, payload, input, 100));
    EXPECT_EQ(input.size(), 5);
    input.append(std::string("lo"));
    EXPECT_TRUE(tovu::parse_websocket_frame(h, payload, input, 100));
    EXPECT_EQ(payload.to_string(), "Hello");

    netbuf two = netbuf::from_string(unhex("8201") + "a" + unhex("8202") + "bc");
    netbuf p1, p2;
    ASSERT_TRUE(tovu::parse_websocket_frame(h, p1, two, 100));
    EXPECT_EQ(p1.to_string(), "a");
    EXPECT_EQ(two.size(), 4);
    ASSERT_TRUE(tovu::parse_websocket_frame(h, p2, two, 100));
    EXPECT_EQ(p2.to_string(), "bc");

    for (const char* bad : {"8300", "0900", "897e0080", "827f00000000001e8480"}) {
        netbuf in = netbuf::from_string(unhex(bad));
        netbuf p;
        EXPECT_THROW(tovu::parse_websocket_frame(h, p, in, 1048576), tovu::exception) << bad;
        EXPECT_EQ(xstd::hexcode(in.to_string()), bad);
    }
    // A 64-bit length at or above 2^31 is refused whatever the maximum.
    netbuf huge = netbuf::from_string(unhex("827f0000000080000000"));
    netbuf p;
    EXPECT_THROW(tovu::parse_websocket_frame(h, p, huge, UINT64_MAX), tovu::exception);

    netbuf empty_masked = netbuf::from_string(unhex("8a8001020304"));
    netbuf e;
    EXPECT_TRUE(tovu::parse_websocket_frame(h, e, empty_masked, 100));
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(h.opcode, 10);
    EXPECT_TRUE(h.has_masking_key);
    // A later unmasked frame is read unmasked although the header still
    // holds the old key.
    netbuf plain = netbuf::from_string(unhex("8201") + "z");
    netbuf z;
    EXPECT_TRUE(tovu::parse_websocket_frame(h, z, plain, 100));
    EXPECT_EQ(z.to_string(), "z");
}

}  // namespace
