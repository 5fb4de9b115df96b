// The sending half: picking and listing files, file and block messages,
// the acknowledgement window, the bandwidth limit, skips and md5 answers;
// and the rate meter both halves use.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "tovu-rpt/clocks.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/transfer/transfer.h"

namespace ft {

namespace {

const tovu::errlog g_log("ft_main");

// zlib's default level, and what a block that saved less than 1/32 of its
// bytes at that level tells: the file's data does not compress here
// (already compressed or encrypted). The blocks after it go out as stored
// deflate blocks, a copy instead of a search; a block is compressed again
// after 16 of them, then after twice as many each time it saves nothing
// again, up to 1024.
const int k_default_level = -1;
const uint32_t k_first_store_run = 16, k_last_store_run = 1024;

struct entry {
    std::string path;
    struct stat st;
};

// The entry itself, not what a link points at. A name is taken as it is
// (a file may be called "[1].txt"); only a path that names nothing is read
// as a pattern.
bool look_up(const std::string& path, entry& out, bool pattern) {
    if (::lstat(path.c_str(), &out.st) == 0) {
        out.path = path;
        return true;
    }
    if (!pattern)
        return false;
    tovu::find_files_os found(path);
    const char* p = found.fetch_path();
    if (!p || ::lstat(p, &out.st) != 0)
        return false;
    out.path = p;
    return true;
}

// The folder's entries in byte order, without hidden ones.
std::vector<std::string> list_folder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        throw tovu::exception::system_error("list_folder", "opendir");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string command(uint64_t size, int32_t kind, const std::string& path) {
    std::string c;
    tovu_packet<unsigned long long>::push(c, size);
    tovu_packet<int>::push(c, kind);
    tovu_packet<std::string>::push(c, path);
    return c;
}

void ListEntry(transfer_impl& t, const entry& e) {
    if (t.syncing && tovu::basename(e.path) == "file.sync.dat")
        return;
    const bool folder = S_ISDIR(e.st.st_mode);
    const uint64_t size = folder ? 100 : uint64_t(e.st.st_size);
    t.commands.push_back(command(size, folder ? 1 : 0, e.path));
    t.total_size += size;
    if (!folder)
        return;
    for (const std::string& name : list_folder(e.path)) {
        entry child;
        if (look_up(e.path + "/" + name, child, false))
            ListEntry(t, child);
    }
}

std::string TranslateText(const char* context, const char* markup) {
    std::string out = markup;
    if (!plugin_abi::g_init_ifc)
        return out;
    plugin_abi::g_init_ifc->translate(
        context, markup,
        [](void* user, void* raw) {
            netbuf b(raw, true);
            *static_cast<std::string*>(user) = b.to_string();
        },
        &out);
    return out;
}

// The select prompt's answer: the files picked join the request, and the
// check box says whether to synchronize. A failed prompt answers nothing.
void take_picked(send_request& r, const tovu::pcatch_t<vorqjson::element>& outcome) {
    vorqjson::element answer;
    if (outcome.tag() == 1)
        answer = outcome.get1();
    std::map<std::string, std::string> picked;
    vorqjson::simplify(&answer, picked);
    r.sync = picked["checkbox"] == "true";
    for (const auto& p : picked)
        if (!p.first.empty() && p.first[0] == '_')
            r.files.push_back(p.second);
}

void start_transfer(const session_ptr& session, const send_request& request) {
    const bool sync = request.sync;
    const std::vector<std::string>& files = request.files;
    if (files.empty()) {
        g_log.fmt_verbose("no files specified - no file transfer");
        return;
    }
    const std::string notice =
        sync ? "[output=html]starting File Synchronization:<_arg _T=\"file_list\">%1</_arg>"
             : "[output=html]starting File Transfer:<_arg _T=\"file_list\">%1</_arg>";
    transfer_ptr t = CreateTransfer(session);
    t.get()->syncing = sync;
    size_t n = 0;
    std::string names;
    for (const std::string& f : files) {
        try {
            AddPath(*t.get(), tovu::expand_filename(f));
        } catch (const tovu::exception& e) {
            g_log.fmt_verbose("faile to add files: %1%", e.description());
            continue;
        }
        if (names.size() <= 32767) {
            names += n > 0 ? ", " : " ";
            names += tovu::basename(f);
        }
        ++n;
    }
    g_log.fmt_verbose("have %1% items, %2% commands, estimated size: %3%", n, t.get()->commands.size(),
                      t.get()->total_size);
    if (n == 0)
        return;
    session.get()->chat(notice);
    try {
        g_log.fmt_verbose("file list %1%", names);
        InitTransfer(t, true, sync, std::string());
        {
            tovu::rec_lock l(session.get()->lock);
            session.get()->transfers[t.get()->key()] = t;
        }
        StartTransfer(t);
    } catch (...) {
        g_log.fmt_verbose("failed to initialize file transfer for file list %1%", names);
    }
}

// The start of a send on the session's starter: lists the files, then
// starts the transfer.
void post_start(const session_ptr& session, const send_request& request) {
    tovu::pcall_(session.get()->starter, [session, request] {
        try {
            start_transfer(session, request);
        } catch (...) {
            g_log.caught("start_transfer");
        }
    });
}

}  // namespace

// A select prompt is an event: the send starts when it is answered, and no
// thread waits for it meanwhile.
void StartSend(const session_ptr& session, const send_request& request) {
    static const tovu::errlog log("file_transfer");
    if (session.get()->send_disabled) {
        log.fmt_verbose("send disabled");
        vorqjson::element m;
        *m.get("text").make_string() = TranslateText("file_transfer", "[]File transfer is disabled.");
        *m.get("title").make_string() = TranslateText("file_transfer", "[]File transfer");
        session.get()->root().state_callback_invoke("message.async", m, true);
        return;
    }
    if (!request.select && request.files.empty()) {
        log.fmt_verbose("empty list");
        return;
    }
    if (!request.select) {
        post_start(session, request);
        return;
    }
    vorqjson::element args;
    *args.get("checkbox_text").make_string() = "Try to synchronize";
    *args.get("title").make_string() = "Select files to transfer";
    *args.get("type").make_string() = "file_multi";
    tovu::fut<vorqjson::element> answer = session.get()->state().state_callback_invoke("select_file_multi", args, true);
    tovu::pcall_(
        tovu::executor::immediate,
        [session, request](const tovu::pcatch_t<vorqjson::element>& outcome) {
            send_request r = request;
            take_picked(r, outcome);
            post_start(session, r);
        },
        tovu::pcatch(tovu::executor::immediate, answer));
}

void AddPath(transfer_impl& t, const std::string& path) {
    try {
        entry e;
        if (!look_up(path, e, true))
            return;
        const std::string full = tovu::expand_filename(e.path);
        const std::string parent = tovu::dirname(full);
        if (parent != t.last_parent) {
            t.last_parent = parent;
            t.commands.push_back(command(0, -1, parent));
        }
        e.path = full;
        ListEntry(t, e);
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("failed to list files: %1%", e.description());
    }
}

void SendLoop(const transfer_ptr& t) {
    if (SendNext(*t.get()))
        PostSendLoop(*t.get());
}

void PostSendLoop(transfer_impl& t) {
    if (t.send_posted)
        return;
    t.send_posted = true;
    transfer_impl::post(transfer_ptr(&t), [](transfer_impl& x) {
        x.send_posted = false;
        SendLoop(transfer_ptr(&x));
    });
}

namespace {

void send_counted(transfer_impl& t, const netbuf& b, bool open, uint64_t saved) {
    {
        tovu::rec_lock l(t.lock);
        t.wire_meter.add(uint64_t(b.size()), open);
        t.data_meter.add(uint64_t(b.size()) + saved, open);
    }
    Throttle(t);
    t.session.get()->send_to_peer(b);
}

}  // namespace

bool SendNext(transfer_impl& t) {
    if (t.paused || t.aborted || !t.is_sender || (t.credit < 0 && t.acks_awaited > 0))
        return false;
    Throttle(t);
    if (!t.current.is_open()) {
        t.crc = 0;
        t.file_done = 0;
        t.file_size = 0;
        t.store_left = t.store_run = 0;
        if (t.commands.empty()) {
            // Once: a late acknowledgement must not end the transfer again.
            if (!t.eot_sent) {
                t.eot_sent = true;
                SendAck(t, 3);
            }
            return false;
        }
        std::string c = t.commands.front();
        t.commands.pop_front();
        const std::string path = tovu::packet_pop<std::string>(c);
        const int kind = tovu::packet_pop<int>(c);
        uint64_t size = tovu::packet_pop<unsigned long long>(c);
        if (kind == -1) {
            t.base_folder = path;
            return true;
        }
        entry e;
        if (!look_up(path, e, false)) {
            g_log.fmt_verbose("failed to get meta data %1% - ignoring", path);
            return true;
        }
        if (size != uint64_t(e.st.st_size)) {
            size = uint64_t(e.st.st_size);
            g_log.fmt_verbose("file size %1% is different !!", path);
        }
        netbuf m;
        if (t.syncing) {
            tovu_packet<long long>::push(m, 0);
            tovu_packet<long long>::push(m, (long long)e.st.st_ctime);
            tovu_packet<long long>::push(m, (long long)e.st.st_mtime);
        }
        tovu_packet<unsigned long long>::push(m, size);
        t.file_size = size;
        if (kind == 0 && !t.current.open(path, file::for_read)) {
            if (t.syncing) {
                g_log.fmt_verbose("sync ignoring");
                t.done_bytes += size;
                return true;
            }
            SendAck(t, 5);
            return false;
        }
        g_log.fmt_verbose("Started sending file %1%", path);
        t.state.state_set("progress.file", path);
        size_t cut = t.base_folder.size();
        if (t.base_folder.empty() || t.base_folder.back() != '/')
            ++cut;
        std::string name = path.size() > cut ? path.substr(cut) : std::string();
        std::replace(name.begin(), name.end(), '/', '\\');
        tovu_packet<bool>::push(m, kind == 0);
        tovu_packet<std::string>::push(m, name);
        tovu_packet<std::string>::push(m, t.id);
        tovu_packet<long long>::push(m, msg_file);
        send_counted(t, m, true, 0);
        t.credit -= m.size();
        t.ack_countdown -= m.size();
        ++t.acks_awaited;
        if (kind != 0)
            return true;
        if (t.syncing) {
            UpdateProgress(t);
            return false;
        }
    }

    // One block.
    const bool zipped = t.session.get()->peer_zip;
    const int want = int(t.block_size);
    netbuf data;
    uint64_t raw = 0;
    const bool store = zipped && t.store_left > 0;
    if (zipped)
        t.zip.set_level(data, store ? 0 : k_default_level);
    for (;;) {
        netbuf piece;
        // No more than announced: a file that grows meanwhile still arrives
        // whole at the size the receiver checks.
        const uint64_t pos = t.current.position();
        const int got =
            t.current.read(piece, int(std::min<uint64_t>(uint64_t(want), t.file_size > pos ? t.file_size - pos : 0)));
        if (got > 0) {
            const char* p;
            int n;
            for (netbuf::iterator it(piece); it.valid(); it.next()) {
                it.get(p, n);
                tovu::update_crc_32(t.crc, p, n);
            }
            t.done_bytes += uint64_t(got);
            t.file_done += uint64_t(got);
            raw += uint64_t(got);
            if (zipped)
                t.zip.push(data, piece);
            else
                data.append(piece);
        }
        if (got < want) {
            t.current.close();
            if (t.file_done != t.file_size)
                g_log.fmt_verbose("failed - read size smaller !!!");
            break;
        }
        if (!zipped || store || raw >= t.block_size * 2048 || uint64_t(data.size()) >= t.block_size)
            break;
    }
    uint64_t saved = 0;
    if (zipped && raw > 0) {
        t.zip.flush(data);
        saved = raw > uint64_t(data.size()) ? raw - uint64_t(data.size()) : 0;
        if (store) {
            --t.store_left;
        } else if (saved * 32 < raw) {
            t.store_run = std::min(std::max(t.store_run * 2, k_first_store_run), k_last_store_run);
            t.store_left = t.store_run;
        } else {
            t.store_run = 0;
        }
    }
    netbuf m;
    tovu_packet<unsigned int>::push(m, t.crc);
    tovu_packet<unsigned long long>::push(m, t.seq);
    ++t.seq;
    tovu_packet<netbuf>::push(m, data);
    if (zipped) {
        tovu_packet<int>::push(m, int(raw));
        tovu_packet<std::string>::push(m, "z");
    }
    const int length = m.size();
    const bool ack = t.ack_countdown > 0 && t.ack_countdown <= length;
    if (ack)
        UpdateProgress(t);
    tovu_packet<bool>::push(m, ack);
    tovu_packet<std::string>::push(m, t.id);
    tovu_packet<long long>::push(m, msg_block);
    const int total = m.size();
    t.credit -= total;
    if (ack || t.ack_countdown < 1)
        t.ack_countdown -= total;
    else if (t.ack_countdown <= total)
        t.ack_countdown = 1;
    else
        t.ack_countdown -= total;
    if (ack)
        ++t.acks_awaited;
    send_counted(t, m, ack, saved);
    return true;
}

void HandleAck(transfer_impl& t) {
    if (t.acks_awaited > 0)
        --t.acks_awaited;
    if (t.acks_awaited != 0)
        return;
    uint64_t r;
    {
        tovu::rec_lock l(t.lock);
        r = t.wire_meter.rate;
        t.wire_meter.trim();
    }
    r = std::max<uint64_t>(r, 10);
    if (t.limit_bps > 0 && r > uint64_t(t.limit_bps))
        r = uint64_t(t.limit_bps);
    // Kept well inside 32 bits: a fast link must not wrap the window.
    const uint64_t credit = std::min<uint64_t>(r * 1664, uint64_t(1) << 30);
    t.credit = int32_t(credit);
    t.ack_countdown = t.credit >> 1;
    t.block_size = std::min<uint64_t>(t.credit >= 10000 ? uint64_t(t.credit) / 50 : 200, 16384);
    PostSendLoop(t);
}

void SkipFile(transfer_impl& t, uint64_t offset) {
    if (!t.is_sender) {
        SendAck(t, 1);
        return;
    }
    g_log.fmt_verbose("file already copied tils %1%", offset);
    if (!t.current.is_open())
        return;
    const uint64_t pos = t.current.position();
    int64_t delta;
    if (offset == k_all) {
        delta = int64_t(t.file_size) - int64_t(pos);
        t.current.close();
    } else {
        if (pos < offset)
            t.current.seek(offset);
        delta = int64_t(offset) - int64_t(pos);
    }
    t.done_bytes += uint64_t(delta);
    if (delta > 0) {
        tovu::rec_lock l(t.lock);
        t.data_meter.add(uint64_t(delta), false);
    }
}

void CalcFileMd5(transfer_impl& t, uint64_t size) {
    g_log.fmt_verbose("calc file md5 %1%", size);
    if (!t.is_sender || !t.current.is_open()) {
        SendAck(t, 1);
        return;
    }
    netbuf m;
    tovu_packet<unsigned long long>::push(m, size);
    tovu_packet<std::string>::push(m, FileMd5(t.current, size));
    tovu_packet<std::string>::push(m, t.id);
    tovu_packet<long long>::push(m, msg_md5);
    send_counted(t, m, false, 0);
}

std::string FileMd5(file& f, uint64_t limit) {
    xstd::md5 h;
    const uint64_t start = f.position();
    uint64_t pos = start;
    while (pos < limit) {
        netbuf piece;
        const int got = f.read(piece, int(std::min<uint64_t>(limit - pos, 262144)));
        if (got <= 0)
            break;
        h.update(piece);
        pos += uint64_t(got);
    }
    f.seek(start);
    return h.finish();
}

void Throttle(transfer_impl& t) {
    const int64_t limit = t.limit_bps;
    if (limit < 1)
        return;
    int64_t d;
    {
        tovu::rec_lock l(t.lock);
        d = t.wire_meter.throttle_delay(limit * 97 / 100);
    }
    d = std::min<int64_t>(d * 107 / 100, 900);
    if (d <= 0)
        return;
    const int64_t before = tovu::relative_time();
    ::usleep(useconds_t(d) * 1000);
    tovu::rec_lock l(t.lock);
    t.wire_meter.pause(tovu::relative_time() - before);
}

void CountPacket(transfer_impl& t, const netbuf& message, bool flag) {
    if (t.is_sender == flag)
        return;
    tovu::rec_lock l(t.lock);
    if (flag) {
        t.wire_meter.add_sample(uint64_t(message.size()));
        t.data_meter.add_sample(uint64_t(message.size()));
    } else {
        t.wire_meter.ack();
        t.data_meter.ack();
    }
}

// ---------------------------------------------------------------------------

void rate_meter::prune(int64_t t) {
    while (m_samples.size() >= 3 && t - m_samples.front().time >= 30001)
        m_samples.pop_front();
}

void rate_meter::add(uint64_t bytes, bool open) {
    const int64_t now = tovu::relative_time();
    m_samples.push_back({now, bytes});
    if (open) {
        m_trips.push_back({now, -1, 0, bytes});
    } else {
        for (trip& t : m_trips)
            if (t.duration < 0) {
                t.bytes += bytes;
                break;
            }
    }
    prune(now);
}

void rate_meter::add_sample(uint64_t bytes) {
    const int64_t now = tovu::relative_time();
    m_samples.push_back({now, bytes});
    prune(now);
}

void rate_meter::trim() { prune(tovu::relative_time() + 25000); }

void rate_meter::ack() {
    const int64_t now = tovu::relative_time();
    uint64_t bytes = 0;
    int64_t time = 0;
    size_t walked = 0;
    bool closed = false;
    for (trip& t : m_trips) {
        if (t.duration < 0) {
            if (closed)
                break;
            t.duration = now - t.start;
            closed = true;
        }
        bytes += t.bytes;
        time += t.duration - t.paused;
        ++walked;
    }
    rate = time > 0 ? bytes / uint64_t(time) : 0;
    while (walked > 2 && !m_trips.empty() && now - m_trips.front().start > 60000) {
        m_trips.pop_front();
        --walked;
    }
}

void rate_meter::pause(int64_t ms) {
    for (auto it = m_trips.rbegin(); it != m_trips.rend(); ++it)
        if (it->duration < 0) {
            it->paused += ms;
            return;
        }
}

uint64_t rate_meter::speed() const {
    if (m_samples.empty())
        return 0;
    const int64_t elapsed = tovu::relative_time() - m_samples.front().time;
    if (elapsed <= 0)
        return 0;
    uint64_t bytes = 0;
    for (const sample& s : m_samples)
        bytes += s.bytes;
    return bytes / uint64_t(elapsed);
}

int64_t rate_meter::throttle_delay(int64_t target) const {
    if (target <= 0)
        return 0;
    const int64_t now = tovu::relative_time();
    int64_t d[3] = {0, 0, 0};
    const int64_t windows[3] = {7000, 5000, 2000};
    int64_t previous = 0;
    for (int i = 0; i < 3; ++i) {
        int64_t b = 0, oldest = -1;
        for (const sample& s : m_samples)
            if (now - s.time < windows[i]) {
                b += int64_t(s.bytes);
                if (oldest < 0)
                    oldest = s.time;
            }
        const int64_t a = oldest < 0 ? 0 : now - oldest;
        const int64_t rate = a == 0 ? b : b * 1000 / a;
        d[i] = rate / 1024 > target ? (rate - target * 1024) / target : previous;
        previous = d[i];
    }
    return (d[0] + 2 * d[1] + d[2]) / 4;
}

}  // namespace ft
