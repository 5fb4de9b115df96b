#include "modules/recorder.h"

#include <atomic>
#include <deque>

#include "tovu-rpt/clocks.h"
#include "common/session_hooks.h"
#include "tovu-rpt/executor.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/tovu_packet.h"

namespace vorq_recording {

int32_t g_recorder_count = 0;

namespace {

// Stream numbers are unique within the process, whichever recorder
// announces them.
std::atomic<uint32_t> g_stream_numbers{0};

constexpr size_t k_name_room = 33;
constexpr size_t k_c_record = 108;
constexpr size_t k_d_head = 12;

void put32(char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = char((v >> (8 * i)) & 0xff);
}

void put_name(char* at, const std::string& name) {
    name.copy(at, std::min(name.size(), k_name_room - 1));
}

class rec_impl : public recorder_i {
public:
    rec_impl() : m_pool(1, 2000, tovu::thread::normal) {}
    ~rec_impl() override {
        try {
            if (m_file)
                m_file->close();
        } catch (...) {
            // Nothing leaves a destructor; the file is gone either way.
        }
    }

    void write(const netbuf& packet) override {
        tovu::refc_obj<rec_impl> self(this);
        post([self, packet] { self.get()->do_write(packet); });
    }
    void start(std::unique_ptr<tovu::xfile> file,
               const std::map<std::string, std::string>& header) override {
        tovu::refc_obj<rec_impl> self(this);
        std::shared_ptr<tovu::xfile> f(std::move(file));
        post([self, f, header] { self.get()->do_start(f, header); });
    }
    void resume(std::unique_ptr<tovu::xfile> file, int64_t base_time) override {
        tovu::refc_obj<rec_impl> self(this);
        std::shared_ptr<tovu::xfile> f(std::move(file));
        post([self, f, base_time] { self.get()->do_resume(f, base_time); });
    }
    void close() override {
        tovu::refc_obj<rec_impl> self(this);
        post([self] { self.get()->close_file(); });
    }
    int64_t begin_time() override {
        tovu::refc_obj<rec_impl> self(this);
        tovu::fut<int64_t> f =
            tovu::pcall_(m_pool.get_executor(), [self] { return self.get()->m_begin_time; });
        return f.sync(-1, false);
    }
    uint32_t base_time() override { return m_base_time.load(std::memory_order_acquire); }

private:
    template <class F>
    void post(F&& f) {
        // The future is nobody's business: a failed task changes nothing
        // but its own packet.
        tovu::pcall_(m_pool.get_executor(), std::forward<F>(f));
    }

    void do_write(netbuf packet) {
        tovu_packet<unsigned int>::push(packet, uint32_t(tovu::relative_time()));
        m_pending += uint64_t(packet.size());
        m_queue.push_back(std::move(packet));
        if (m_file) {
            flush();
            return;
        }
        while (m_pending > uint64_t(k_prebuffer_limit) && !m_queue.empty()) {
            m_pending -= uint64_t(m_queue.front().size());
            m_queue.pop_front();
            m_begin_time = tovu::relative_time();
        }
    }

    void flush() {
        while (!m_queue.empty() && m_file) {
            netbuf packet = std::move(m_queue.front());
            m_queue.pop_front();
            m_pending -= uint64_t(packet.size());
            unsigned int time = 0;
            std::string side, kind, part;
            try {
                tovu_packet<unsigned int>::pop(packet, time);
                tovu_packet<std::string>::pop(packet, side);
                tovu_packet<std::string>::pop(packet, kind);
                tovu_packet<std::string>::pop(packet, part);
            } catch (...) {
                continue;
            }
            // A packet without all three names is dropped alone: the ones
            // behind it are written now, not left to a later start that
            // would discard them.
            if (side.empty() || kind.empty() || part.empty())
                continue;
            try {
                write_record(packet, time, kind, side, part);
            } catch (...) {
                // A failed write loses this packet only; the file stays.
            }
        }
    }

    void write_record(const netbuf& data, uint32_t time, const std::string& kind,
                      const std::string& side, const std::string& part) {
        uint32_t& known = m_streams[kind][side][part];
        if (!known) {
            known = g_stream_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
            char c[k_c_record] = {};
            c[0] = 'C';
            put32(c + 4, known & 0xffff);
            put_name(c + 8, kind);
            put_name(c + 8 + k_name_room, side);
            put_name(c + 8 + 2 * k_name_room, part);
            if (m_base_time.load(std::memory_order_relaxed) == 0)
                m_base_time.store(time, std::memory_order_release);
            m_file->write(c, sizeof c);
        }
        char d[k_d_head] = {};
        d[0] = 'D';
        d[2] = char(known & 0xff);
        d[3] = char((known >> 8) & 0xff);
        put32(d + 4, time - m_base_time.load(std::memory_order_relaxed));
        put32(d + 8, uint32_t(data.size()));
        m_file->write(d, sizeof d);
        m_file->write(data);
    }

    void close_file() {
        std::shared_ptr<tovu::xfile> f;
        f.swap(m_file);
        if (f)
            f->close();
    }

    void discard_queue() {
        m_queue.clear();
        m_pending = 0;
        m_begin_time = tovu::relative_time();
    }

    void do_start(const std::shared_ptr<tovu::xfile>& file, std::map<std::string, std::string> header) {
        close_file();
        discard_queue();
        // Every file is complete by itself: its streams are announced in it
        // and its times count from its own first record.
        m_streams.clear();
        m_base_time.store(0, std::memory_order_release);
        header["MAJOR_VERSION"] = "1";
        header["MINOR_VERSION"] = "1";
        header["MODULE"] = "Velmora";
        m_file = file;
        if (!m_file)
            return;
        std::string head("VRQ_SR");
        head += velmora::recording_header_text(header);
        head.push_back('\0');
        m_file->write(head);
        flush();
    }

    void do_resume(const std::shared_ptr<tovu::xfile>& file, int64_t base_time) {
        close_file();
        // The appended part announces its streams again: a reader meets
        // their C records before their D records whichever part it reads.
        m_streams.clear();
        m_base_time.store(uint32_t(base_time), std::memory_order_release);
        // The recording goes on: what was handed over while the module was
        // negotiated again belongs to it.
        m_begin_time = tovu::relative_time();
        m_file = file;
        flush();
    }

    tovu::thread_pool m_pool;
    std::deque<netbuf> m_queue;
    uint64_t m_pending = 0;
    std::shared_ptr<tovu::xfile> m_file;
    std::map<std::string, std::map<std::string, std::map<std::string, uint32_t>>> m_streams;
    std::atomic<uint32_t> m_base_time{0};
    int64_t m_begin_time = 0;
    tovu::object_counter<&g_recorder_count> m_live;
};

}  // namespace

tovu::refc_obj<recorder_i> get_recorder() { return tovu::refc_obj<recorder_i>(new rec_impl); }

}  // namespace vorq_recording
