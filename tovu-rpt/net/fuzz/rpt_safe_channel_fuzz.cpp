// The reliable channel's control records ("init", "auth2", "auth",
// "rcount") and data items with fragment trailers, as a peer sends them.
// Input: a role byte, then records of a sub-channel byte, a length byte and
// that many payload bytes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/net/rpt_safe_channel.h"
#include "tovu-rpt/timer.h"

namespace {

struct sink : tovu::rptSafeChannelSink {
    void received(const netbuf&) override {}
    void received_channel(int, netbuf& p) override { n += size_t(p.size()); }
    void channel_status(const std::string&) override {}
    void queue_empty() override {}
    void channel_reinit() override {}
    size_t n = 0;
};

struct factory : tovu::rptChannelFactory {
    tovu::object<tovu::rptChannel> get_channel(tovu::object<tovu::rptChannelSink> s) override {
        tovu::object<tovu::rptChannel> ch(new tovu::rptChannel(s));
        tovu::object<conn_fuzz::null_transport> t(new conn_fuzz::null_transport);
        ch->start(tovu::object<rptTransport>(t.get()));
        tovu::framework_lock lock;
        channel = ch;
        return ch;
    }
    tovu::object<tovu::rptChannel> channel;
};

// Tells when the stop's last holder has let the channel go.
struct watched_channel : tovu::rptSafeChannel {
    watched_channel(bool client, std::atomic<bool>* gone_flag, tovu::object<tovu::rptSafeChannelSink> s)
        : rptSafeChannel(client, -2, std::move(s)), gone(gone_flag) {}
    ~watched_channel() override { gone->store(true); }
    std::atomic<bool>* gone;
};

void wait_for(const std::function<bool()>& pred) {
    for (int i = 0; i < 20000 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::start_buffers();
    if (size < 1)
        return 0;
    const bool client = data[0] & 1;
    tovu::object<sink> s(new sink);
    tovu::object<factory> f(new factory);
    std::atomic<bool> gone{false};
    tovu::object<tovu::rptSafeChannel> channel(
        new watched_channel(client, &gone, tovu::object<tovu::rptSafeChannelSink>(s.get())));
    if (data[0] & 2)
        channel->secret_set({{"secret_local", std::string(32, 'l')}, {"secret_remote", std::string(32, 'r')}});
    else
        channel->secret_set({});
    channel->start(tovu::object<tovu::rptChannelFactory>(f.get()), -1, netbuf::from_string("version f"));
    wait_for([&] { return channel->state() == 1; });
    size_t at = 1;
    while (at + 2 <= size) {
        const int sub = int(data[at] % 8) - 2;
        const size_t n = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
        at += 2;
        tovu::object<tovu::rptChannel> ch;
        {
            tovu::framework_lock lock;
            ch = f->channel;
        }
        if (ch)
            ch->received(tovu::rptChannel::frame(sub, netbuf::from_buffer(data + at, int(n)), ch->vint_lengths));
        at += n;
    }
    channel->stop(0, true);
    wait_for([&] { return channel->state() == -1; });
    {
        tovu::framework_lock lock;
        f->channel = tovu::object<tovu::rptChannel>();
    }
    // The stop goes on after the stopped state: its thread joins the worker
    // and hands itself to a timer task, which starts the timer thread. An
    // input ends once all of that is over, so no thread of it is still
    // starting, or holding memory, when the process exits.
    channel = tovu::object<tovu::rptSafeChannel>();
    wait_for([&] { return gone.load(); });
    wait_for([] { return !tovu::stask_thread_exists(); });
    return 0;
}
