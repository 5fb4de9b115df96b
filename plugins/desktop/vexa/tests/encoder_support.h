// An encoder on a hand-driven executor and a simulated clock, over an
// in-process pipe to the decoder (or to raw client bytes): the loop tests,
// the fuzz target and the benchmarks step it one task at a time.
#pragma once
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/desktop/vexa/decoder.h"
#include "plugins/desktop/vexa/tests/decoder_support.h"
#include "plugins/desktop/vexa/encoder.h"
#include "plugins/desktop/vexa/synthetic_driver.h"

namespace vexa_test {

// Simulated monotonic milliseconds, far from the real clock's values.
inline int64_t& sim_now() {
    // One clock for the whole process: it isn't reset between sessions, so tests should work with
    // differences and not with absolute times.
    static int64_t now = int64_t(1) << 40;
    return now;
}
inline int64_t sim_clock() { return sim_now(); }

// Nothing runs by itself: tasks wait in queue until run_one, and timers wait until advance moves
// them into queue. This makes the order of work repeatable.
class manual_executor {
public:
    void execute(const tovu::runnable& r) { queue.push_back(r); }
    bool run_one() {
        if (queue.empty())
            return false;
        tovu::runnable r = queue.front();
        // Taken off the queue before it runs, since the task may post further tasks or drain the
        // queue itself.
        queue.pop_front();
        tovu::run_runnable(r);
        return true;
    }
    ~manual_executor() {
        // Tasks that never ran are released without being run, so what they hold is let go.
        for (auto& r : queue)
            tovu::release_runnable(r);
        for (auto& t : timers)
            tovu::release_runnable(t.second);
    }
    tovu::executor get() { return tovu::executor_f<manual_executor>::make(this); }
    // Moves the clock and queues the timers that are due.
    void advance(int64_t ms) {
        sim_now() += ms;
        // A timer due exactly now counts. The clock jumps in one go: after advance(50), a timer
        // set for 10 ms ahead runs seeing the time 50 ms ahead. Timers are queued in order of due
        // time, equal times in order of insertion.
        while (!timers.empty() && timers.begin()->first <= sim_now()) {
            queue.push_back(timers.begin()->second);
            timers.erase(timers.begin());
        }
    }
    std::deque<tovu::runnable> queue;
    std::multimap<int64_t, tovu::runnable> timers;
};

class encoder_transport : public vexa::encoder_ifc::transport {
public:
    void send(const netbuf& data) override {
        std::lock_guard<std::mutex> l(mutex);
        out.push_back(data.to_string());
        // all keeps the complete stream, while out holds only what take hasn't fetched yet.
        all += out.back();
    }
    void close() override { closed = true; }
    void show_message(const std::string& text) override { messages.push_back(text); }
    void user_active(bool a) override { active.push_back(a); }
    void black_screen_end(const int64_t& r) override { black_ends.push_back(r); }
    void desktop_driver_up(uint32_t k) override { kinds.push_back(k); }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(mutex);
        std::vector<std::string> v;
        // The swap empties out under the lock, so each message is handed over exactly once.
        v.swap(out);
        return v;
    }
    std::mutex mutex;
    std::vector<std::string> out;
    std::string all;
    bool closed = false;
    std::vector<std::string> messages;
    std::vector<bool> active;
    std::vector<int64_t> black_ends;
    std::vector<uint32_t> kinds;
};

// Processor times that a test sets.
inline vexa::process_time_record& fake_times() {
    static vexa::process_time_record r;
    return r;
}
inline vexa::process_time_record fake_take(bool) {
    vexa::process_time_record r = fake_times();
    // wall follows the simulated clock in microseconds, whatever the test put into fake_times: a
    // tick of 50 ms adds 50000.
    r.wall = uint64_t(sim_now()) * 1000;
    return r;
}

// One sharing session: encoder, synthetic desktop (or the driver a factory
// makes), and optionally our own decoder at the other end of the pipe.
struct share_session {
    explicit share_session(int w, int h, uint32_t seed = 7, vexa::encoder_settings settings = defaults())
        : desk(new vexa::synthetic_driver(w, h, seed)), et(new encoder_transport) {
        // Installed before begin, which starts the encoder and runs its first tasks.
        vexa::synthetic_driver::install(desk);
        begin(settings);
    }
    // desk stays null here. The destructor tells the two kinds of session apart by that, and
    // mismatches, which compares with desk, isn't meant for this kind.
    share_session(vexa::desktop_driver_factory f, vexa::monitor_lister m, vexa::encoder_settings settings = defaults())
        : et(new encoder_transport) {
        vexa::set_desktop_driver_factory(f, m);
        begin(settings);
    }
    void begin(const vexa::encoder_settings& settings) {
        enc = tovu::refc_obj<vexa::encoder>(new vexa::encoder(et.get(), ex.get(), &sim_clock));
        // at is an absolute time on the simulated clock; the task stays in timers until advance
        // reaches it.
        enc->scheduler = [this](int64_t at, const tovu::runnable& r) { ex.timers.emplace(at, r); };
        enc->usage_clock = &sim_clock;
        enc->usage_take = &fake_take;
        // Clocks, scheduler and settings are all in place before start, so no task of the encoder
        // runs without them.
        enc->set_settings(settings);
        enc->start();
        run();
    }
    ~share_session() {
        if (dec)
            dec->stop();
        enc->stop();
        // Runs what stop has queued while the encoder and the driver are still there; only then is
        // the driver taken out.
        run();
        if (desk)
            vexa::synthetic_driver::uninstall();
        else
            vexa::set_desktop_driver_factory(nullptr, nullptr);
    }
    static vexa::encoder_settings defaults() {
        vexa::encoder_settings s;
        s.control_keyboard = s.control_mouse = s.control_clipboard = true;
        s.clipboard_notify = s.clipboard_accept = true;
        return s;
    }
    void run() {
        // Also runs tasks posted by the tasks it runs. Timers don't fire here, as the clock stands
        // still.
        while (ex.run_one()) {
        }
    }
    // on_present: called for each update the viewer presents, on the pump.
    void attach_decoder(const std::string& preset,
                        std::function<void(const memory_frame_ifc&)> on_present = nullptr) {
        // Attach before the first pump: without a decoder, pump moves the encoder's bytes to
        // client_in, and a decoder attached later would miss them.
        dt = tovu::refc_obj<test_transport>(new test_transport);
        dt->on_present = std::move(on_present);
        dec = tovu::refc_obj<vexa::decoder>(new vexa::decoder(dt.get(), tovu::executor::immediate));
        // Set before pump delivers the first server bytes.
        dec->set_quality(preset);
        pump();
    }
    // Moves bytes both ways and lets the viewer render until all is quiet.
    void pump() {
        // The limit ends an exchange that never settles; pump then returns without reporting it.
        for (int round = 0; round < 10000; ++round) {
            bool progress = false;
            while (ex.run_one())
                progress = true;
            // Works on the batch fetched by take; what the encoder sends meanwhile waits for the
            // next round.
            for (auto& b : et->take()) {
                progress = true;
                if (dec)
                    dec->received(netbuf::from_string(b));
                else
                    client_in += b;
            }
            if (dt) {
                for (auto* f : dt->frames)
                    if (f)
                        while (f->render_one())
                            progress = true;
                std::vector<std::string> sent;
                {
                    std::lock_guard<std::mutex> l(dt->mutex);
                    // Swapped out so that the lock isn't held while the encoder handles the bytes;
                    // test_transport::send needs the same mutex.
                    sent.swap(dt->sent);
                }
                for (auto& s : sent) {
                    progress = true;
                    enc->received(netbuf::from_string(s));
                }
            }
            // Quiet means a full round in which no task ran, no bytes moved and no update was
            // rendered.
            if (!progress)
                return;
        }
    }
    // One poll period of the encoder.
    void tick(int64_t ms = 50) {
        // The order matters: advance only queues the due timers, and pump then runs them.
        ex.advance(ms);
        pump();
    }
    void client_send(const std::string& bytes) {
        enc->received(netbuf::from_string(bytes));
        pump();
    }
    // Pixels where the viewer differs from the desktop (the cursor the
    // encoder drew into the picture left out).
    int64_t mismatches(int64_t* first_x = nullptr, int64_t* first_y = nullptr) {
        // Compares back buffer 0 only. -1 means there was nothing to compare: no frame, or one
        // whose size differs from the desktop's.
        memory_frame_ifc* f = dt ? dt->frames[0] : nullptr;
        if (!f || f->width != desk->width() || f->height != desk->height())
            return -1;
        int64_t bad = 0;
        // With no cursor drawn the rectangle is empty, and the test below skips no pixel.
        const tovu_abi::Rect cr = enc->cursor_drawn() ? enc->cursor_drawn_rect() : tovu_abi::Rect{0, 0, 0, 0};
        const auto& s = desk->screen();
        for (int y = 0; y < f->height; ++y)
            for (int x = 0; x < f->width; ++x) {
                if (x >= cr.x && x < cr.x + cr.width && y >= cr.y && y < cr.y + cr.height)
                    continue;
                size_t i = size_t(y) * f->width + x;
                // The top byte holds no colour and is ignored: 0xFF102030 equals 0x00102030.
                if ((f->px[i] & 0xFFFFFF) != (s[i] & 0xFFFFFF)) {
                    // Only the first difference in row order is reported. Whoever passes first_x
                    // must pass first_y too.
                    if (!bad && first_x) {
                        *first_x = x;
                        *first_y = y;
                    }
                    ++bad;
                }
            }
        return bad;
    }

    // Declared first and so destroyed last: the encoder and its scheduler refer to it.
    manual_executor ex;
    tovu::refc_obj<vexa::synthetic_driver> desk;
    tovu::refc_obj<encoder_transport> et;
    tovu::refc_obj<vexa::encoder> enc;
    tovu::refc_obj<test_transport> dt;
    tovu::refc_obj<vexa::decoder> dec;
    // Filled only while no decoder is attached, for tests that speak the client's side through
    // client_send.
    std::string client_in;
};

}  // namespace vexa_test
