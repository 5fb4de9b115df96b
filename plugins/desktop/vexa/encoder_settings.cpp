/*
 * Copies the option record to and from a packet, compares two records and makes a record differ
 * from what it was. The flags go through one visitor, which pairs each with a fixed number, so
 * comparing, writing, reading and altering all cover the same set. The packet works as a stack:
 * the reader pops in the reverse of the order in which the writer pushed.
 */
#include "plugins/desktop/vexa/encoder_settings.h"

#include <map>

#include "tovu-rpt/tovu_packet.h"

namespace vexa {

namespace {

template <class S, class F>
void each_flag(S& s, F f) {
    // These numbers are the map keys in the serialised body, so renumbering a flag would make a
    // reader with the old table miss it.
    f(0, s.control_keyboard);
    f(1, s.control_mouse);
    f(2, s.control_clipboard);
    f(3, s.accept_whiteboard);
    f(5, s.clipboard_notify);
    f(6, s.clipboard_accept);
    f(10, s.disable_background);
    f(11, s.disable_effects);
    f(12, s.disable_aero);
    f(20, s.disable_win8);
    f(21, s.disable_hwacc);
    f(22, s.disable_alpha);
    f(30, s.disable_local);
    f(31, s.connection_up);
    f(40, s.swap_mouse23_buttons);
}

template <class T>
void push(netbuf& p, const T& v) {
    ::tovu_packet<T>::push(p, v);
}
template <class T>
void pop(netbuf& p, T& v) {
    ::tovu_packet<T>::pop(p, v);
}

}  // namespace

bool encoder_settings::same_as(const encoder_settings& o) const {
    bool same = select_monitor == o.select_monitor && driver_option == o.driver_option &&
                whiteboard_timeout == o.whiteboard_timeout && whiteboard_file == o.whiteboard_file &&
                black_screen == o.black_screen && desktop_driver == o.desktop_driver;
    std::map<long long, bool> a, b;
    each_flag(*this, [&](long long k, const bool& v) { a[k] = v; });
    each_flag(o, [&](long long k, const bool& v) { b[k] = v; });
    return same && a == b;
}

void write_encoder_settings(netbuf& p, const encoder_settings& s) {
    // Widening from uint32_t first keeps values above 0x7FFFFFFF positive; the reader narrows them
    // back unchanged.
    push(p, (long long)(s.desktop_driver));
    push(p, int(s.whiteboard_timeout));
    push(p, int(s.driver_option));
    push(p, s.whiteboard_file);
    push(p, s.black_screen);
    push(p, int(s.select_monitor));
    std::map<long long, bool> flags;
    each_flag(s, [&](long long k, const bool& v) { flags[k] = v; });
    // Pushed last because the reader pops the flags first. A new field needs mirrored places in
    // both functions.
    push(p, flags);
}

void read_encoder_settings(netbuf& p, encoder_settings& s) {
    std::map<long long, bool> flags;
    pop(p, flags);
    each_flag(s, [&](long long k, bool& v) {
        auto it = flags.find(k);
        // An absent key overwrites the member's default: disable_background starts true but reads
        // as false. Keys that no flag uses are ignored.
        v = it != flags.end() && it->second;
    });
    int i;
    pop(p, i);
    s.select_monitor = i;
    pop(p, s.black_screen);
    pop(p, s.whiteboard_file);
    pop(p, i);
    s.driver_option = i;
    pop(p, i);
    s.whiteboard_timeout = i;
    long long d;
    pop(p, d);
    s.desktop_driver = uint32_t(d);
}

void make_obsolete(encoder_settings& s) {
    each_flag(s, [](long long, bool& v) { v = !v; });
    s.select_monitor -= 1;
    s.driver_option -= 1;
    s.whiteboard_timeout -= 1;
    s.whiteboard_file += ".obsolete";
}

}  // namespace vexa
