#include "plugins/desktop/vexa/input_proxy.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "plugins/desktop/vexa/client_messages.h"
#include "plugins/desktop/vexa/codec_thread.h"
#include "plugins/desktop/vexa/tests/decoder_support.h"
#include "plugins/desktop/vexa/encoding_ids.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tests/test_support.h"

using namespace vexa;
using vexa_test::server_stream;
using vexa_test::test_transport;
using R = tovu_abi::Rect;

namespace {

const velmora_test::netbuf_start g_start;

// Qt's key numbers and modifier flags.
enum : int32_t {
    k_return = 0x1000004,
    k_delete = 0x1000007,
    k_shift = 0x1000020,
    k_control = 0x1000021,
    k_meta = 0x1000022,
    k_alt = 0x1000023,
    k_alt_gr = 0x1001103,
    k_f1 = 0x1000030,
    k_unknown = 0x1FFFFFF,
};
constexpr uint32_t m_shift = 0x2000000, m_control = 0x4000000, m_alt = 0x8000000;
constexpr int32_t press = 6, release = 7;

// A transport that records when the decoder hands it a frame (and with it
// the input) and when it closes it: the test waits for those.
class told_transport : public test_transport {
public:
    tovu_abi::image_frame_ifc* frame_alloc(const tovu_abi::Size& s, int32_t index,
                                           tovu_abi::input_event_ifc* in) override {
        tovu_abi::image_frame_ifc* f = test_transport::frame_alloc(s, index, in);
        heard.add("frame", std::to_string(index));
        return f;
    }
    // Recorded last: the test may end the transport once it has heard it.
    void close() override {
        test_transport::close();
        heard.add("closed", "");
    }
    velmora_test::event_recorder heard;
};

// One viewer past its handshake; the sharing side takes Unicode keys when
// asked to, with the encoder flags given.
struct viewer {
    explicit viewer(bool server_unicode = false, int encoder_flags = 0,
                    tovu::executor ex = tovu::executor::immediate)
        : t(new told_transport), d(new decoder(t.get(), ex)) {
        server_stream s;
        s.handshake(8, 100, 100, PixelFormat(), "keys");
        if (server_unicode || encoder_flags) {
            s.update(1, false);
            s.out.write_rect_header(R{server_unicode ? 1 : 0, 0, encoder_flags, 0}, enc_unicode_keys);
        }
        d->received(netbuf::from_string(s.bytes()));
        t->heard.wait_for([&](const std::vector<velmora_test::event_recorder::entry>&) {
            std::lock_guard<std::mutex> l(t->mutex);
            return t->input != nullptr;
        });
        std::lock_guard<std::mutex> l(t->mutex);
        proxy = static_cast<input_proxy_qt*>(t->input);
        t->sent.clear();  // the handshake's answers
    }
    ~viewer() { d->stop(); }
    void key(int32_t type, int32_t k, uint32_t m = 0, uint32_t c = 0) { proxy->qt_key_plain(type, k, m, c); }
    void tap(int32_t k, uint32_t m, uint32_t c) {
        key(press, k, m, c);
        key(release, k, m, c);
    }
    // The client messages sent since the last call, one text each.
    std::vector<std::string> events() {
        std::string all = t->all_sent();
        {
            std::lock_guard<std::mutex> l(t->mutex);
            t->sent.clear();
        }
        std::vector<std::string> out;
        auto u16 = [&](size_t i) { return unsigned(uint8_t(all[i])) << 8 | uint8_t(all[i + 1]); };
        for (size_t i = 0; i < all.size();) {
            char text[64];
            if (all[i] == msg_key_event && i + 8 <= all.size()) {
                snprintf(text, sizeof text, "%s %u %x", all[i + 1] ? "down" : "up", u16(i + 2),
                         u16(i + 4) << 16 | u16(i + 6));
                i += 8;
            } else if (all[i] == msg_pointer_event && i + 6 <= all.size()) {
                snprintf(text, sizeof text, "ptr %u %u,%u", unsigned(uint8_t(all[i + 1])), u16(i + 2), u16(i + 4));
                i += 6;
            } else {
                snprintf(text, sizeof text, "message %d", all[i]);
                out.push_back(text);
                break;
            }
            out.push_back(text);
        }
        return out;
    }
    tovu::refc_obj<told_transport> t;
    tovu::refc_obj<decoder> d;
    input_proxy_qt* proxy = nullptr;
};

using events = std::vector<std::string>;

}  // namespace

TEST(InputProxy, TablesAgreeWithTheX11Keysyms) {
    const std::pair<uint32_t, uint32_t> keys[] = {
        {0x1000000, XK_Escape},    {0x1000002, XK_ISO_Left_Tab}, {0x1000003, XK_BackSpace},
        {k_return, XK_Return},     {0x1000005, XK_KP_Enter},     {k_delete, XK_Delete},
        {0x100000B, XK_KP_Begin},  {0x1000016, XK_Prior},        {0x1000017, XK_Next},
        {k_shift, XK_Shift_L},     {k_control, XK_Control_L},    {k_meta, XK_Meta_L},
        {k_alt, XK_Alt_L},         {k_alt_gr, XK_Alt_R},         {0x1000025, XK_Num_Lock},
        {0x1000053, XK_Super_L},   {0x1000057, XK_Hyper_R},      {0x1000058, XK_Help},
        {k_f1, XK_F1},             {k_f1 + 11, XK_F12},          {0x20, XK_space},
        {0x3D, XK_KP_Equal},       {0x2A, XK_KP_Multiply},       {0x2F, XK_KP_Divide},
        {0x100000A, 0x1007FF00},   {0x41, 0},                    {k_unknown, 0},
    };
    for (const auto& k : keys)
        EXPECT_EQ(qt_key_keysym(k.first), k.second) << std::hex << k.first;
    const std::pair<uint32_t, uint32_t> characters[] = {
        {0x09, XK_Tab}, {0x0D, XK_Return}, {0x20, XK_space}, {0x08, XK_BackSpace}, {0x7F, XK_Delete}, {0x61, 0},
    };
    for (const auto& c : characters)
        EXPECT_EQ(character_keysym(c.first), c.second) << c.first;
    const std::pair<uint32_t, uint32_t> modifiers[] = {
        {k_shift, m_shift}, {k_control, m_control}, {k_alt, m_alt}, {k_meta, 0x10000000},
        {k_alt_gr, m_control | m_alt}, {0x41, 0},
    };
    for (const auto& m : modifiers)
        EXPECT_EQ(qt_modifier_flag(m.first), m.second) << std::hex << m.first;
}

TEST(InputProxy, KeysModifiersAndUnicode) {
    struct key_case {
        const char* name;
        bool unicode;
        std::function<void(viewer&)> act;
        events want;
    };
    const key_case cases[] = {
        {"letter without Shift goes lower case", false, [](viewer& v) { v.tap(0x41, 0, 'a'); },
         {"down 0 61", "up 0 61"}},
        {"Shift and letter", false,
         [](viewer& v) {
             v.key(press, k_shift, m_shift);
             v.tap(0x41, m_shift, 'A');
             v.key(release, k_shift, 0);
         },
         {"down 0 ffe1", "down 0 41", "up 0 41", "up 0 ffe1"}},
        {"Unicode input sends the character and no release", true, [](viewer& v) { v.tap(0x41, 0, 'a'); },
         {"down 1 61"}},
        {"Return stays a keysym with Unicode input", true, [](viewer& v) { v.tap(k_return, 0, 0x0D); },
         {"down 0 ff0d", "up 0 ff0d"}},
        {"Ctrl+C on a Linux viewer is Control_L", false,
         [](viewer& v) {
             v.key(press, k_control, m_control);
             v.tap(0x43, m_control, 0x03);
             v.key(release, k_control, 0);
         },
         {"down 0 ffe3", "down 0 63", "up 0 63", "up 0 ffe3"}},
        {"Ctrl with a character under Unicode input", true,
         [](viewer& v) {
             v.key(press, k_control, m_control);
             v.tap(0x43, m_control, 'c');
             v.key(release, k_control, 0);
         },
         {"down 0 ffe3", "down 1 63", "up 0 ffe3"}},
        {"Meta is Meta_L", false,
         [](viewer& v) {
             v.key(press, k_meta, 0x10000000);
             v.key(release, k_meta, 0);
         },
         {"down 0 ffe7", "up 0 ffe7"}},
        {"AltGr is Alt_R", false,
         [](viewer& v) {
             v.key(press, k_alt_gr, m_control | m_alt);
             v.key(release, k_alt_gr, 0);
         },
         {"down 0 ffea", "up 0 ffea"}},
        {"modifiers held on the host are pressed before the key", false,
         [](viewer& v) { v.key(press, k_f1, m_shift | m_alt); },
         {"down 0 ffe1", "down 0 ffe9", "down 0 ffbe"}},
        {"unpress releases keys, then modifiers, once", false,
         [](viewer& v) {
             v.key(press, k_shift, m_shift);
             v.key(press, 0x41, m_shift, 'A');
             v.proxy->key_ioctl(1307);
             v.proxy->key_ioctl(1307);
         },
         {"down 0 ffe1", "down 0 41", "up 0 41", "up 0 ffe1"}},
        {"Ctrl+Alt+Del first lets Shift go", false,
         [](viewer& v) {
             v.key(press, k_shift, m_shift);
             v.key(1300, 0);
         },
         {"down 0 ffe1", "up 0 ffe1", "down 0 ffe3", "down 0 ffe9", "down 0 ffff", "up 0 ffff", "up 0 ffe9",
          "up 0 ffe3"}},
        {"Win+L and Win+R", false,
         [](viewer& v) {
             v.proxy->key_ioctl(1301);
             v.proxy->key_ioctl(1302);
             v.proxy->key_ioctl(1303);  // not a sequence
         },
         {"down 0 ffeb", "down 0 6c", "up 0 6c", "up 0 ffeb", "down 0 ffeb", "down 0 72", "up 0 72", "up 0 ffeb"}},
        {"a Tab character without a key is ignored", true, [](viewer& v) { v.key(press, 0, 0, 0x09); }, {}},
        {"a known character without a key goes out as its keysym", true, [](viewer& v) { v.tap(0, 0, ' '); },
         {"down 0 20", "up 0 20"}},
        {"plain keysyms and text from the host", true,
         [](viewer& v) {
             v.proxy->key(0xFF51, 1);
             v.proxy->key(0xFF51, 0);
             v.proxy->key(0x20AC, 3);
         },
         {"down 0 ff51", "up 0 ff51", "down 1 20ac"}},
        {"losing focus releases what is held", false,
         [](viewer& v) {
             v.key(press, k_control, m_control);
             v.key(press, k_delete, m_control, 0x7F);
             v.proxy->focus(false);
             v.proxy->focus(true);
         },
         {"down 0 ffe3", "down 0 ffff", "up 0 ffff", "up 0 ffe3"}},
    };
    for (const key_case& c : cases) {
        viewer v(c.unicode);
        c.act(v);
        EXPECT_EQ(v.events(), c.want) << c.name;
    }
}

TEST(InputProxy, UnicodeNeedsTheServerAndTheViewerSetting) {
    {
        viewer v(false);
        v.proxy->key(0x20AC, 3);
        EXPECT_EQ(v.events(), events{});  // the sharing side takes no Unicode keys
    }
    viewer v(true);
    v.d->set_unicode_keys(false);
    EXPECT_FALSE(v.d->unicode_keys_active());
    v.tap(0x41, 0, 'a');
    EXPECT_EQ(v.events(), (events{"down 0 61", "up 0 61"}));
    v.d->set_unicode_keys(true);
    EXPECT_TRUE(v.d->unicode_keys_active());
}

namespace {
bool g_right_alt = false;
bool g_layout_gives = true;
}  // namespace

TEST(InputProxy, RightAltAndDeadKeysAskTheLocalKeyboard) {
    local_keyboard k;
    k.right_alt_down = [] { return g_right_alt; };
    k.gives_characters = [](uint32_t, uint32_t) { return g_layout_gives; };
    set_local_keyboard(k);
    g_right_alt = true;
    {
        viewer v;
        v.key(press, k_alt, m_alt);
        v.key(release, k_alt, 0);
        EXPECT_EQ(v.events(), (events{"down 0 ffe9", "down 0 ffea", "up 0 ffe9", "up 0 ffea"}));
        v.key(press, k_alt, m_alt);
        v.proxy->key_ioctl(1307);
        EXPECT_EQ(v.events(), (events{"down 0 ffe9", "down 0 ffea", "up 0 ffe9", "up 0 ffea"}));
    }
    {
        viewer v(false, 1);  // encoder flags bit 0: the rule is off
        v.key(press, k_alt, m_alt);
        v.key(release, k_alt, 0);
        EXPECT_EQ(v.events(), (events{"down 0 ffe9", "up 0 ffe9"}));
    }
    g_right_alt = false;
    {
        viewer v;
        // A dead key gives no characters: swallowed, and the next key is
        // tested too; Shift is not.
        g_layout_gives = false;
        v.key(press, k_unknown, 0, 0);
        v.key(press, k_shift, m_shift);
        v.key(release, k_shift, 0);
        v.key(press, 0x45, 0, 'e');
        g_layout_gives = true;
        v.tap(0x45, 0, 0xE9);
        v.tap(0x45, 0, 'e');
        EXPECT_EQ(v.events(), (events{"down 0 ffe1", "up 0 ffe1", "down 0 65", "up 0 65", "down 0 65", "up 0 65"}));
    }
    set_local_keyboard(local_keyboard());
    {
        viewer v;
        v.tap(k_unknown, 0, 0);  // no layout to ask: sent as it is
        EXPECT_EQ(v.events(), (events{"down 0 1ffffff", "up 0 1ffffff"}));
    }
}

TEST(InputProxy, PointerEventsInOrder) {
    viewer v;
    auto* p = v.proxy;
    p->mouse_event(2, {10, 20}, 1);    // left down
    p->mouse_event(5, {11, 21}, 0);    // move
    p->mouse_event(4, {11, 21}, 4);    // middle double click
    p->mouse_event(3, {12, 22}, 1);    // left up
    p->mouse_event(3, {12, 22}, 4);    // middle up
    p->mouse_event(31, {90, 90}, 120);  // one notch at the last position
    p->mouse_event(31, {0, 0}, uint32_t(-240));
    p->mouse_event(31, {0, 0}, 1);
    p->mouse_event(31, {0, 0}, 0);
    p->mouse_event(2, {30, 30}, 2);  // right down
    p->mouse_event(1202, {0, 0}, 0);  // whiteboard drawing
    p->mouse_event(5, {31, 31}, 0);
    p->mouse_event(1203, {0, 0}, 0);  // clear: once, mask kept
    p->mouse_event(1204, {0, 0}, 0);
    p->mouse_event(5, {32, 32}, 0);
    p->mouse_event(1201, {0, 0}, 0);
    p->mouse_event(3, {32, 32}, 2);
    p->mouse_event(99, {1, 1}, 0);  // unknown: nothing sent
    p->mouse({40, 41}, 3);
    EXPECT_EQ(v.events(), (events{"ptr 1 10,20", "ptr 1 11,21", "ptr 3 11,21", "ptr 2 12,22", "ptr 0 12,22",
                                  "ptr 8 12,22", "ptr 0 12,22", "ptr 16 12,22", "ptr 0 12,22", "ptr 16 12,22",
                                  "ptr 0 12,22", "ptr 8 12,22", "ptr 0 12,22", "ptr 4 30,30", "ptr 36 31,31",
                                  "ptr 68 31,31", "ptr 164 32,32", "ptr 0 32,32", "ptr 3 40,41"}));
    // Held-buttons mode: a release names the buttons still down.
    p->mouse_event(1200, {0, 0}, 0);
    p->mouse_event(2, {5, 5}, 3);
    p->mouse_event(3, {5, 5}, 1);
    p->mouse_event(3, {5, 5}, 0);
    EXPECT_EQ(v.events(), (events{"ptr 5 5,5", "ptr 1 5,5", "ptr 0 5,5"}));
}

TEST(InputProxy, HandedOutWithBackBufferZeroAndDetachedAtStop) {
    tovu::refc_obj<test_transport> t;
    tovu_abi::input_event_ifc* proxy;
    {
        viewer v;
        proxy = v.proxy;
        t = v.t;
        EXPECT_EQ(proxy->version(), 5);
        // A new desktop size allocates back buffer 0 again with the same proxy.
        server_stream s;
        s.update(1, false);
        s.out.write_rect_header(R{0, 0, 60, 50}, enc_desktop_size);
        v.d->received(netbuf::from_string(s.bytes()));
        ASSERT_EQ(t->inputs[0].size(), 2u);
        EXPECT_EQ(t->inputs[0][1], proxy);
        EXPECT_TRUE(t->inputs[1].empty());
        v.key(press, 0x41, m_shift, 'A');
        v.events();
        // Hiding releases the key, then holds the requests back.
        proxy->visible(false);
        EXPECT_EQ(v.events(), (events{"up 0 41", "up 0 ffe1"}));
    }
    // The host still holds the proxy; the decoder is gone from it.
    t->sent.clear();
    proxy->key(0xFF0D, 1);
    proxy->mouse({1, 1}, 1);
    static_cast<input_proxy_qt*>(proxy)->qt_key_plain(press, 0x41, 0, 'a');
    EXPECT_TRUE(t->sent.empty());
}

TEST(InputProxy, HostEventsWhileTheDecoderStops) {
    // The host types on its thread while the decoder, on the pool, stops and
    // lets go of the keys held.
    for (int round = 0; round < 20; ++round) {
        viewer v(false, 0, codec_pool());
        ASSERT_NE(v.proxy, nullptr);
        std::atomic<bool> go{true};
        std::thread host([&] {
            for (int i = 0; go && i < 2000; ++i) {
                v.key(i % 2 ? release : press, k_shift, i % 2 ? 0 : m_shift);
                v.key(i % 2 ? release : press, 0x41 + i % 26, i % 2 ? 0 : m_shift, 'A' + i % 26);
            }
        });
        v.d->stop();
        go = false;
        host.join();
        EXPECT_TRUE(v.t->heard.wait("closed", ""));
    }
}

namespace {

// The words of a log: runs of letters and digits, lower-cased.
std::set<std::string> words_of(const std::string& text) {
    std::set<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (isalnum(static_cast<unsigned char>(c))) {
            word += char(tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

std::string hex_of(uint32_t n) {
    char buf[16];
    snprintf(buf, sizeof buf, "%x", n);
    return buf;
}

}  // namespace

TEST(InputProxy, TypedTextNeverReachesTheLog) {
    // A password typed in full, as characters and as key codes: both cases,
    // a keypad digit, a sign and a character beyond Latin-1.
    struct typed_key {
        int32_t key;
        uint32_t modifiers, text;
    };
    const typed_key password[] = {{0x51, m_shift, 'Q'}, {0x5A, 0, 'z'}, {0x37, 0x20000000, '7'},
                                  {0x23, m_shift, '#'}, {0x20AC, 0, 0x20AC}};
    const std::string password_text = "Qz7#\xe2\x82\xac";
    velmora_test::log_capture log;
    vexa_log_set("4294967295");  // every debug area
    {
        viewer v(true);
        v.proxy->key_ioctl(1305);
        for (const typed_key& k : password)  // Unicode: the characters
            v.tap(k.key, k.modifiers, k.text);
        v.d->set_unicode_keys(false);
        for (const typed_key& k : password)  // keysyms
            v.tap(k.key, k.modifiers, k.text);
        for (const typed_key& k : password)
            v.proxy->key(k.text, 3);
        v.tap(k_return, 0, 0x0D);
        v.proxy->key_ioctl(1306);
        v.proxy->key_ioctl(1305);
        v.tap(k_return, 0, 0x0D);
        v.proxy->key_ioctl(1306);
    }
    vexa_log_set(nullptr);
    const std::string g_lines = log.text();
    EXPECT_EQ(g_lines.find(password_text), std::string::npos) << g_lines;
    // No code point or key code of it as a number, decimal or hex.
    const std::set<std::string> words = words_of(g_lines);
    for (const typed_key& k : password)
        for (uint32_t n : {uint32_t(k.key), k.text})
            for (const std::string& form : {std::to_string(n), hex_of(n), "0x" + hex_of(n)})
                EXPECT_EQ(words.count(form), 0u) << form << " (of " << k.text << ") in\n" << g_lines;
    // Keys that are not text still show, so the lines are there.
    EXPECT_NE(g_lines.find("meth=0 down=1 key=0xff0d"), std::string::npos) << g_lines;
    EXPECT_NE(g_lines.find("meth=1 down=1 key=0x***"), std::string::npos) << g_lines;
    // A recording of one press and release prints two entries.
    EXPECT_NE(g_lines.find("recorded: [{\"method\":0,\"down\":1,\"key\":65293},{\"method\":0,\"down\":0,\"key\":65293}]"),
              std::string::npos)
        << g_lines;
    EXPECT_NE(g_lines.find("{\"method\":1,\"down\":1,\"key\":\"***\"}"), std::string::npos) << g_lines;
}
