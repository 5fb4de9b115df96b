// The transfer messages, their routing to transfers, statuses and the end
// of a transfer; the transfer object with its executor and options.
#include <unistd.h>

#include <cinttypes>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "plugins/transfer/transfer.h"
#include "tovu-rpt/tovu_packet.h"

namespace ft {

namespace {

const tovu::errlog g_log("ft_main");

// Holds the last number handed out. NextRunId adds one before returning, so the first transfer
// gets 1, and 0 comes up only after the 32-bit counter wraps.
std::atomic<uint32_t> g_run_id{0};

// A copy of a packet's first value from the end, without consuming it.
bool peek_code(const netbuf& packet, int64_t& code) {
    // Whatever the pop throws on a packet that is too short or holds another type becomes false,
    // so callers can test a status code without a handler of their own.
    try {
        netbuf copy(packet);
        tovu_packet<long long>::pop(copy, reinterpret_cast<long long&>(code));
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The position in the table is the code itself, so entries must keep their order. Code 7 gives
// "File Transfer is disabled.", codes 12 to 21 have no text and come back as digits (20 gives
// "20"), and -1 or 22 gives "na".
std::string status_text(int64_t code) {
    static const char* const texts[] = {"ok",
                                        "Invalid message was received.",
                                        "User aborted operation.",
                                        "eot",
                                        "Unable to create file.",
                                        "Unable to read file.",
                                        "Unable to create directory.",
                                        "File Transfer is disabled.",
                                        "notransfer",
                                        "allfull",
                                        "Unable to write file.",
                                        "invalid_md5"};
    // This test has to come before the table lookup: it rules out negative codes, which would pass
    // the test for less than 12 and index in front of the array.
    if (code < 0 || code > 21)
        return "na";
    if (code < 12)
        return texts[code];
    return std::to_string(code);
}

// ---------------------------------------------------------------------------
// The connection

transfer_session::transfer_session(plugin_abi::session_program_ifc* program, plugin_abi::socket_trans* socket,
                                   const plugin::state& node, const plugin::state& root)
    : m_state(node), m_root(root), m_program(program), m_socket(socket) {
    root.state_settings_init();
    std::string send = root.state_settings_get_str("file_transfer.send");
    std::string recv = root.state_settings_get_str("file_transfer.recv");
    // A session view without settings of its own answers nothing: then the
    // process-wide settings hold.
    if (send.empty() && recv.empty() && plugin::get_root_state()) {
        plugin::state process(plugin::get_root_state());
        process.state_settings_init();
        send = process.state_settings_get_str("file_transfer.send");
        recv = process.state_settings_get_str("file_transfer.recv");
    }
    // Only the exact text "true" enables a direction. An empty setting, "1" or "True" all leave it
    // disabled.
    send_disabled = send != "true";
    recv_disabled = recv != "true";
    g_log.fmt_verbose("settings send=%1% recv=%2%", send, recv);
}

transfer_session::~transfer_session() = default;

// Takes its own reference to the socket under the lock and sends after releasing it, so a slow
// send doesn't block other users of the session. After disconnect the reference is empty and the
// packet is dropped without an error.
void transfer_session::send_to_peer(const netbuf& packet) {
    tovu_abi::refc_obj<plugin_abi::socket_trans> socket;
    {
        tovu::rec_lock l(lock);
        socket = m_socket;
    }
    if (socket)
        socket.get()->send(xapi_in<netbuf>(packet));
}

void transfer_session::disconnect() {
    // These locals are declared outside the locked block on purpose: the swapped-out references
    // are released at the end of the function, when the lock is already free, so nothing their
    // release sets off runs under it.
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program;
    tovu_abi::refc_obj<plugin_abi::socket_trans> socket;
    {
        tovu::rec_lock l(lock);
        std::swap(program, m_program);
        std::swap(socket, m_socket);
    }
}

// Uses the same pattern as send_to_peer: reference under the lock, call outside it. After
// disconnect the text still reaches the log but no chat window.
void transfer_session::chat(const std::string& text) {
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> program;
    {
        tovu::rec_lock l(lock);
        program = m_program;
    }
    g_log.fmt_verbose("chat notice: %1%", text);
    if (program)
        program.get()->chat_line_status(text.c_str());
}

// ---------------------------------------------------------------------------
// Routing

uint32_t NextRunId() { return g_run_id.fetch_add(1) + 1; }


// A packet is read from its end, so values are pushed in the reverse of reading order. The peer
// pops type 3, then the id, then the code, and finds the payload last. Refusing a start with code
// 7 therefore pushes 7, the id, 3.
void SendAckAbort(transfer_session& session, const std::string& id, int64_t code, const netbuf* payload) {
    // 0, 20 and 21 are the answers that let a transfer go on; the others end it and are worth a
    // log line.
    if (code != 0 && code != 20 && code != 21)
        g_log.fmt_verbose("SendAckAbort %1%", code);
    netbuf b;
    if (payload)
        b.append(*payload);
    tovu_packet<long long>::push(b, code);
    tovu_packet<std::string>::push(b, id);
    tovu_packet<long long>::push(b, 3);
    session.send_to_peer(b);
}

// Answers the peer for a live transfer. A code other than 0, 20 or 21 also ends the transfer on
// this side, so a caller that sends such a code must not call HandleAbort as well. The peer is
// told first, while the transfer is still untouched.
void SendAck(transfer_impl& t, int64_t code, const netbuf* payload) {
    SendAckAbort(*t.session.get(), t.id, code, payload);
    if (code != 0 && code != 20 && code != 21)
        HandleAbort(t, code);
}

// Ends a transfer from whichever thread notices the reason. Code 3 is the normal end and leaves
// aborted unset; any other code marks the transfer aborted, and the atomic exchange lets just one
// caller write the "code" state.
void HandleAbort(transfer_impl& t, int64_t code) {
    g_log.fmt_verbose("HandleAbort %1%", code);
    // The first cause stays: a transfer that already failed is only
    // answered again by later messages.
    if (code != 3 && !t.aborted.exchange(true))
        t.state.state_set("code", status_text(code));
    transfer_ptr self(&t);
    // The end isn't run here but posted as an empty packet, which HandlePacket recognises and
    // passes to EndTransfer. Each call posts one, so EndTransfer has to cope with running more
    // than once.
    transfer_impl::post(self, [](transfer_impl& x) {
        netbuf empty;
        HandlePacket(x, empty);
    });
    transfer_session& s = *t.session.get();
    // Remembers how many answers the peer still owes, so DispatchPacket can absorb them once the
    // transfer is no longer in the map. Once OnSocketClosed has emptied the map, nothing is
    // recorded, as no answer can arrive any more.
    tovu::rec_lock l(s.lock);
    if (s.transfers.count(t.key()) && t.acks_awaited >= 1)
        s.pending_acks[t.key()] = int64_t(t.acks_awaited);
}

// Entry point for a message from the peer. It pops type and id from a copy, then creates a
// transfer for a start message, hands the rest to an existing transfer, or absorbs or refuses what
// belongs to none.
void DispatchPacket(const session_ptr& session, const netbuf& buffer) {
    netbuf copy(buffer);
    const int64_t type = tovu::packet_pop<long long>(copy);
    const std::string id = tovu::packet_pop<std::string>(copy);
    transfer_session& s = *session.get();
    if (type == msg_start) {
        // Refused before any transfer object exists, so the answer goes out through the session
        // with the peer's id and leaves no state behind.
        if (s.recv_disabled || no_system_block()) {
            g_log.fmt_verbose("file transfer is disabled %1%", id);
            SendAckAbort(s, id, 7);
            return;
        }
        transfer_ptr t = CreateTransfer(session);
        t.get()->total_size = tovu::packet_pop<unsigned long long>(copy);
        bool sync = false;
        // StartTransfer adds the sync flag only when syncing, so an ordinary start packet has
        // nothing left at this point and the failed pop means false.
        try {
            tovu_packet<bool>::pop(copy, sync);
        } catch (...) {
            sync = false;
        }
        // The order matters: InitTransfer forms the key from the peer's id, the map entry needs
        // that key, and the transfer must be findable before StartTransfer lets it answer, since
        // further messages are looked up in the map.
        InitTransfer(t, false, sync, id);
        {
            tovu::rec_lock l(s.lock);
            s.transfers[t.get()->key()] = t;
        }
        StartTransfer(t);
        return;
    }
    // The handle is copied while the lock is held, so the transfer stays alive for the caller even
    // if another thread takes it out of the map right after.
    auto find = [&](const std::string& key) {
        tovu::rec_lock l(s.lock);
        auto it = s.transfers.find(key);
        return it == s.transfers.end() ? transfer_ptr() : it->second;
    };
    transfer_ptr t;
    if (type >= 0 && type <= 5) {
        // Status and option messages travel in both directions, so the sending transfer with this
        // id is tried first and the receiving one after it. The remaining types only make sense
        // for a receiver.
        if (type == msg_status || type == msg_option)
            t = find("send_" + id);
        if (!t)
            t = find("recv_" + id);
    }
    if (t) {
        t.get()->on_message(type, copy);
        return;
    }
    int64_t code = -1;
    // A status without a transfer is often a late answer to one that has ended. With 3 answers
    // owed, the next three statuses count down 3, 2, 1 and the entry goes; during that time codes
    // 0 and 1 are absorbed.
    if (type == msg_status) {
        if (!peek_code(copy, code))
            code = -1;
        bool handled = false;
        {
            tovu::rec_lock l(s.lock);
            auto it = s.pending_acks.find("send_" + id);
            if (it != s.pending_acks.end()) {
                if (--it->second <= 0)
                    s.pending_acks.erase(it);
                handled = code == 0 || code == 1;
            } else {
                // With nothing owed, only code 1 is absorbed. Code 1 is also what is sent below
                // for an unknown message, so answering it would have two peers send it back and
                // forth without end.
                handled = code == 1;
            }
        }
        if (handled)
            return;
    }
    g_log.fmt_verbose("unknown msg %1%(%2%) on %3%", type, code, id);
    SendAckAbort(s, id, 1);
}

// Runs on the caller's thread once DispatchPacket has popped type and id. It does what can't wait
// for the queue, then posts the message to the transfer, where HandlePacket does the real work.
void transfer_impl::on_message(int64_t type, netbuf& packet) {
    // File data sent to a sender breaks the protocol. SendAck with code 1 tells the peer and also
    // ends this transfer.
    if (is_sender && (type == msg_file || type == msg_block || type == msg_md5)) {
        SendAck(*this, 1);
        return;
    }
    // The code is only peeked at, since HandlePacket pops it again later. A good answer is counted
    // now with false, and once more with true when its turn comes. A failing code clears paused at
    // once, ahead of the queued handling.
    if (type == msg_status) {
        int64_t code;
        if (!peek_code(packet, code)) {
            g_log.fmt_verbose("invalid ack reason");
        } else if (code == 0) {
            CountPacket(*this, packet, false);
        } else if (code != 20 && code != 21) {
            g_log.fmt_verbose("got abort %1%", code);
            paused = false;
        }
    }
    // Puts the type back on the end, where HandlePacket expects it. It also means a queued message
    // is never empty, and an empty one would be taken as the end of the transfer.
    tovu_packet<long long>::push(packet, type);
    transfer_ptr self(this);
    netbuf message(packet);
    // The lambda owns its copy of the message, because the caller's packet is gone by the time it
    // runs. It is mutable because HandlePacket consumes the buffer.
    post(self, [message](transfer_impl& t) mutable { HandlePacket(t, message); });
}

// Must run after CreateTransfer and before the transfer is put in the map or started. Only a
// sender gets a starting credit: 16384 is 16 blocks of 1024, and the countdown of 8192 is half of
// it.
void InitTransfer(const transfer_ptr& handle, bool is_sender, bool syncing, const std::string& id) {
    transfer_impl& t = *handle.get();
    t.is_sender = is_sender;
    t.syncing = syncing;
    t.hold = false;
    t.crc = 0;
    t.seq = 0;
    t.file_size = 0;
    t.acks_awaited = 0;
    t.credit = is_sender ? 16384 : 0;
    t.ack_countdown = is_sender ? 8192 : 0;
    t.block_size = is_sender ? 1024 : 0;
    // The address tells live transfers of this process apart.
    t.id = !id.empty() ? id : std::to_string(t.run_id) + std::to_string(uintptr_t(&t));
    // The prefix keeps both directions apart in one map, so "send_7" and "recv_7" can exist side
    // by side.
    t.m_key = (is_sender ? "send_" : "recv_") + t.id;
    // Its names before its status: whoever sees it running can address it.
    t.state.state_set("type", is_sender ? "send" : "recv");
    t.state.state_set("state_ID", t.run_name());
    t.state.state_set("ID", t.m_key);
    t.state.state_set("syncing", syncing ? 1 : 0);
    t.state.state_set("status", "running");
    PublishOptions(t);
}

// Posts the opening step to the transfer's executor. A sender announces itself and waits for the
// answer; a receiver settles on a folder first, and its status 0 tells the sender that it may go
// on.
void StartTransfer(const transfer_ptr& handle) {
    transfer_impl::post(handle, [](transfer_impl& t) {
        g_log.fmt_verbose("starting packet thread for %1%", t.key());
        t.state.state_set("progress.size", (long long)t.total_size);
        if (t.is_sender) {
            // Pushed in reverse of the order in which DispatchPacket pops: type, id, total size
            // and, only when syncing, the flag.
            netbuf b;
            if (t.syncing)
                tovu_packet<bool>::push(b, true);
            tovu_packet<unsigned long long>::push(b, t.total_size);
            tovu_packet<std::string>::push(b, t.id);
            tovu_packet<long long>::push(b, msg_start);
            t.session.get()->send_to_peer(b);
            {
                // The "bps" callback reads both meters under this lock from outside. The start
                // packet isn't compressed here, so the same size counts for both.
                tovu::rec_lock l(t.lock);
                t.wire_meter.add(uint64_t(b.size()), true);
                t.data_meter.add(uint64_t(b.size()), true);
            }
            // The receiver answers a start with a status, so one answer is now owed.
            ++t.acks_awaited;
            return;
        }
        const plugin::state& node = t.session.get()->state();
        if (t.syncing) {
            // A synchronisation has no default folder, so the user has to choose. A closed or
            // failed prompt leaves the folder empty, which is sent as code 2 and ends the
            // transfer. If UpdateDestination refuses the folder, no status is sent from here.
            vorqjson::element answer = ask(node, "change_destination_sync",
                                           {{"text", "Select destination for file synchronization."},
                                            {"type", "folder"},
                                            {"transfer_id", t.run_name()}});
            std::string folder;
            vorqjson::simplify(&answer, folder);
            if (folder.empty())
                SendAck(t, 2);
            else if (UpdateDestination(t, folder))
                SendAck(t, 0);
            return;
        }
        std::string folder;
        node.state_get("drop_location_utf8", folder);
        if (folder.empty())
            folder = DefaultDestination();
        if (UpdateDestination(t, folder))
            SendAck(t, 0);
    });
}

void UpdateProgress(transfer_impl& t) { t.state.state_set("progress.done", (long long)t.done_bytes); }

// Rewrites the whole "options" entry from the live fields, so it must be called after every change
// to one of them for watchers to see it.
void PublishOptions(transfer_impl& t) {
    vorqjson::element o;
    *o.get("pause").make_number() = t.paused ? 1 : 0;
    *o.get("limit_bps").make_number() = t.limit_bps;
    *o.get("cancel").make_number() = t.aborted ? 1 : 0;
    t.state.state_set("options", o);
}

namespace {

// Applies an option set by the peer. The name comes first and decides the type of the value after
// it. An unknown name changes nothing. Nothing is sent back, so the two sides can't echo options
// to each other.
void HandleOption(transfer_impl& t, netbuf& b) {
    const std::string name = tovu::packet_pop<std::string>(b);
    if (name == "pause") {
        bool v = false;
        tovu_packet<bool>::pop(b, v);
        t.paused = v;
        // The sending loop has to be started again by hand when a pause ends; clearing the flag
        // alone sends nothing.
        if (t.is_sender && !v)
            SendLoop(transfer_ptr(&t));
    } else if (name == "limit_bps") {
        t.limit_bps = tovu::packet_pop<long long>(b);
    }
    PublishOptions(t);
}

// Runs for the empty packet that HandleAbort posts, possibly several times for one transfer. The
// finalized flag keeps the receiver's work to one run, and the "done" status keeps the cancel
// notice from being repeated.
void EndTransfer(transfer_impl& t) {
    UpdateProgress(t);
    g_log.fmt_verbose("transfer done %1%", t.key());
    if (!t.is_sender && !t.destination.empty() && !t.finalized) {
        t.finalized = true;
        t.state.state_set("status", "finalize");
        // The received file is closed before TransferDone deals with the results. An aborted
        // transfer skips TransferDone and goes straight to the clean-up.
        CloseRecvFile(t);
        if (!t.aborted) {
            TransferDone(t);
            // The answer to "transfer_done" may have cancelled it.
            if (!t.aborted)
                t.session.get()->chat("has received file(s).");
        }
        if (!t.created.empty())
            ::unlink((t.TargetPath() + ".file_part").c_str());
        // When syncing, the created files and folders stay in place. Otherwise files go before
        // folders, as a folder can only be removed once it is empty.
        if (!t.syncing) {
            remove_temp_files(t.created);
            remove_temp_dirs(t.folders);
        }
    }
    t.current.close();
    std::string status;
    // Read before it is overwritten below: an old value of "done" shows that an earlier run
    // already gave the notice.
    t.state.state_get("status", status);
    if (status != "done" && t.aborted) {
        t.session.get()->chat("has cancelled File Transfer.");
        t.state.state_set("options.cancel", 1);
    }
    t.state.state_set("status", "done");
    try {
        vorqjson::element arg;
        *arg.get("transfer_id").make_string() = t.key();
        invoke_and_wait(t.session.get()->state(), "transfer_completed_notify", arg);
    } catch (...) {
        // Nobody needs to hear of it.
    }
    g_log.fmt_verbose("ending packet thread for %1%", t.key());
}

}  // namespace

// Handles one queued message of a transfer. An exception from a malformed packet is logged and
// ends only this message; the transfer itself carries on.
void HandlePacket(transfer_impl& t, netbuf& buffer) {
    static const tovu::errlog log("ft");
    if (buffer.empty()) {
        EndTransfer(t);
        return;
    }
    // Taken before the pops shrink the buffer, so the log shows the size of the packet as it was
    // queued.
    const int size = buffer.size();
    int64_t type = -1, code = -1;
    try {
        CountPacket(t, buffer, true);
        type = tovu::packet_pop<long long>(buffer);
        switch (type) {
            case msg_file:
                RecvFile(t, buffer);
                break;
            case msg_block:
                RecvBlock(t, buffer);
                break;
            case msg_status: {
                code = tovu::packet_pop<long long>(buffer);
                // The number after codes 20 and 21 is optional; when it is absent, k_all is used
                // instead.
                auto value = [&]() {
                    try {
                        return uint64_t(tovu::packet_pop<unsigned long long>(buffer));
                    } catch (...) {
                        return k_all;
                    }
                };
                // Code 20 skips and then counts as an ordinary answer too, while 21 only asks for
                // a checksum and doesn't go through HandleAck. Every other code ends the transfer,
                // including 3, which HandleAbort treats as a normal end.
                if (code == 0) {
                    HandleAck(t);
                } else if (code == 20) {
                    SkipFile(t, value());
                    HandleAck(t);
                } else if (code == 21) {
                    CalcFileMd5(t, value());
                } else {
                    HandleAbort(t, code);
                }
                break;
            }
            case msg_option:
                HandleOption(t, buffer);
                break;
            case msg_md5:
                CheckMd5(t, buffer);
                break;
            default:
                log.fmt_verbose("packet unknown");
        }
    } catch (const tovu::exception& e) {
        log.fmt_verbose("packet exception: %1%", e.description());
        log.fmt_verbose("packet type: %1%, size: %2%", type, size);
        log.fmt_verbose("packet ack reason: %1%", code);
        std::string status;
        t.state.state_get("status", status);
        log.fmt_verbose("ft transfer status: %1%", status);
    } catch (...) {
        log.fmt_verbose("packet exception");
    }
}

// Declared ahead because its body needs the complete options_state_callback class, which is
// defined further down.
void release_options(transfer_impl& t);

void OnSocketClosed(const session_ptr& session) {
    // Nothing more can cross: every transfer still running ends here and
    // lets go of the connection, so no file stays open.
    std::map<std::string, transfer_ptr> transfers;
    {
        tovu::rec_lock l(session.get()->lock);
        // Swapping empties the shared map in one step, so new messages find no transfer while the
        // loop below works on a private copy without holding the session lock.
        transfers.swap(session.get()->transfers);
        session.get()->pending_acks.clear();
    }
    for (auto& e : transfers) {
        transfer_impl& t = *e.second.get();
        std::string status;
        t.state.state_get("status", status);
        if (status != "done" && !t.aborted)
            HandleAbort(t, 2);
        // Posted after the end that HandleAbort queued, so the options are let go behind it. It is
        // posted for finished transfers too, as their callback may still hold them.
        transfer_impl::post(e.second, [](transfer_impl& x) { release_options(x); });
    }
}

// ---------------------------------------------------------------------------
// The transfer object and its options

class options_state_callback : public plugin::state_callback_proxy {
public:
    options_state_callback(const transfer_ptr& t) : state_callback_proxy(t.get()->executor), m_transfer(t) {}

    // Answers the speed query itself and passes every other name to the base class. Both meters
    // are read under one lock so the figures belong together; after drop the reply is an empty
    // element.
    tovu::fut<vorqjson::element> handle_callback_ex(const std::string& name,
                                                    const vorqjson::element& args) override {
        if (name != "bps")
            return state_callback_proxy::handle_callback_ex(name, args);
        transfer_ptr t = m_transfer;
        vorqjson::element out;
        if (t) {
            tovu::rec_lock l(t.get()->lock);
            *out.get("bps").make_number() = (long long)t.get()->wire_meter.speed();
            *out.get("bpsz").make_number() = (long long)t.get()->data_meter.speed();
        }
        return tovu::fut<vorqjson::element>(out);
    }

    // Acts on the user's option changes. The local handle keeps the transfer alive even if drop
    // clears the member meanwhile. Once the transfer is aborted, only "clear" has an effect.
    vorqjson::element handle_callback_(const std::string& name, const vorqjson::element& args) override {
        transfer_ptr handle = m_transfer;
        if (!handle)
            return vorqjson::element();
        transfer_impl& t = *handle.get();
        if (t.aborted) {
            if (name == "clear")
                transfer_impl::post(handle, [](transfer_impl& x) {
                    x.session.get()->state().state_del(x.run_name());
                    tovu::refc_obj<options_state_callback> cb;
                    // Moving the reference into a local keeps the object alive until drop has
                    // returned and leaves the member null, so a second "clear" finds nothing to
                    // drop.
                    std::swap(cb, x.options_callback);
                    if (cb)
                        cb.get()->drop();
                });
            return vorqjson::element();
        }
        if (name == "pause") {
            // Stays 0 when the argument can't be read as a number, which means not paused. Any
            // non-zero value pauses.
            long long v = 0;
            vorqjson::simplify(&args, v);
            t.paused = v != 0;
            send_options(t);
            if (t.is_sender && !t.paused)
                SendLoop(handle);
        } else if (name == "cancel") {
            // Status 2 to the peer; ending it here marks it aborted.
            t.paused = false;
            SendAck(t, 2);
        } else if (name == "limit_bps") {
            if (const long long* n = args.c_number())
                t.limit_bps = *n;
            send_options(t);
        } else if (name == "destination") {
            // Only noted here; nothing is moved or opened by this handler. A value that isn't text
            // leaves the previous wish in place.
            if (const std::string* s = args.c_string())
                t.new_destination = *s;
        }
        PublishOptions(t);
        return vorqjson::element();
    }

    // Sends both options as two packets, whichever of them changed, and sends nothing to a peer
    // that doesn't use options. Each is pushed as value, name, id, type, so HandleOption finds the
    // name before the value.
    static void send_options(transfer_impl& t) {
        if (!t.session.get()->peer_use_options)
            return;
        netbuf a;
        tovu_packet<bool>::push(a, bool(t.paused));
        tovu_packet<std::string>::push(a, "pause");
        tovu_packet<std::string>::push(a, t.id);
        tovu_packet<long long>::push(a, msg_option);
        t.session.get()->send_to_peer(a);
        netbuf b;
        tovu_packet<long long>::push(b, (long long)t.limit_bps);
        tovu_packet<std::string>::push(b, "limit_bps");
        tovu_packet<std::string>::push(b, t.id);
        tovu_packet<long long>::push(b, msg_option);
        t.session.get()->send_to_peer(b);
    }

    // Removes the handlers and lets go of the transfer.
    void drop() {
        // Handlers go first, so no new call starts while the reference is being cleared. A call
        // already under way holds its own handle or finds the member empty.
        state_callback_clear();
        m_transfer = transfer_ptr();
    }

private:
    transfer_ptr m_transfer;
};

transfer_impl::transfer_impl(const session_ptr& s, uint32_t id)
    : session(s),
      pool(1, 2000),
      executor(pool.get_executor()),
      active_counter(&s.get()->active_transfers),
      run_id(id),
      zip(false),
      // Each block is inflated against its own announced length, and
      // checked by its CRC-32: the stream's own checksum is left out (the
      // stream never ends, its trailer never comes).
      unzip(false, 0, false) {
    // The transfer's state lives in a node under the session, named by run_name; that is the same
    // name "clear" later deletes.
    const plugin::state& node = s.get()->state();
    active_counter.start(node.node(), "active_trans");
    state.state_init(node.get_state_ifc(run_name()));
}

transfer_impl::~transfer_impl() { current.close(); }

// Builds the transfer with its option handlers but neither names, registers nor starts it. From
// here on the transfer and its callback keep each other alive, so dropping the returned handle
// alone doesn't free them.
transfer_ptr CreateTransfer(const session_ptr& session) {
    transfer_ptr t(new transfer_impl(session, NextRunId()));
    tovu::refc_obj<options_state_callback> cb(new options_state_callback(t));
    cb.get()->state_init(t.get()->state.get_state_ifc(""));
    for (const char* name : {"pause", "cancel", "limit_bps", "destination", "clear", "bps"})
        cb.get()->state_callback_add(name);
    t.get()->options_callback = cb;
    return t;
}

// The options callback and the transfer hold each other; this ends that.
void release_options(transfer_impl& t) {
    tovu::refc_obj<options_state_callback> cb;
    std::swap(cb, t.options_callback);
    if (cb)
        cb.get()->drop();
}

// ---------------------------------------------------------------------------
// Prompts

vorqjson::element invoke_and_wait(const plugin::state& node, const std::string& name,
                                  const vorqjson::element& args) {
    // Blocks the calling thread until the answer is there and lets exceptions through: EndTransfer
    // ignores them, and ask turns them into an empty answer.
    return node.state_callback_invoke(name, args, true).sync(-1, false);
}

// A failed prompt looks like an empty answer, so each caller needs a sensible meaning for that:
// StartTransfer cancels, and move_or_ask saves under a new name.
vorqjson::element ask(const plugin::state& node, const std::string& name,
                      const std::map<std::string, std::string>& args) {
    vorqjson::element e;
    for (const auto& a : args)
        *e.get(a.first).make_string() = a.second;
    try {
        return invoke_and_wait(node, name, e);
    } catch (...) {
        return vorqjson::element();
    }
}

std::string answer_text(const vorqjson::element& e, const std::string& key) {
    // Stays empty when the key is absent, so callers compare with the expected words and treat the
    // rest as no choice.
    std::string out;
    vorqjson::c_get_value(e, key, out);
    return out;
}

}  // namespace ft
