// The file transfer engine of the `transfer` plug-in: the connection object
// the socket makes, the transfer objects with their own executors, the
// sending and receiving halves, file operations and the folder
// synchronisation file.
//
// Every message is one tovu_packet; its last two values are the transfer id
// and the message type. Names from the peer are checked before any path is
// built from them: they stay inside the destination folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tovu-rpt/executor.h"
#include "tovu-rpt/netbuf.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"
#include "tovu-rpt/vorqjson.h"
#include "tovu-rpt/zstream.h"

namespace ft {

enum msg_type : int64_t {
    msg_start = 0,
    msg_file = 1,
    msg_block = 2,
    msg_status = 3,
    msg_option = 4,
    msg_md5 = 5,
};

// The text of a status code; "na" above 21.
std::string status_text(int64_t code);

const uint64_t k_all = ~uint64_t(0);

// The open file of a transfer, over a descriptor: failed writes are
// reported, and no open follows a symbolic link at the last component.
class file {
public:
    enum mode { for_read = 0, for_write = 1, for_append = 2 };
    file() = default;
    ~file();
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    bool open(const std::string& path, int mode, std::string* error = nullptr);
    void close();
    bool is_open() const { return m_fd >= 0; }
    uint64_t size() const;
    uint64_t position() const;
    bool seek(uint64_t offset);
    // Appends up to n bytes; the number read (0 at the end or when closed).
    int read(netbuf& out, int n);
    // False when any byte could not be written.
    bool write(const netbuf& data);
    bool truncate(uint64_t length);
    // Whether everything written is on the disk (fsync).
    bool sync();
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

// The 16-byte MD5 of the file from its position up to limit (k_all: to the
// end); the position is restored.
std::string FileMd5(file& f, uint64_t limit);

class transfer_impl;
typedef tovu::refc_obj<transfer_impl> transfer_ptr;

// One connection to the peer's plug-in: sends, flags, the engine's maps.
class transfer_session : public tovu::refc_obj_class {
public:
    // node: the plug-in's state node ("file_transfer" of the session); root:
    // the session's node, for settings.
    transfer_session(plugin_abi::session_program_ifc* program, plugin_abi::socket_trans* socket,
                     const plugin::state& node, const plugin::state& root);
    ~transfer_session() override;

    void send_to_peer(const netbuf& packet);
    // Drops program and socket, and ends every transfer still running.
    void disconnect();
    void chat(const std::string& text);

    const plugin::state& state() const { return m_state; }
    const plugin::state& root() const { return m_root; }

    tovu::rec_mutex lock;
    std::atomic<int32_t> active_transfers{0};
    std::atomic<bool> peer_zip{false}, peer_use_options{false}, peer_can_show_send_dialog{false};
    std::atomic<bool> send_disabled{false}, recv_disabled{false};
    std::map<std::string, int64_t> pending_acks;
    std::map<std::string, transfer_ptr> transfers;
    // Starts each send (lists its files) off the caller's thread; its worker
    // ends once idle.
    tovu::thread_pool start_pool{1, 2000};
    tovu::executor starter{start_pool.get_executor()};

private:
    plugin::state m_state, m_root;
    tovu_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    tovu_abi::refc_obj<plugin_abi::socket_trans> m_socket;
};
typedef tovu::refc_obj<transfer_session> session_ptr;

// Bytes over time, for the window and the rates shown (bytes per ms).
class rate_meter {
public:
    void add(uint64_t bytes, bool open);
    void add_sample(uint64_t bytes);
    void ack();
    void trim();
    void pause(int64_t ms);
    uint64_t speed() const;
    int64_t throttle_delay(int64_t target) const;
    uint64_t rate = 0;

private:
    struct sample {
        int64_t time;
        uint64_t bytes;
    };
    struct trip {
        int64_t start;
        int64_t duration;  // -1 while open
        int64_t paused;
        uint64_t bytes;
    };
    void prune(int64_t t);
    std::deque<sample> m_samples;
    std::deque<trip> m_trips;
};

class options_state_callback;

class transfer_impl : public tovu::refc_obj_class {
public:
    transfer_impl(const session_ptr& session, uint32_t run_id);
    ~transfer_impl() override;

    std::string key() const { return m_key; }
    void on_message(int64_t type, netbuf& packet);
    std::string TargetPath() const { return destination + "/" + current_name; }
    std::string run_name() const { return "run.id_" + std::to_string(run_id); }

    // Runs f on the transfer's executor with a handle of the transfer.
    template <class F>
    static void post(const transfer_ptr& t, F f) {
        tovu::pcall_(t.get()->executor, [t, f]() mutable -> int {
            f(*t.get());
            return 0;
        });
    }

    plugin::state state;
    session_ptr session;
    netbuf meta;
    tovu::rec_mutex lock;
    tovu::thread_pool pool;
    tovu::executor executor;
    plugin::state_counter active_counter;
    std::string m_key;
    bool is_sender = false, syncing = false, resume_part = false, hold = false;
    netbuf held;
    std::atomic<bool> paused{false}, aborted{false};
    bool finalized = false, eot_sent = false;
    // A SendLoop step waits on the executor (executor only): one chain of
    // steps at a time.
    bool send_posted = false;
    std::string id;
    uint32_t run_id;
    rate_meter wire_meter, data_meter;
    std::atomic<int64_t> limit_bps{0};
    int32_t credit = 0, ack_countdown = 0;
    uint64_t block_size = 0, acks_awaited = 0;
    std::string base_folder;
    std::deque<std::string> commands;
    std::vector<std::string> created;
    uint64_t total_size = 0, done_bytes = 0;
    uint32_t crc = 0;
    uint64_t file_size = 0, file_done = 0, seq = 0;
    file current;
    tovu::zlib_compress zip;
    // Blocks of the current file still to be stored uncompressed, and how
    // many were stored after the last block that did not shrink.
    uint32_t store_left = 0, store_run = 0;
    tovu::zlib_decompress unzip;
    std::vector<std::string> folders;
    std::string destination, current_name, new_destination;
    std::string last_parent;
    // The sync file last read or written, while it stays as it was on disk:
    // a folder of many files is not read once per file.
    struct sync_cache {
        std::string path;
        int64_t size = -1, mtime_ns = 0;
        uint64_t inode = 0;
        std::map<std::string, netbuf> entries;
    } sync_cached;
    tovu::refc_obj<options_state_callback> options_callback;
};

// The engine (messages and common steps).
void DispatchPacket(const session_ptr& session, const netbuf& buffer);
void SendAckAbort(transfer_session& session, const std::string& id, int64_t code,
                  const netbuf* payload = nullptr);
void SendAck(transfer_impl& t, int64_t code, const netbuf* payload = nullptr);
void HandleAbort(transfer_impl& t, int64_t code);
uint32_t NextRunId();
void InitTransfer(const transfer_ptr& t, bool is_sender, bool syncing, const std::string& id);
void StartTransfer(const transfer_ptr& t);
void HandlePacket(transfer_impl& t, netbuf& buffer);
void PublishOptions(transfer_impl& t);
void UpdateProgress(transfer_impl& t);
transfer_ptr CreateTransfer(const session_ptr& session);
void OnSocketClosed(const session_ptr& session);
// invoke_and_wait: a named callback of the node, waited for without limit;
// a failed call throws.
vorqjson::element invoke_and_wait(const plugin::state& node, const std::string& name,
                                  const vorqjson::element& args);
// The same with a map of texts; a failure gives an empty element.
vorqjson::element ask(const plugin::state& node, const std::string& name,
                      const std::map<std::string, std::string>& args);
std::string answer_text(const vorqjson::element& e, const std::string& key);

// Sending side.
struct send_request {
    bool select = false;
    bool sync = false;
    std::vector<std::string> files;
};
void StartSend(const session_ptr& session, const send_request& request);
void AddPath(transfer_impl& t, const std::string& path);
void SendLoop(const transfer_ptr& t);
// Posts a SendLoop step unless one already waits, which then sees what
// changed (a second chain would send on where the first one waits, as
// after a sync transfer's file message).
void PostSendLoop(transfer_impl& t);
bool SendNext(transfer_impl& t);
void HandleAck(transfer_impl& t);
void SkipFile(transfer_impl& t, uint64_t offset);
void CalcFileMd5(transfer_impl& t, uint64_t size);
void Throttle(transfer_impl& t);
void CountPacket(transfer_impl& t, const netbuf& message, bool flag);

// Receiving side.
bool UpdateDestination(transfer_impl& t, std::string folder);
void RecvFile(transfer_impl& t, netbuf& message);
void RecvBlock(transfer_impl& t, netbuf& message);
void CheckMd5(transfer_impl& t, netbuf& message);
// True when the file was complete and put in place (or none was open);
// otherwise its part stays and, unless the transfer had already failed, the
// transfer ends as failed.
bool CloseRecvFile(transfer_impl& t);
void TransferDone(transfer_impl& t);
std::string DefaultDestination();
bool ask_destination_folder(transfer_impl& t, std::string& folder);
bool make_temp_folder(transfer_impl& t, std::string& dir);
bool apply_new_destination(transfer_impl& t);

// File operations.
// A peer's relative name ("/" separators) that names a path inside its
// folder: not empty, not absolute, no NUL, no empty, "." or ".." part.
bool safe_relative_name(const std::string& name);
// True when no folder between base and base + "/" + name is a symbolic link
// or anything but a folder (missing ones are fine).
bool inside_folder(const std::string& base, const std::string& name);
bool lexists(const std::string& path);
// fsync of a folder, so that a rename inside it lasts.
bool sync_folder(const std::string& folder);
bool find_free_name(const std::string& source, const std::string& folder, int start, std::string& name);
bool MoveFileChanged(const std::string& source, const std::string& folder, int start, std::string& name);

struct move_context {
    move_context(const session_ptr& s, const std::string& transfer_id) : session(s), transfer_id(transfer_id) {}
    session_ptr session;
    int32_t conflict_choice = -1;
    // The answer to the last conflict (-1: there was none).
    int32_t last_choice = -1;
    std::string transfer_id;
    std::map<std::string, std::string> saved_names;
    std::map<std::string, std::string> folder_targets;
};
bool move_or_ask(move_context& c, const std::string& source, std::string& destination, std::string& new_name);
bool MoveDirectory(move_context& c, const std::string& source, const std::string& destination,
                   std::string& first);
void remove_temp_files(const std::vector<std::string>& paths);
void remove_temp_dirs(const std::vector<std::string>& paths);
bool check_free_space(const std::string& folder);
bool no_system_block();

// Folder synchronisation file.
std::string sync_file_path(const std::string& path);
// Throws the packet reader's error for a file that cannot be read.
std::map<std::string, netbuf> read_sync_file(const std::string& path);
// Throws the packet reader's error; the map read from the bytes of a sync file.
std::map<std::string, netbuf> parse_sync_file(netbuf bytes);
netbuf load_sync_record(transfer_impl& t);
void store_sync_record(transfer_impl& t);
int CheckSyncFileStatus(transfer_impl& t, bool& same, uint64_t& done);
bool apply_file_time(transfer_impl& t);
bool backup_existing_file(transfer_impl& t);
bool move_part_into_place(transfer_impl& t);

}  // namespace ft
