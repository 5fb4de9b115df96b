// One call's video: the codec table and the format exchange, the codec
// negotiation, camera capture and encoding, decoding into host frames and
// the copies handed to the session recording.
#include <cstdio>
#include <cstring>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/talk/plugin/talk_plugin.h"
#include "plugins/talk/plugin/talk_settings.h"
#include "tovu-rpt/timer.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/talk/plugin/video.h"
#include "xvideo/video_ops.h"

namespace talk {

namespace {

tovu::errlog g_log("Talk plugin video");

// One counter numbers the players of every handler.
std::atomic<int32_t> g_player_number{0};

// compare clamps the range to the end of s, so a name shorter than head compares unequal instead
// of throwing.
bool starts_with(const std::string& s, const char* head) { return s.compare(0, std::strlen(head), head) == 0; }
bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    // The length test has to come first: for a shorter s the subtraction would wrap round and
    // compare would throw std::out_of_range.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// For logs and comparisons, where a missing key may read as "". Use needed() where the operation
// cannot go on without the value.
std::string value_of(const row_t& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? std::string() : it->second;
}

// A key the row must have; its absence ends the operation.
const std::string& needed(const row_t& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end())
        throw tovu::exception(std::string("no ") + key);
    // The reference points into row, so it lasts only as long as the row keeps this entry.
    return it->second;
}

// Strict decimal numbers separated exactly by seps; nothing may follow.
bool numbers(const std::string& text, const char* seps, int* out, size_t count) {
    // Each separator is matched by position: with seps ",//" the text "320,240/160/10" gives 320,
    // 240, 160 and 10, while "320/240/160/10" fails at the first separator.
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != seps[i - 1])
                return false;
            ++pos;
        }
        const size_t start = pos;
        bool negative = false;
        if (pos < text.size() && text[pos] == '-') {
            negative = true;
            ++pos;
        }
        long long v = 0;
        // At most ten characters, a minus sign included, are taken for one number, which keeps v
        // far inside the range of long long.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 10)
            v = v * 10 + (text[pos++] - '0');
        // Refuses a number without digits ("" or a lone "-") and one that still has digits left
        // after the ten-character limit.
        if (pos == start + (negative ? 1 : 0) || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9'))
            return false;
        out[i] = int(negative ? -v : v);
    }
    return pos == text.size();
}

bool good_side(int v) { return v >= 16 && v <= 1920; }

// Builds a JSON array with one object per row in list order, the form in which mark_using
// publishes a list to the talk state.
vorqjson::element rows_element(const format_list& rows) {
    vorqjson::element e;
    vorqjson::array_type* a = e.make_array();
    for (const row_t& r : rows) {
        vorqjson::element o;
        o.set(r);
        a->push_back(std::move(o));
    }
    return e;
}

// The settings' view of a camera of the video system.
class settings_camera : public camera {
public:
    explicit settings_camera(const XVideo::CaptureDevicePtr& d) : device(d) {}
    std::string id() override { return device->uniqueId; }
    std::string name() override { return device->displayName; }
    // The way back from the settings' choice to a device that can be opened: preferred_camera
    // reads it after its cast.
    XVideo::CaptureDevicePtr device;
};

XVideo::CaptureDevicePtr preferred_camera(const program_ref& program) {
    tovu::refc_obj<camera> c = settings::instance().get()->get_preferred_video_capture_device(program);
    if (!c)
        return XVideo::CaptureDevicePtr();
    // The settings hand out the camera interface, so the cast gives null for a camera of another
    // class. The caller sees that as no preferred camera and goes on to its fallback.
    settings_camera* s = dynamic_cast<settings_camera*>(c.get());
    return s ? s->device : XVideo::CaptureDevicePtr();
}

// Callback for the host's translate: user must point to a live std::string, which is overwritten
// with the text held by the netbuf behind raw.
void collect(void* user, void* raw) {
    netbuf nb;
    nb.assign_from_ptr(raw);
    *static_cast<std::string*>(user) = nb.to_string();
}

}  // namespace

// These words become part of state keys, frame paths and recording records, so changing one
// changes the names that readers of those look up.
const char* side_text(Side side) { return side == local ? "local" : "remote"; }

format_list codec_table() {
    // Row 0 carries the same codec name and format that the handler's constructor puts into both
    // codec slots. CodecFormat reads as size, rate and interval: "160,120/20/5" is 160 by 120 at
    // rate 20 and interval 5. start_sending looks rows up here by "id".
    format_list rows(4);
    rows[0] = {{"Description", "Default Video Quality (160 kBps)"},
               {"Short", "160 KB / sec"},
               {"Quality", "video"},
               {"VideoSize", "320,240"},
               {"CodecName", "vp8-libvpx"},
               {"CodecFormat", "320,240/160/10"},
               {"id", "1"},
               {"Using", "1"}};
    rows[1] = {{"Description", "Snapshot High Quality (4 KB / sec)"},
               {"Short", "4 KB / sec"},
               {"VideoSize", "160,120"},
               {"CodecName", "libjpeg-normal"},
               {"CodecFormat", "160,120/70/1"},
               {"iconic", "true"},
               {"ShowPriority", "0"},
               {"settings", "jpg-70"},
               {"id", "2"},
               {"Using", "0"}};
    rows[2] = {{"Description", "Snapshot Medium Quality (2 KB / sec)"},
               {"Short", "2 KB / sec"},
               {"VideoSize", "160,120"},
               {"CodecName", "libjpeg-normal"},
               {"CodecFormat", "160,120/20/1"},
               {"iconic", "true"},
               {"ShowPriority", "10"},
               {"settings", "jpg-20"},
               {"id", "3"},
               {"Using", "0"}};
    rows[3] = {{"Description", "Snapshot Low Quality (2 KB / 5 sec)"},
               {"Short", "2 KB / 5 sec"},
               {"Quality", "icon"},
               {"VideoSize", "160,120"},
               {"CodecName", "libjpeg-normal"},
               {"CodecFormat", "160,120/20/5"},
               {"iconic", "true"},
               {"ShowPriority", "0"},
               {"settings", "jpg-20/5"},
               {"id", "4"},
               {"Using", "0"}};
    return rows;
}

// The outputs are written only on success, so a refused text leaves the caller's values as they
// were.
bool parse_codec_format(const std::string& text, int& width, int& height, int& rate, int& interval) {
    int v[4];
    if (!numbers(text, ",//", v, 4))
        return false;
    // The sides must also be even because YU12, the input of the encoders other than libjpeg,
    // keeps its colour planes at half width and half height. "320,240/160/10" passes,
    // "321,240/160/10" does not.
    if (!good_side(v[0]) || !good_side(v[1]) || v[0] % 2 || v[1] % 2 || v[2] < 1 || v[2] > 10000 || v[3] < 1)
        return false;
    width = v[0], height = v[1], rate = v[2], interval = v[3];
    return true;
}

// Unlike the codec format, an odd side is accepted here: "161,120" is a valid play size. The
// outputs stay untouched on refusal.
bool parse_video_size(const std::string& text, int& width, int& height) {
    int v[2];
    if (!numbers(text, ",", v, 2) || !good_side(v[0]) || !good_side(v[1]))
        return false;
    width = v[0], height = v[1];
    return true;
}

std::string row_fault(const row_t& row) {
    // Scratch values only; callers parse the texts again when they need the numbers.
    int a, b, c, d;
    auto f = row.find("CodecFormat");
    // The first bad key is the one reported, so a row with both texts bad gives "CodecFormat". The
    // two sizes are not compared with each other, and the codec name is left for the encoder's
    // creation to judge.
    if (f == row.end() || !parse_codec_format(f->second, a, b, c, d))
        return "CodecFormat";
    auto s = row.find("VideoSize");
    if (s == row.end() || !parse_video_size(s->second, a, b))
        return "VideoSize";
    return std::string();
}

void push_formats(netbuf& nb, const format_list& rows) { tovu_packet<format_list>::push(nb, rows); }

void pop_formats(netbuf& nb, format_list& rows) {
    unsigned long long count = 0;
    tovu_packet<unsigned long long>::pop(nb, count);
    // The count comes from the peer, so it is checked before the loop runs; a list that is too
    // long throws and leaves rows untouched.
    if (count > max_peer_rows)
        throw tovu::exception("too many rows: " + std::to_string(count));
    rows.clear();
    for (unsigned long long i = 0; i < count; ++i) {
        row_t row;
        tovu_packet<row_t>::pop(nb, row);
        // The sender pushed the rows last to first, so popping yields the first row first and the
        // list regains its order. If a later row does not parse, rows holds those read so far,
        // which is why the callers pop into a local list.
        rows.push_back(std::move(row));
    }
}

void annotate_formats(format_list& rows) {
    int position = 0;
    for (row_t& row : rows) {
        bool made = false;
        bool failed = false;
        try {
            // operator[] adds a missing key with an empty value, so a row without "CodecFormat"
            // gets "" here, and row_fault then refuses it.
            const std::string name = row["CodecName"];
            const std::string format = row["CodecFormat"];
            const std::string fault = row_fault(row);
            if (!fault.empty()) {
                // Never probe an encoder with a size or rate a peer made up.
                g_log.fmt_verbose("refused row %1%: bad %2%", position, fault);
            } else {
                int w, h, rate, interval;
                parse_codec_format(format, w, h, rate, interval);
                XVideo::VideoFormat f;
                XVideo::EncoderParams p;
                // With the empty name the setup picks YU12 for each probe, whatever codec the row
                // names. start_encoder passes the real name instead.
                encoder_setup("", w, h, rate, interval, f, p);
                made = XVideo::createVideoEncoder(name, f, p, false).bool_test();
            }
            row["enabled"] = made ? "1" : "0";
            // A refused row still takes an id and moves the count on, but a row whose probe throws
            // does neither. If the second of three rows throws, the first gets "0", the third gets
            // "1" and the second keeps the id it came with.
            row["id"] = std::to_string(position);
            ++position;
        } catch (...) {
            failed = true;
        }
        // The presence of the key is the mark, not its value: start_player tests it with
        // count("disabled"). A probe that throws and one that returns no encoder end up the same
        // here.
        if (!made || failed)
            row["disabled"] = "";
    }
}

void read_video_message(const netbuf& packet, video_message& out) {
    // Packets are read from the end backwards, so the command, pushed last, comes off first.
    // Popping works on this copy, and what stays in it is what the handler's method pops next.
    out.rest = packet;
    tovu_packet<std::string>::pop(out.rest, out.command);
    if (out.command == "video") {
        tovu_packet<netbuf>::pop(out.rest, out.frame);
    } else if (out.command == "encoder_restart") {
        try {
            // The text is optional: when the pop throws, has_auto_start stays false and the
            // message still counts as a valid "encoder_restart".
            tovu_packet<std::string>::pop(out.rest, out.auto_start);
            out.has_auto_start = true;
        } catch (const tovu::exception&) {
        }
    }
}

void encoder_setup(const std::string& name, int width, int height, int rate, int interval,
                   XVideo::VideoFormat& format, XVideo::EncoderParams& params) {
    // JPEG encoders are fed 32-bit BGR4, the others planar YU12. "libjpeg-normal" with
    // "160,120/70/1" gives a BGR4 input of 160 by 120 at rate 70 and interval 1. encode_picture
    // later converts camera frames to exactly this format.
    format = XVideo::VideoFormat(uint32_t(width), uint32_t(height),
                                 starts_with(name, "libjpeg") ? XVideo::fourcc("BGR4") : XVideo::fourcc("YU12"));
    params.rate = rate;
    params.interval = interval;
}

frame_ref alloc_frame(const program_ref& program, const std::string& path, int width, int height) {
    tovu_abi::Size size{width, height};
    tovu_abi::image_frame_ifc* f = nullptr;
    if (program)
        f = program.get()->frame_alloc(xapi_in<std::string>(path), size, nullptr);
    else if (plugin_abi::g_init_ifc)
        f = plugin_abi::g_init_ifc->frame_alloc(xapi_in<std::string>(path), size, nullptr);
    // out takes its own reference before the host's is released; in the reverse order the count
    // could reach zero while the frame is still wanted.
    frame_ref out(f);
    if (f)
        f->release();  // the reference the host handed over
    return out;
}

bool draw_picture(tovu_abi::image_frame_ifc* frame, const XVideo::VideoFramePtr& picture, int play_width,
                  int play_height) {
    if (!frame || !picture || play_width <= 0 || play_height <= 0)
        return false;
    XVideo::VideoFramePtr shown = picture;
    const XVideo::VideoFormat& f = picture->format;
    // Scaling is skipped when the sizes already agree, which they do when the codec format and the
    // play size name the same size.
    if (int(f.width) != play_width || int(f.height) != play_height)
        shown = XVideo::scaleFrame(picture, uint32_t(play_width), uint32_t(play_height));
    // Checked again after scaling, because image_rect below is given the play size and reads that
    // many rows and columns from the picture's memory.
    if (!shown || shown->format.width != uint32_t(play_width) || shown->format.height != uint32_t(play_height))
        return false;
    const uint8_t* px = XVideo::pictureData(*shown.get());
    // The stride passed below counts four bytes a pixel, so another depth would make the host read
    // wrong rows or run past the data.
    if (!px || shown->format.bitsPerPixel != 32)
        return false;
    // The stride is the byte length of one row: a play width of 320 gives 1280.
    frame->image_rect(tovu_abi::Rect{0, 0, play_width, play_height}, px, play_width * 4);
    frame->present(nullptr);
    return true;
}

// --- the handler's life and its posted forms ---

video_handler::video_handler(const program_ref& program, plugin_abi::socket_trans* socket, int32_t remote_version)
    : m_program(program), m_socket(socket), m_remote_version(remote_version) {
    // program must be set here, because the state comes from it without a check; later uses of
    // m_program do check.
    m_talk_state.state_init(program.get()->get_state(xapi_in<std::string>(std::string("talk"))));
    m_video_system = XVideo::System::instance();
    m_video_system.get()->setEnabled(false);
    m_talk_state.state_set("video.camera.active", "0", false);
    // A slot holds the codec name, codec format and play size, in that order. The size stays empty
    // until a row is chosen, and create_player refuses to start on an empty one. Later assignments
    // keep three entries, so the indices 0 to 2 can be used without a check.
    const std::vector<std::string> slot{"vp8-libvpx", "320,240/160/10", ""};
    m_codecs[remote] = slot;
    m_codecs[local] = slot;
    settings::instance().get()->set_video_stream_formats(codec_table());
}

video_handler::~video_handler() = default;

void video_handler::post(void (video_handler::*op)()) {
    // The handle travels inside the posted function, so the handler lives until the operation has
    // run even if the call lets go of it first. The other posted forms rely on the same thing.
    tovu::refc_obj_ex<video_handler> self(this);
    tovu::pcall_(get_executor(0), [self, op]() { (self.get()->*op)(); });
}

void video_handler::post_side(void (video_handler::*op)(Side), Side side) {
    tovu::refc_obj_ex<video_handler> self(this);
    tovu::pcall_(get_executor(0), [self, op, side]() { (self.get()->*op)(side); });
}

void video_handler::post_packet(void (video_handler::*op)(netbuf&), const netbuf& packet) {
    tovu::refc_obj_ex<video_handler> self(this);
    tovu::pcall_(get_executor(0), [self, op, packet]() {
        // Popping consumes the packet and the captured one is const inside the function, so the
        // operation gets its own copy.
        netbuf p = packet;
        try {
            (self.get()->*op)(p);
        } catch (const tovu::exception& e) {
            // Pops throw on a malformed message. Catching that here means one bad message costs
            // only its own operation.
            g_log.fmt_verbose("%1%", e.what());
        }
    });
}

void video_handler::post_decode(const XVideo::VideoFramePtr& frame, Side side) {
    tovu::refc_obj_ex<video_handler> self(this);
    tovu::pcall_(get_executor(0), [self, frame, side]() { self.get()->decode_frame(frame, side); });
}

void video_handler::post_start_sending(const program_ref& program) {
    tovu::refc_obj_ex<video_handler> self(this);
    tovu::pcall_(get_executor(0), [self, program]() { self.get()->start_sending(program); });
}

void video_handler::post_change_codec(const std::string& id, Side side) {
    tovu::refc_obj_ex<video_handler> self(this);
    tovu::pcall_(get_executor(0), [self, id, side]() { self.get()->change_codec(id, side); });
}

void video_handler::send(const netbuf& packet) {
    // stop() empties m_socket, so operations still queued after it may call this and their packets
    // are dropped silently.
    if (m_socket)
        m_socket.get()->send(xapi_in<netbuf>(packet));
}

void video_handler::send_command(const char* command) {
    netbuf nb;
    tovu_packet<std::string>::push(nb, command);
    send(nb);
}

void video_handler::send_codec(const char* command, const std::string& format, const std::string& name) {
    netbuf nb;
    // Pushed in reverse of the reading order: the receiver takes the command, then the name, then
    // the format, which is the order in which set_playback_codec and set_recording_codec pop.
    tovu_packet<std::string>::push(nb, format);
    tovu_packet<std::string>::push(nb, name);
    tovu_packet<std::string>::push(nb, command);
    send(nb);
}

void video_handler::record(const netbuf& rec) {
    if (m_program)
        m_program.get()->callback_invoke(xapi_in<std::string>(std::string("rec.data")), xapi_in<netbuf>(rec));
}

void video_handler::options_record(const row_t& row, Side side) {
    // The record is kept as well as sent, so that resend_recording_options can repeat it for a
    // recording that needs the codec row again.
    netbuf& rec = side == local ? m_local_options_record : m_remote_options_record;
    rec = netbuf();
    // A reader pops the side, then "video", then "opts", then the row. decode_frame builds its
    // frame records with the same two outer fields but "_" in place of "opts", and that third
    // field tells the two kinds apart.
    tovu_packet<row_t>::push(rec, row);
    tovu_packet<std::string>::push(rec, "opts");
    tovu_packet<std::string>::push(rec, "video");
    tovu_packet<std::string>::push(rec, side_text(side));
    record(rec);
}

void video_handler::resend_recording_options() {
    // An empty record means that no codec row has been chosen for that side yet, so there is
    // nothing to repeat.
    if (m_local_options_record.size())
        record(m_local_options_record);
    if (m_remote_options_record.size())
        record(m_remote_options_record);
}

void video_handler::show_message(const std::string& text) {
    // Starts as the untranslated text, which is what gets shown when there is no host or the host
    // never calls collect.
    std::string shown = text;
    if (plugin_abi::g_init_ifc)
        plugin_abi::g_init_ifc->translate("talk", text.c_str(), collect, &shown);
    vorqjson::element m;
    m.set(row_t{{"message", shown}, {"buttons", "ok"}});
    m_talk_state.state_callback_invoke("message", m, true);
}

void video_handler::mark_using(format_list& rows, const std::string& format, const char* key) {
    // A row without "Using" makes needed() throw before anything is published. start_player
    // catches that itself; for start_encoder the catch is in post_packet, and the encoder is then
    // not created.
    for (row_t& r : rows)
        if (needed(r, "Using") == "1")
            r["Using"] = "0";
    for (row_t& r : rows) {
        auto f = r.find("CodecFormat");
        // Rows are matched by format alone, so if two rows share "160,120/20/1" both get marked.
        if (f != r.end() && f->second == format)
            r["Using"] = "1";
    }
    m_talk_state.state_set(key, rows_element(rows), true);
}

// --- format exchange ---

void video_handler::watch_devices() {
    tovu::refc_obj_ex<video_handler> self(this);
    const tovu::executor ex = get_executor(0);
    // Connecting before listing leaves no gap in which a new camera could be missed. One that
    // turns up both ways is caught by the duplicate check in device_added. Passing the executor
    // makes both slots run on executor 0, where device_list is used.
    m_video_system.get()->deviceAdded.connect(self, &video_handler::device_added, ex);
    m_video_system.get()->deviceRemoved.connect(self, &video_handler::device_removed, ex);
    // Cameras the system listed before this handler listened.
    std::vector<XVideo::CaptureDevicePtr> present;
    if (tovu::refc_obj<XVideo::CaptureDeviceDriver> driver = XVideo::captureDeviceDriver())
        driver->devices(present);
    // device_added puts each camera at the front, so walking backwards restores the driver's
    // order: for A, B it adds B, then A, and the list reads A, B. The front matters, as
    // start_encoder falls back to it.
    for (auto it = present.rbegin(); it != present.rend(); ++it) {
        bool known = false;
        for (const auto& d : device_list)
            known = known || d.get() == it->get();
        if (!known)
            device_added(*it);
    }
}

void video_handler::answer_formats(netbuf& packet) {
    format_list rows;
    pop_formats(packet, rows);
    annotate_formats(rows);
    // Kept with its marks, because start_player later picks only from rows that are not disabled.
    // The same marked list goes back to the peer, whose take_peer_formats stores such an answer as
    // what it may send.
    m_remote_formats = rows;
    netbuf answer;
    push_formats(answer, m_remote_formats);
    tovu_packet<std::string>::push(answer, "your_formats");
    send(answer);
    for (const row_t& r : m_remote_formats)
        g_log.fmt_verbose("%1% decoder %2% with format %3% and quality: %4%", r.count("disabled") ? "UNAVAILABLE " : "",
                          value_of(r, "CodecName"), value_of(r, "CodecFormat"), value_of(r, "Description"));
    // Peers up to version 9 are also told at once to use the first row in both directions, whether
    // or not it was marked disabled.
    if (!m_remote_formats.empty() && m_remote_version <= 9) {
        const row_t& first = m_remote_formats.front();
        send_codec("set_playback_codec", value_of(first, "CodecFormat"), value_of(first, "CodecName"));
        send_codec("set_recording_codec", value_of(first, "CodecFormat"), value_of(first, "CodecName"));
    }
}

void video_handler::take_peer_formats(netbuf& packet) {
    // Cleared first and filled only after a complete read: a malformed answer leaves an empty
    // list, not a stale or partial one, and change_codec does nothing for an empty list.
    m_my_formats.clear();
    format_list rows;
    pop_formats(packet, rows);
    m_my_formats = rows;
    for (const row_t& r : m_my_formats)
        g_log.fmt_verbose("%1% encoder %2% with format %3% and quality: %4%", r.count("disabled") ? "UNAVAILABLE " : "",
                          value_of(r, "CodecName"), value_of(r, "CodecFormat"), value_of(r, "Description"));
}

// --- codec negotiation ---

void video_handler::set_playback_codec(netbuf& packet) {
    std::vector<std::string>& slot = m_codecs[remote];
    // Cleared before the pops so that a short packet cannot leave the old codec looking current.
    // With an empty slot start_player finds no match and falls back to its first enabled row. The
    // play size in slot[2] is left alone.
    slot[0].clear();
    slot[1].clear();
    tovu_packet<std::string>::pop(packet, slot[0]);
    tovu_packet<std::string>::pop(packet, slot[1]);
    g_log.fmt_verbose("playback codec set to %1%:%2%", slot[0], slot[1]);
}

void video_handler::set_recording_codec(netbuf& packet) {
    // The mirror of set_playback_codec: the peer names what it wants to receive, so this changes
    // the local slot, the one this side encodes with.
    std::vector<std::string>& slot = m_codecs[local];
    slot[0].clear();
    slot[1].clear();
    tovu_packet<std::string>::pop(packet, slot[0]);
    tovu_packet<std::string>::pop(packet, slot[1]);
    g_log.fmt_verbose("recording codec set to %1%:%2%", slot[0], slot[1]);
}

void video_handler::start_sending(const program_ref& program) {
    const std::string id = settings::instance().get()->get_preferred_video_codec(program);
    // Stays in force when the preferred id matches no built-in row, so sending then asks for the
    // codec already in the slot.
    std::string name = m_codecs[local][0], format = m_codecs[local][1];
    for (const row_t& r : codec_table()) {
        if (value_of(r, "id") == id) {
            name = value_of(r, "CodecName");
            format = value_of(r, "CodecFormat");
            break;
        }
    }
    // Set before the request goes out, because the peer answers with "encoder_start" and
    // start_encoder refuses that without consent.
    m_send_consent = true;
    // The codec has to reach the peer before "player_start": start_player looks for a row that
    // matches the slot this command fills.
    send_codec("set_playback_codec", format, name);
    send_command("player_start");
}

void video_handler::start_player(Side side) {
    // The local side has nothing to negotiate: start_encoder has already filled its slot, and only
    // the decoder and the frame for the preview are missing.
    if (side == local) {
        create_player(local);
        return;
    }
    try {
        // The old decoder and frame go first, so a failure further down leaves no player running
        // on the previous codec.
        stop_player(remote);
        std::vector<std::string>& slot = m_codecs[remote];
        g_log.fmt_verbose("Remote side wants to stream video, looking for video decoder %1%:%2%...", slot[0], slot[1]);
        row_t chosen;
        bool found = false;
        for (const row_t& r : m_remote_formats) {
            if (!r.count("disabled") && value_of(r, "CodecName") == slot[0] && value_of(r, "CodecFormat") == slot[1]) {
                chosen = r;
                found = true;
                break;
            }
        }
        if (found) {
            g_log.fmt_verbose("... ok, found");
        } else {
            // Without a match the first enabled row is taken. If none is enabled, chosen stays
            // empty and needed() below throws before anything is sent, which ends in the catch
            // with the old player already stopped.
            for (const row_t& r : m_remote_formats) {
                if (!r.count("disabled")) {
                    chosen = r;
                    break;
                }
            }
            g_log.fmt_verbose("... NOT FOUND, using %1%:%2%", value_of(chosen, "CodecName"),
                              value_of(chosen, "CodecFormat"));
            // The peer asked for another codec, so it is told which one to record with before
            // "encoder_start" follows.
            send_codec("set_recording_codec", needed(chosen, "CodecFormat"), needed(chosen, "CodecName"));
        }
        // Written before the peer is told to encode, so the recording has the codec row ahead of
        // the frames that need it.
        options_record(chosen, remote);
        netbuf start;
        tovu_packet<row_t>::push(start, chosen);
        tovu_packet<std::string>::push(start, "encoder_start");
        send(start);
        // create_player reads the codec name and play size from the slot, so the slot must be
        // filled first.
        slot = {needed(chosen, "CodecName"), needed(chosen, "CodecFormat"), needed(chosen, "VideoSize")};
        create_player(remote);
        mark_using(m_remote_formats, slot[1], "video.remoteFormats");
    } catch (...) {
        g_log.fmt_verbose("Could not create player");
    }
}

void video_handler::change_codec(const std::string& id, Side side) {
    format_list& rows = side == local ? m_my_formats : m_remote_formats;
    if (rows.empty())
        return;
    try {
        std::vector<std::string>& slot = m_codecs[side];
        for (const row_t& r : rows) {
            // The id alone does not prove that the codec is in use; name and format must also
            // equal the slot, which may have been changed by a command from the other side.
            if (value_of(r, "id") == id && value_of(r, "CodecName") == slot[0] && value_of(r, "CodecFormat") == slot[1]) {
                g_log.fmt_verbose("this codec is already in use");
                return;
            }
        }
        // Points into the member list, which nothing called below changes while the pointer is in
        // use.
        const row_t* row = nullptr;
        for (const row_t& r : rows) {
            if (needed(r, "id") == id) {
                row = &r;
                break;
            }
        }
        if (!row)
            return;
        if (side == local) {
            // Capture must end first, since start_encoder ignores an "encoder_start" while
            // m_capturing is set. The local slot is not touched here: it changes when the peer
            // answers with the row to encode.
            stop_capture();
            m_send_consent = true;
            send_codec("set_playback_codec", needed(*row, "CodecFormat"), needed(*row, "CodecName"));
            send_command("player_start");
            settings::instance().get()->set_preferred_video_codec(id, m_program);
        } else {
            send_command("encoder_stop");
            // The peer is still sending in the old codec, so the new one is only noted. When the
            // stream ends, stop_player sees m_restart_pending and posts start_player, which finds
            // the row through this slot.
            slot = {needed(*row, "CodecName"), needed(*row, "CodecFormat"), needed(*row, "VideoSize")};
            m_restart_pending = true;
        }
    } catch (...) {
        g_log.fmt_verbose("error occured while trying to change codec");
    }
}

// --- capture and encoding ---

void video_handler::start_encoder(netbuf& packet) {
    if (m_capturing) {
        g_log.fmt_verbose("encoder already active");
        return;
    }
    // The peer alone cannot turn this side's camera on.
    if (!m_send_consent) {
        g_log.fmt_verbose("encoder start refused: this side did not ask to send video");
        return;
    }
    // The choice goes from the preferred camera to the front of device_list. With neither,
    // auto-start still lets the codec slot and encoder be set up, and start_capture then returns
    // for lack of a device; without auto-start the request ends here.
    capture_device = preferred_camera(m_program);
    if (!capture_device) {
        if (!device_list.empty()) {
            capture_device = device_list.front();
            g_log.fmt_verbose("cannot get preferred video capture device. will use %1%", capture_device->displayName);
        } else if (!m_auto_start) {
            g_log.fmt_verbose("cannot get preferred video capture device");
            // A positive generation means a capture was started earlier, so the user is told that
            // the camera has gone. Otherwise only the peer hears of it, through "player_stop".
            if (m_capture_generation > 0) {
                m_capture_generation = 0;
                capture_stop();
                show_message("[]Camera device is not present");
            }
            send_command("player_stop");
            return;
        }
    }
    row_t row;
    try {
        tovu_packet<row_t>::pop(packet, row);
    } catch (const tovu::exception&) {
        g_log.fmt_verbose("wrong packet received when trying to start encoder");
        return;
    }
    // The row came over the wire, so it is checked before it reaches the slot, the recording or
    // the encoder.
    const std::string fault = row_fault(row);
    if (!fault.empty()) {
        g_log.fmt_verbose("encoder start refused: bad %1% in the codec row", fault);
        return;
    }
    std::vector<std::string>& slot = m_codecs[local];
    slot = {needed(row, "CodecName"), needed(row, "CodecFormat"), needed(row, "VideoSize")};
    options_record(row, local);
    mark_using(m_my_formats, slot[1], "video.myFormats");
    int w, h, rate, interval;
    // The result can be ignored, because row_fault has just accepted the same text.
    parse_codec_format(slot[1], w, h, rate, interval);
    XVideo::VideoFormat format;
    XVideo::EncoderParams params;
    encoder_setup(slot[0], w, h, rate, interval, format, params);
    if (!create_encoder(slot[0], format, params)) {
        g_log.fmt_verbose("could not create encoder [%1% - %2% - %3%]", slot[0], XVideo::pixelFormatText(format),
                          std::to_string(params.rate) + "/" + std::to_string(params.interval));
        return;
    }
    // The encoder has to exist by now: start_capture returns without opening the camera when there
    // is none.
    start_capture();
    post_side(&video_handler::start_player, local);
}

bool video_handler::create_encoder(const std::string& name, const XVideo::VideoFormat& format,
                                   const XVideo::EncoderParams& params) {
    if (name.empty()) {
        g_log.fmt_verbose("empty codec name when trying to create encoder");
        return false;
    }
    try {
        // Assigned only when creation succeeds. On failure the member keeps what it held before,
        // so a caller has to act on the false result and must not test encoder instead.
        encoder = XVideo::createVideoEncoder(name, format, params, false);
        return true;
    } catch (...) {
        g_log.fmt_verbose("error occured while trying to create video encoder");
        return false;
    }
}

void video_handler::start_capture() {
    if (m_capturing) {
        g_log.fmt_verbose("already capturing");
        return;
    }
    if (!capture_device) {
        g_log.fmt_verbose("no capture device");
        return;
    }
    if (!encoder) {
        g_log.fmt_verbose("encoder is not valid");
        return;
    }
    g_log.fmt_verbose("starting capturing with %1%", capture_device->displayName);
    capture_device->open(XVideo::CaptureDevice::Options());
    capture_device->start();
    tovu::refc_obj_ex<video_handler> self(this);
    // No executor is given, so frames arrive on the capture thread; frame_captured therefore
    // touches only what its mutex guards and posts the rest.
    capture_device->frameCaptured.connect(self, &video_handler::frame_captured);
    // Ties the watchdog to this one capture. If capture 1 is stopped and capture 2 starts before
    // the first timer fires, that timer carries 1, finds 2 and does nothing.
    const int32_t generation = ++m_capture_generation;
    // Weak, so that the waiting timer does not keep a finished call's handler alive.
    tovu::refc_obj_ex_weak<video_handler> weak(this);
    tovu::pcall_(get_executor(0), [weak, generation](int&) {
        if (tovu::refc_obj_ex<video_handler> h = weak.lock())
            h.get()->camera_watchdog(generation);
    }, tovu::ptimer(tovu::relative_time() + 10000));
    m_capturing = true;
}

void video_handler::camera_watchdog(int32_t generation) {
    // m_camera_active is set by decode_frame once a local picture has been drawn, so the test
    // covers the whole way from capture through encoding and decoding, not just the opening of the
    // device.
    if (m_camera_active || !m_capturing || m_capture_generation != generation || generation <= 0)
        return;
    m_capture_generation = 0;
    capture_stop();
    show_message("[]Unable to start camera. Please check if camera is being used by another program.");
}

void video_handler::frame_captured(XVideo::VideoFramePtr frame) {
    {
        std::lock_guard<std::mutex> l(m_waiting_mutex);
        // Replaces a frame still waiting. If frames 1, 2 and 3 arrive before encode_waiting runs,
        // only 3 is encoded, and the single posted call serves all three.
        m_waiting = frame;
        if (m_encode_posted)
            return;
        m_encode_posted = true;
    }
    post(&video_handler::encode_waiting);
}

void video_handler::encode_waiting() {
    XVideo::VideoFramePtr frame;
    {
        std::lock_guard<std::mutex> l(m_waiting_mutex);
        std::swap(frame, m_waiting);
        // Cleared under the same lock that takes the frame. A frame arriving later then posts a
        // new call; clearing it outside the lock could leave a new frame waiting with no call
        // posted for it. The encoding itself runs unlocked, so the capture thread is not held up.
        m_encode_posted = false;
    }
    // A frame that came after the capture stopped is not encoded.
    if (m_capturing)
        encode_frame(frame);
}

XVideo::VideoFramePtr encode_picture(tovu::errlog& log, const XVideo::VideoEncoderPtr& encoder,
                                     const XVideo::VideoFramePtr& frame, bool turn) {
    if (!frame) {
        log.fmt_verbose("invalid frame");
        return XVideo::VideoFramePtr();
    }
    if (!encoder) {
        log.fmt_verbose("encoder is not valid");
        return XVideo::VideoFramePtr();
    }
    const XVideo::VideoFormat f = encoder->format;
    // Colour format and size both come from the encoder, so one path serves the BGR4 and the YU12
    // encoders whatever the camera delivers.
    XVideo::VideoFramePtr t = XVideo::scaleFrame(XVideo::convertFrame(frame, f.fourcc), f.width, f.height);
    if (t && turn)
        t = XVideo::rotateFrame(t, 180);
    if (!t) {
        log.fmt_verbose("transformed frame is invalid");
        return XVideo::VideoFramePtr();
    }
    XVideo::VideoFramePtr out = XVideo::makeFrame(XVideo::VideoFormat());
    try {
        encoder->encode(t, out);
    } catch (...) {
        // A frame that fails is dropped and the capture goes on; the next frame gets its own
        // attempt.
        log.fmt_verbose("error occured while trying to encode video frame");
        return XVideo::VideoFramePtr();
    }
    return out;
}

void video_handler::encode_frame(const XVideo::VideoFramePtr& frame) {
    // A version-9 peer shows VP8 pictures upside down.
    const bool turn = m_remote_version <= 9 && !m_codecs[local].empty() && starts_with(m_codecs[local][0], "vp8");
    XVideo::VideoFramePtr out = encode_picture(g_log, encoder, frame, turn);
    if (!out)
        return;
    // This switch holds back only the sending. The local preview and the recording copy, both made
    // in decode_frame, go on without it.
    if (m_send_frames) {
        netbuf nb;
        tovu_packet<netbuf>::push(nb, out->data);
        tovu_packet<std::string>::push(nb, "video");
        send(nb);
    }
    if (out->data.size() == 0)
        return;
    // The preview is decoded from the encoded bytes, so it shows the quality the peer receives.
    post_decode(out, local);
}

void video_handler::capture_stop() {
    // Makes repeated calls harmless, and a call without a running capture sends no "player_stop".
    if (!m_capturing) {
        g_log.fmt_verbose("video capture device is not active");
        return;
    }
    tovu::refc_obj_ex<video_handler> self(this);
    // Disconnected before the device stops, so that no new frames are handed over during the
    // shutdown.
    capture_device->frameCaptured.disconnect(self);
    capture_device->stop();
    capture_device->close();
    // Must be cleared before stop_player below: release_player calls capture_stop again for the
    // local side while this is set, and the two would call each other without end.
    m_capturing = false;
    {
        std::lock_guard<std::mutex> l(m_waiting_mutex);
        // Drops a picture captured but not yet encoded, so it cannot turn up in a later capture.
        m_waiting = XVideo::VideoFramePtr();
    }
    stop_player(local);
    m_talk_state.state_set("video.camera.active", "0", true);
    m_camera_active = false;
    send_command("player_stop");
}

void video_handler::stop_capture() {
    if (!capture_device) {
        g_log.fmt_verbose("no capture device");
        return;
    }
    capture_stop();
}

void video_handler::restart_encoder() {
    // Capture does not resume here. The peer is asked to start its player, and its "encoder_start"
    // brings start_encoder back, which would be ignored if the old capture were still running.
    stop_capture();
    m_send_consent = true;
    send_command("player_start");
}

void video_handler::stop() {
    // No pending watchdog carries -1, so a timer that fires after the call has ended shows no
    // camera message.
    m_capture_generation = -1;
    m_send_consent = false;
    // Runs while m_socket is still set, because it sends the peer "player_stop"; the socket is let
    // go last.
    capture_stop();
    // The players' frames go with the call.
    release_player(remote);
    tovu::refc_obj_ex<video_handler> self(this);
    // From here on, cameras coming and going no longer reach the handler of an ended call.
    m_video_system.get()->deviceAdded.disconnect(self);
    m_video_system.get()->deviceRemoved.disconnect(self);
    m_socket = tovu_abi::refc_obj<plugin_abi::socket_trans>();
}

void video_handler::device_added(XVideo::CaptureDevicePtr device) {
    if (!device)
        return;
    for (const auto& d : device_list) {
        if (d.get() == device.get()) {
            g_log.fmt_verbose("device [%1% - %2%] already added", device->displayName, device->uniqueId);
            return;
        }
    }
    // The newest camera goes to the front and so becomes the fallback when the settings name no
    // camera.
    device_list.push_front(device);
    settings::instance().get()->manage_video_devices(tovu::refc_obj<camera>(new settings_camera(device)), true);
    // A running capture keeps its camera; listeners are only told about the new one, so that a
    // switch can be offered.
    if (m_capturing) {
        vorqjson::element e;
        e.set(row_t{{"dev_id", device->uniqueId}, {"dev_name", device->displayName}});
        m_talk_state.state_callback_invoke("new_video_dev", e, true);
    }
}

void video_handler::device_removed(XVideo::CaptureDevicePtr device) {
    if (!device)
        return;
    auto it = device_list.begin();
    while (it != device_list.end() && it->get() != device.get())
        ++it;
    if (it == device_list.end()) {
        g_log.fmt_verbose("capture device [%1% - %2%] does not exist", device->displayName, device->uniqueId);
        return;
    }
    if (m_capturing && capture_device && capture_device->uniqueId == device->uniqueId) {
        // capture_stop works on capture_device, so it comes before the replacement is chosen. It
        // leaves device_list alone, which keeps the iterator valid for the erase.
        capture_stop();
        device_list.erase(it);
        // The front of what remains takes over: with B, A in the list and B removed, A is next.
        // The "player_start" below makes the peer answer with "encoder_start", where start_encoder
        // looks for the preferred camera again before using the list.
        capture_device = device_list.empty() ? XVideo::CaptureDevicePtr() : device_list.front();
        m_send_consent = true;
        send_command("player_start");
    } else {
        device_list.erase(it);
        if (capture_device && capture_device->uniqueId == device->uniqueId)
            capture_device = device_list.empty() ? XVideo::CaptureDevicePtr() : device_list.front();
    }
    settings::instance().get()->manage_video_devices(tovu::refc_obj<camera>(new settings_camera(device)), false);
    g_log.fmt_verbose("capture device [%1% - %2%] was removed ... using new device [%3% - %4%]", device->displayName,
                      device->uniqueId, capture_device ? capture_device->displayName : std::string("null"),
                      capture_device ? capture_device->uniqueId : std::string("null"));
}

// --- decoding and players ---

void video_handler::create_player(Side side) {
    const std::string size_text = m_codecs[side][2];
    const size_t comma = size_text.find(',');
    // Exactly one comma is accepted. The empty size of a slot for which no row was chosen also
    // ends here.
    if (comma == std::string::npos || size_text.find(',', comma + 1) != std::string::npos) {
        g_log.fmt_verbose("invalid play size (%1% - %2%)", m_play_sizes[side].first, m_play_sizes[side].second);
        return;
    }
    int w = 0, h = 0;
    if (!parse_video_size(size_text, w, h)) {
        // A size a peer made up never reaches the host or the stride.
        g_log.fmt_verbose("invalid play size (%1%)", size_text);
        return;
    }
    // draw_picture scales to this size, so it must equal the size of the host frame allocated
    // below.
    m_play_sizes[side] = {w, h};
    const std::string& name = m_codecs[side][0];
    if (name.empty()) {
        g_log.fmt_verbose("empty codec name when trying to create %1% video decoder", side_text(side));
        g_log.fmt_verbose("failed to create %1% video decoder", side_text(side));
        return;
    }
    try {
        m_decoders[side] = XVideo::createVideoDecoder(name, XVideo::VideoFormat(320, 240, XVideo::fourcc("BGR4")),
                                                     XVideo::VideoFormat(uint32_t(w), uint32_t(h), XVideo::fourcc("BGR4")),
                                                     false);
    } catch (...) {
        g_log.fmt_verbose("error occured while trying to create %1% video decoder", side_text(side));
        g_log.fmt_verbose("failed to create %1% video decoder", side_text(side));
        return;
    }
    if (m_players[side]) {
        m_players[side].get()->close();
        m_players[side] = frame_ref();
    }
    // The shared counter gives each player a path of its own, such as "vf_remote_7", so a
    // restarted player does not reuse the path of the frame just closed.
    const std::string path = std::string("vf_") + side_text(side) + "_" + std::to_string(g_player_number.fetch_add(1));
    m_players[side] = alloc_frame(m_program, path, w, h);
    publish_image(path, w, h, side);
    g_log.fmt_verbose("%1% player has started", side_text(side));
}

void video_handler::publish_image(const std::string& path, int width, int height, Side side) {
    // One negative side zeroes both. release_player passes an empty path with 0 by 0 to tell
    // listeners that there is no picture.
    if (width < 0 || height < 0)
        width = height = 0;
    vorqjson::element o;
    *o.get("path").make_string() = path;
    *o.get("width").make_number() = width;
    *o.get("height").make_number() = height;
    m_talk_state.state_set(std::string("video.image.") + side_text(side), o, true);
}

void video_handler::release_player(Side side) {
    if (m_players[side]) {
        m_players[side].get()->close();
        m_players[side] = frame_ref();
    }
    if (side == local) {
        // capture_stop comes back here through stop_player, but with m_capturing already false, so
        // the second pass skips this branch. The encoder goes too, and a new capture then needs
        // start_encoder.
        if (m_capturing)
            capture_stop();
        encoder = XVideo::VideoEncoderPtr();
    }
    m_decoders[side] = XVideo::VideoDecoderPtr();
    publish_image("", 0, 0, side);
    g_log.fmt_verbose("%1% player stopped", side_text(side));
}

void video_handler::stop_player(Side side) {
    release_player(side);
    // The second half of a remote codec change: change_codec set the flag and the slot, and the
    // end of the old stream starts the new player. The flag is cleared first, so one change gives
    // one restart.
    if (m_restart_pending) {
        m_restart_pending = false;
        post_side(&video_handler::start_player, remote);
    }
}

void video_handler::decode_frame(const XVideo::VideoFramePtr& frame, Side side) {
    const std::string& name = m_codecs[side][0];
    if (!frame || frame->data.size() == 0) {
        if (ends_with(name, "libvpx"))
            g_log.fmt_verbose("empty video frame");
        return;
    }
    // Kept apart from the decoded picture because the recording below stores the encoded bytes.
    XVideo::VideoFramePtr encoded = XVideo::makeFrame(frame->format, frame->data);
    XVideo::VideoFramePtr decoded = XVideo::makeFrame(XVideo::VideoFormat());
    try {
        if (!m_decoders[side])
            g_log.fmt_verbose("%1% decoder is not valid", side_text(side));
        else
            m_decoders[side]->decode(encoded, decoded);
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("%1%", e.what());
        return;
    }
    if (!decoded || decoded->data.size() == 0) {
        g_log.fmt_verbose("empty decoded frame");
        return;
    }
    // encode_frame turned local VP8 pictures half round for such a peer, so the preview has to be
    // turned back; remote pictures are turned and also mirrored.
    if (m_remote_version <= 9 && starts_with(name, "vp")) {
        const uint32_t code = decoded->format.fourcc;
        // Rotation is done in YU12, then the picture returns to the fourcc it was decoded in,
        // since draw_picture accepts only 32-bit pixels.
        XVideo::VideoFramePtr t = XVideo::rotateFrame(XVideo::convertFrame(decoded, XVideo::fourcc("YU12")), 180);
        t = t ? XVideo::convertFrame(t, code) : t;
        if (t && side == remote)
            t = XVideo::mirrorFrame(t);
        if (!t) {
            g_log.fmt_verbose("error occurred while trying to convert frame");
            return;
        }
        decoded = t;
    }
    if (!decoded || decoded->data.size() == 0) {
        g_log.fmt_verbose("encoded frame is null or empty");
        return;
    }
    // Recorded before the player is checked, so a missing host frame or a failed drawing does not
    // leave a gap in the recording. A reader pops the side, "video" and "_", and the encoded bytes
    // remain.
    netbuf rec;
    rec.append(encoded->data);
    tovu_packet<std::string>::push(rec, "_");
    tovu_packet<std::string>::push(rec, "video");
    tovu_packet<std::string>::push(rec, side_text(side));
    record(rec);
    if (!m_players[side]) {
        g_log.fmt_verbose("invalid %1% image", side_text(side));
        return;
    }
    if (!draw_picture(m_players[side].get(), decoded, m_play_sizes[side].first, m_play_sizes[side].second)) {
        g_log.fmt_verbose("%1% picture of %2%x%3% not drawn", side_text(side), decoded->format.width,
                          decoded->format.height);
        return;
    }
    // The first preview picture of a capture proves that the camera works: it publishes the state
    // once and makes camera_watchdog stand down. capture_stop resets the flag for the next
    // capture.
    if (side == local && !m_camera_active) {
        m_talk_state.state_set("video.camera.active", "1", true);
        m_camera_active = true;
    }
}

}  // namespace talk
