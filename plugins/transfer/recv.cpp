// The receiving half: the destination, folders and part files from file
// messages, checked blocks, resuming after an md5 comparison, putting every
// file in place and the final move.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/transfer/transfer.h"

namespace ft {

namespace {

// Takes in files and puts them in place. A file message opens a part file, blocks fill it, and the
// next file message closes it and moves it to its final name. The open part, the counters and the
// blocks held back are kept in the transfer object, so messages must arrive in order and a
// destination must be set before the first one. When an earlier part or a differing file is found,
// blocks are held until CheckMd5 decides whether the old bytes are used. At the end TransferDone
// asks for the user's decision and moves the temporary folders into the chosen destination.
const tovu::errlog g_log("ft_main");

// The sender gathers at most 2048 blocks of at most 16384 bytes.
const int k_max_block = 16384 * 2048;

// The callers pass bytes that did not have to travel: what packing saved, or the size of something
// skipped or matched. The lock covers the meter alone.
void add_data_sample(transfer_impl& t, uint64_t n) {
    tovu::rec_lock l(t.lock);
    t.data_meter.add_sample(n);
}

// False means that code 10 has already been sent, so a caller returns at once and sends no second
// answer.
bool WriteBlock(transfer_impl& t, const netbuf& data) {
    if (!t.current.write(data)) {
        // Not counted as written: the transfer ends as failed.
        g_log.fmt_verbose("failed to write file %1%", t.current.path());
        SendAck(t, 10);
        return false;
    }
    t.done_bytes += uint64_t(data.size());
    return true;
}

// The swap empties t.held before writing, so the same blocks cannot be written twice. With no open
// file there is nothing to write to, the blocks stay held and the call counts as a success.
bool FlushHeld(transfer_impl& t) {
    if (!t.current.is_open())
        return true;
    netbuf held;
    held.swap(t.held);
    return WriteBlock(t, held);
}

// Used when the file already in place has the sender's checksum: the new part is dropped and the
// old file stays. The sync record is stored only if the file time could be set, so that record and
// file agree.
void MarkFilesSame(transfer_impl& t) {
    if (!t.current.is_open() || !t.syncing)
        return;
    g_log.fmt_verbose("Files same - marking it so");
    t.current.close();
    ::unlink((t.TargetPath() + ".file_part").c_str());
    if (apply_file_time(t))
        store_sync_record(t);
}

}  // namespace

// A failed lookup gives an empty string, which UpdateDestination treats as a reason to ask the
// user.
std::string DefaultDestination() {
    try {
        return tovu::desktop_dir();
    } catch (...) {
        return std::string();
    }
}

// Makes a folder the current destination, asking the user until one works or the user gives up;
// false means that code 2 has been sent. In a plain transfer the destination becomes a temporary
// folder below the chosen one: "/a" may become "/a/0.file_part". Each one is added to t.folders,
// from which TransferDone later moves the contents.
bool UpdateDestination(transfer_impl& t, std::string folder) {
    g_log.fmt_verbose("updating destination folder \"%1%\"", folder);
    if (folder.empty()) {
        if (!ask_destination_folder(t, folder)) {
            SendAck(t, 2);
            return false;
        }
        g_log.fmt_verbose("using \"%1%\"", folder);
    }
    for (;;) {
        // make_temp_folder rewrites its argument, so it gets a copy; folder keeps the user's
        // choice as the suggestion for the next question.
        std::string dir = folder;
        const bool prepared = make_temp_folder(t, dir);
        if (prepared && check_free_space(dir)) {
            folder = dir;
            break;
        }
        const std::string name = prepared ? "change_destination_size" : "change_destination_access";
        const std::string text =
            prepared ? "Download location is running out of free disk space. Click \"Continue\" to proceed with "
                       "file transfer anyway or click \"Browse\" to select a different download location."
                     : "Could not set the download location. Click \"Browse\" to select a different download "
                       "location.";
        vorqjson::element a =
            ask(t.session.get()->state(), name, {{"text", text}, {"type", "folder"}, {"transfer_id", t.run_name()}});
        std::string answer;
        vorqjson::simplify(&a, answer);
        // After a space warning, dir is the folder already prepared, so going on uses that one and
        // makes no second.
        if (answer == "continue") {
            folder = dir;
            break;
        }
        if (answer == "retry" && ask_destination_folder(t, folder))
            continue;
        SendAck(t, 2);
        return false;
    }
    t.state.state_set("destination", folder);
    t.destination = folder;
    t.folders.push_back(folder);
    g_log.fmt_verbose("set to %1%", folder);
    return true;
}

// Ends the previous file and starts the next file or folder. The answer steers the sender: 0 asks
// for the data, 20 skips the file, 21 asks for an md5 first, and the other codes sent here report
// a failure.
void RecvFile(transfer_impl& t, netbuf& message) {
    // Messages queued behind a failure open nothing: the end follows.
    if (t.aborted)
        return;
    // The old file is closed before the fields below are reset, because CloseRecvFile still needs
    // its name and announced size. A new destination is applied between two files, never in the
    // middle of one.
    if (t.current.is_open()) {
        if (!CloseRecvFile(t))
            return;
        if (!t.syncing && !apply_new_destination(t))
            return;
    }
    t.crc = 0;
    t.file_done = 0;
    t.file_size = 0;
    std::string name = tovu::packet_pop<std::string>(message);
    bool is_file = false;
    tovu_packet<bool>::pop(message, is_file);
    // Done before the checks, so that "a\..\b" is judged as "a/../b" and not as one
    // harmless-looking name.
    std::replace(name.begin(), name.end(), '\\', '/');
    t.resume_part = false;
    t.hold = false;
    // A name is a path below the destination, and nothing on the way there
    // may lead elsewhere.
    if (t.destination.empty() || !safe_relative_name(name) || !inside_folder(t.destination, name)) {
        g_log.fmt_verbose("invalid file name");
        // CheckMd5 opens nothing while the name is empty, so a late checksum cannot be compared
        // with the previous file.
        t.current_name.clear();
        SendAck(t, 1);
        return;
    }
    t.current_name = name;
    const std::string target = t.TargetPath();
    t.state.state_set("progress.file", target);
    if (is_file) {
        // The announced size tells a whole file from one cut short.
        try {
            // The size is popped from a copy because a sync keeps the message, size included, as
            // t.meta.
            netbuf copy(message);
            t.file_size = tovu::packet_pop<unsigned long long>(copy);
        } catch (...) {
            g_log.fmt_verbose("cannot create file");
            SendAck(t, 4);
            return;
        }
    }
    bool md5 = false;
    if (is_file && t.syncing) {
        t.meta = message;
        const uint64_t before = t.done_bytes;
        if (CheckSyncFileStatus(t, md5, t.done_bytes) == 0) {
            g_log.fmt_verbose("Skip %1%", target);
            store_sync_record(t);
            // With hold set and no file open, RecvBlock acknowledges blocks already on their way
            // instead of answering them with code 4.
            t.hold = true;
            SendAck(t, 20);
            add_data_sample(t, t.done_bytes - before);
            UpdateProgress(t);
            return;
        }
    }
    g_log.fmt_verbose("Recv file %1%", target);
    if (!is_file) {
        // lstat does not follow links, so a symbolic link is refused here even if it points to a
        // folder.
        struct stat st;
        if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            g_log.fmt_verbose("dir create failed %1%", "not a folder: " + target);
            SendAck(t, 6);
            return;
        }
        try {
            tovu::create_directory(target);
        } catch (const tovu::exception& e) {
            g_log.fmt_verbose("dir create failed %1%", e.description());
            SendAck(t, 6);
            return;
        }
        if (!t.syncing)
            t.created.push_back(target);
        SendAck(t, 0);
        return;
    }
    t.held.clear();
    const std::string part = target + ".file_part";
    uint64_t part_size = 0;
    // A part with bytes in it stays open, which skips the creation loop below, and its size is
    // sent with the md5 request. An empty part has nothing to resume and is closed, so that the
    // loop opens it for writing.
    if (t.current.open(part, file::for_append)) {
        part_size = t.current.size();
        if (part_size > 0) {
            g_log.fmt_verbose("Requesting md5 of size %1%", part_size);
            md5 = true;
        } else {
            g_log.fmt_verbose("Ignore old part file");
            t.current.close();
        }
    }
    const uint64_t size = t.file_size;
    while (!t.current.is_open()) {
        std::string error;
        if (t.current.open(part, file::for_write, &error))
            break;
        vorqjson::element a = ask(t.session.get()->state(), "retry_file_create",
                                  {{"text", "Cannot create file <_arg _T=\"folder_name\">%1</_arg>."},
                                   {"folder_name", target},
                                   {"error", error},
                                   {"expecting", "retry|skip|cancel"},
                                   {"transfer_id", t.run_name()}});
        std::string answer;
        vorqjson::simplify(&a, answer);
        if (answer == "retry")
            continue;
        if (answer == "skip") {
            g_log.fmt_verbose("skip ...");
            t.hold = true;
            // A skipped file counts with its full size, so that the progress can still reach the
            // total.
            t.done_bytes += size;
            add_data_sample(t, size);
            UpdateProgress(t);
            SendAck(t, 20);
            return;
        }
        SendAck(t, 2);
        return;
    }
    if (!t.syncing)
        t.created.push_back(target);
    if (!md5) {
        SendAck(t, 0);
    } else {
        // From here RecvBlock gathers blocks in t.held until CheckMd5 clears the flag. A part of
        // 5000 bytes sends 5000 along and is itself compared; without a part the file in place is
        // compared instead.
        t.hold = true;
        if (part_size > 0) {
            t.resume_part = true;
            netbuf payload;
            tovu_packet<unsigned long long>::push(payload, part_size);
            SendAck(t, 21, &payload);
        } else {
            SendAck(t, 21);
        }
    }
    if (t.syncing)
        UpdateProgress(t);
}

// Checks one block and writes it, or holds it back. The message has the acknowledge flag, then the
// data. With peer_zip the first field is the packing method instead, followed by the unpacked
// length, the packed bytes and, if present, a sequence number and a checksum.
void RecvBlock(transfer_impl& t, netbuf& message) {
    if (t.aborted) {
        SendAck(t, 2);
        return;
    }
    bool ack = false;
    tovu_packet<bool>::pop(message, ack);
    // No open file is an error unless hold is set, which marks a file that was skipped on purpose.
    // Its blocks are dropped, and answered if the sender asked for that.
    if (!t.current.is_open()) {
        if (!t.hold) {
            g_log.fmt_verbose("file not opened");
            SendAck(t, 4);
        } else if (ack) {
            SendAck(t, 0);
        }
        return;
    }
    netbuf data = tovu::packet_pop<netbuf>(message);
    uint64_t saved = 0;
    if (t.session.get()->peer_zip) {
        const std::string method = data.to_string();
        const int announced = tovu::packet_pop<int>(message);
        netbuf packed = tovu::packet_pop<netbuf>(message);
        // The length comes from the peer and sets the inflate limit below, so it is bounded first:
        // 0 to 33554432 bytes are accepted.
        if (announced < 0 || announced > k_max_block) {
            g_log.fmt_verbose("failed to extract full bufferseq=%1% orig=%2% got=%3%", t.seq, announced, -1);
            SendAck(t, 11);
            return;
        }
        if (method == "z") {
            netbuf out;
            // The limit counts the whole stream, which runs on from block to block. With 1000
            // bytes already out and 200 announced it is 1201, just enough to tell a block that is
            // too long from one that fits.
            try {
                // Inflating stops one byte past what was announced.
                t.unzip.set_limit(t.unzip.total() + size_t(announced) + 1);
                if (!t.unzip.push(out, packed))
                    throw tovu::exception("ended");
            } catch (...) {
                // If more came out than was announced, the error is not answered here: the length
                // test below catches it and sends the same code.
                if (out.size() <= announced) {
                    // The peer's data is bad, nothing failed here: the
                    // bad-block code, not the one of a failed write.
                    g_log.fmt_verbose("failed to extract buffer bufferseq=%1%", t.seq);
                    g_log.fmt_verbose("bad block from the peer: its data does not inflate");
                    SendAck(t, 11);
                    return;
                }
            }
            // 1000 bytes packed into 400 save 600. Where packing made the data larger the result
            // is 0, as the difference would wrap around in an unsigned number.
            saved = announced > packed.size() ? uint64_t(announced - packed.size()) : 0;
            data.swap(out);
        } else {
            data.swap(packed);
        }
        if (data.size() != announced) {
            g_log.fmt_verbose("failed to extract full bufferseq=%1% orig=%2% got=%3%", t.seq, announced,
                              data.size());
            g_log.fmt_verbose("bad block from the peer: not the length it announced");
            SendAck(t, 11);
            return;
        }
        if (!message.empty()) {
            const uint64_t seq = tovu::packet_pop<unsigned long long>(message);
            const uint32_t crc = tovu::packet_pop<unsigned int>(message);
            // The checksum runs over the unpacked bytes and carries on from the blocks before, so
            // a wrong block also spoils the checks after it. RecvFile resets t.crc for each file
            // but lets t.seq run on.
            for (netbuf::iterator it(data); it.valid(); it.next()) {
                const char* p;
                int n;
                it.get(p, n);
                tovu::update_crc_32(t.crc, p, n);
            }
            if (seq != t.seq) {
                g_log.fmt_verbose("failed - invalid file sequence got=%1% exp=%2%", seq, t.seq);
                SendAck(t, 11);
                return;
            }
            if (crc != t.crc) {
                g_log.fmt_verbose("failed - crc error seq=%1%", t.seq);
                SendAck(t, 11);
                return;
            }
        }
    }
    // file_done counts bytes on arrival, while done_bytes grows in WriteBlock; held blocks are
    // thus in the first count before they are in the second.
    t.file_done += uint64_t(data.size());
    ++t.seq;
    if (!t.hold) {
        if (!WriteBlock(t, data))
            return;
    } else {
        t.held.append(data);
    }
    add_data_sample(t, saved);
    // A block that was held gets no answer here, since CheckMd5 answers once the comparison is
    // made.
    if (ack && !t.hold) {
        UpdateProgress(t);
        SendAck(t, 0);
    }
}

// Compares the sender's md5 with the part when resuming, or else with the file in place. On a
// match the old bytes are kept and code 20 is sent; otherwise code 0 asks for the data from the
// start. Held blocks are written before the answer to a resume.
void CheckMd5(transfer_impl& t, netbuf& message) {
    const std::string digest = tovu::packet_pop<std::string>(message);
    std::string path = t.TargetPath();
    if (t.resume_part)
        path += ".file_part";
    t.hold = false;
    bool same = false;
    const uint64_t held = uint64_t(t.held.size());
    {
        // A handle of its own does the reading, so the position of t.current is not disturbed.
        file second;
        if (!t.current_name.empty() && second.open(path, file::for_read)) {
            if (held > 0 && FileMd5(second, held) == tovu::get_md5(t.held))
                same = false;
            else
                same = FileMd5(second, k_all) == digest;
        }
    }
    g_log.fmt_verbose("md5 check returned %1% - continue %2%", same ? 1 : 0, t.resume_part ? 1 : 0);
    if (same) {
        const uint64_t n = t.current.size();
        add_data_sample(t, n);
        t.done_bytes += n;
        if (t.resume_part) {
            t.current.seek(n);
            if (held >= n)
                t.held = netbuf(t.held, int(n));
            if (!FlushHeld(t))
                return;
            netbuf payload;
            // The size is read after the flush, so the sender learns where the file ends now and
            // not where the old part ended.
            tovu_packet<unsigned long long>::push(payload, t.current.size());
            SendAck(t, 20, &payload);
        } else {
            MarkFilesSame(t);
            SendAck(t, 20);
        }
        UpdateProgress(t);
        return;
    }
    if (t.resume_part) {
        // The old part is emptied before the held blocks go in, or they would be mixed with bytes
        // that did not match.
        t.current.truncate(0);
        if (!FlushHeld(t))
            return;
    }
    SendAck(t, 0);
}

// Ends the current file, if one is open. False means that the transfer must not go on, and unless
// it was already aborted a code has been sent. True allows the next file but does not promise that
// this one was moved into place.
bool CloseRecvFile(transfer_impl& t) {
    if (!t.current.is_open())
        return true;
    g_log.fmt_verbose("CloseRecvFile ...");
    // Size and sync result need the open handle, so both are taken before the close and judged
    // after it. With 5000 bytes announced and 4200 present, the part is kept and code 11 is sent.
    const uint64_t got = t.current.size();
    const bool stored = t.current.sync();
    t.current.close();
    const std::string target = t.TargetPath();
    // Only a whole file takes the place of what is there; anything less
    // stays a part, from which a later transfer resumes.
    if (t.aborted) {
        g_log.fmt_verbose("keeping part of %1% (%2% of %3% bytes)", target, got, t.file_size);
        return false;
    }
    if (got != t.file_size) {
        g_log.fmt_verbose("file incomplete %1%: %2% of %3% bytes", target, got, t.file_size);
        SendAck(t, 11);
        return false;
    }
    if (!stored) {
        g_log.fmt_verbose("failed to write file %1%", target);
        SendAck(t, 10);
        return false;
    }
    if (!t.syncing) {
        try {
            tovu::move_file(target + ".file_part", target);
            sync_folder(tovu::dirname(target));
        } catch (...) {
            // The part file stays.
        }
        return true;
    }
    bool same = false;
    // The file in place is compared again because it may have changed while the blocks came in.
    // Result 2 calls for a backup first; if that fails, the existing file is left alone and the
    // new data stays in the part.
    const int r = CheckSyncFileStatus(t, same, t.done_bytes);
    g_log.fmt_verbose("fixing file - CheckSyncFileStatus %1%", r);
    if (r == 2 && !backup_existing_file(t)) {
        g_log.fmt_verbose("Failed to backup file %1%", target);
        return true;
    }
    // The record follows the file: it never names a version not in place.
    if (move_part_into_place(t))
        store_sync_record(t);
    else
        g_log.fmt_verbose("Failed to move file %1%", target);
    return true;
}

// Asks what to do with the finished transfer, then moves the temporary folders and opens the
// result if asked to. The outcome is left in t.aborted, as nothing is returned.
void TransferDone(transfer_impl& t) {
    vorqjson::element answer = ask(t.session.get()->state(), "transfer_done",
                                   {{"transfer_id", t.run_name()},
                                    {"expecting", "map(action(open|cancel)&|destination(dest path))"}});
    const std::string action = answer_text(answer, "action");
    const bool open = action == "open";
    t.aborted = action == "cancel";
    std::string destination;
    if (vorqjson::c_get_value(answer, "destination", destination))
        t.new_destination = destination;
    if (t.aborted)
        return;
    try {
        apply_new_destination(t);
    } catch (...) {
        // The answer is not used.
    }
    std::string to_open;
    if (t.syncing) {
        to_open = t.destination;
    } else {
        // In a plain transfer t.destination is the last temporary folder, so its parent is the
        // folder the user chose: "/a/0.file_part" becomes "/a". A sync wrote straight into its
        // destination and needs no move.
        if (!tovu::basename(t.destination).empty())
            t.destination = tovu::dirname(t.destination);
        // One context serves all the folders, so the names changed to avoid existing files are
        // gathered and shown in a single message below.
        move_context c(t.session, t.run_name());
        for (const std::string& folder : t.folders) {
            try {
                std::string first;
                if (!MoveDirectory(c, folder, t.destination, first)) {
                    t.aborted = true;
                    return;
                }
                // Overwritten for each folder, so the last one moved decides what is opened.
                to_open = first;
                t.state.state_set("progress.file", first);
                t.state.state_set("destination", t.destination);
            } catch (const tovu::exception& e) {
                vorqjson::element a = ask(
                    t.session.get()->state(), "transfer_done_errors",
                    {{"text", "[]File(s) could not be transferred to the remote download location.</br><_arg "
                              "_T=\"error\">%1</_arg>"},
                     {"%1", e.description()},
                     {"expecting", "map(action(cancel))"},
                     {"transfer_id", t.run_name()}});
                const std::string act = answer_text(a, "action");
                // No answer counts as a cancel. Any other action keeps the transfer from being
                // aborted but still leaves the loop, so later folders are not tried.
                t.aborted = act.empty() || act == "cancel";
                if (t.aborted)
                    return;
                break;
            }
        }
        std::string names;
        for (const auto& s : c.saved_names)
            names += s.second + "</br>";
        if (!names.empty())
            ask(t.session.get()->state(), "transfer_done_saved",
                {{"text",
                  "Destination file already exists.</br></br>Saving to new file name:<_arg "
                  "_T=\"changed\">%1</_arg>."},
                 {"%1", names},
                 {"expecting", ""},
                 {"transfer_id", t.run_name()}});
    }
    if (open && !to_open.empty()) {
        // The child becomes xdg-open. If that cannot be started, _exit ends the child at once, so
        // it never runs on as a second copy of the host.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execlp("xdg-open", "xdg-open", to_open.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
}

// folder is the suggestion going in and the choice coming out. An answer that is not a string
// leaves the suggestion standing, and the call then succeeds if that was not empty.
bool ask_destination_folder(transfer_impl& t, std::string& folder) {
    vorqjson::element a = ask(t.session.get()->state(), "change_destination_folder",
                              {{"text", "Please select destination folder."},
                               {"folder", folder},
                               {"type", "folder"},
                               {"transfer_id", t.run_name()}});
    if (const std::string* s = a.c_string())
        folder = *s;
    return !folder.empty();
}

// Checks that files can be made in dir and, outside a sync, first creates a numbered folder below
// it. dir is changed on success only, so a caller can still use the old value after a failure.
bool make_temp_folder(transfer_impl& t, std::string& dir) {
    if (dir.empty()) {
        g_log.fmt_verbose("null directory1");
        return false;
    }
    std::string folder;
    bool made = false;
    if (!t.syncing) {
        for (int n = 0; n < 100 && folder.empty(); ++n) {
            // mkdir fails on a name already taken, so finding and claiming a free one is a single
            // step. If "0.file_part" exists, "1.file_part" is tried, up to 99.
            const std::string candidate = dir + "/" + std::to_string(n) + ".file_part";
            if (::mkdir(candidate.c_str(), 0755) == 0) {
                folder = candidate;
                made = true;
            } else {
                g_log.fmt_verbose("failed to create temp folder: %1%", tovu::safe_strerror(errno));
            }
        }
    } else {
        folder = dir;
    }
    if (folder.empty()) {
        g_log.fmt_verbose("null directory2");
        return false;
    }
    std::string error;
    const std::string probe = folder + "/tmp.txt";
    file f;
    bool ok = f.open(probe, file::for_write, &error);
    f.close();
    // A folder where the test file can be made but not removed counts as unusable, because
    // finished parts must later be moved out of it.
    if (ok && ::unlink(probe.c_str()) != 0) {
        ok = false;
        error = tovu::safe_strerror(errno);
    }
    if (!ok) {
        // Only a folder made by this call is removed; in a sync it is the user's own.
        if (made)
            ::rmdir(folder.c_str());
        g_log.fmt_verbose("cannot create tmp file %1% %2%", folder, error);
        return false;
    }
    dir = folder;
    return true;
}

// Switches to a destination chosen during the transfer, if there is one. The swap clears the
// request first, so a failed change is not tried again at the next file. False means that
// UpdateDestination has already sent its answer.
bool apply_new_destination(transfer_impl& t) {
    if (t.new_destination.empty())
        return true;
    std::string folder;
    folder.swap(t.new_destination);
    if (!UpdateDestination(t, folder))
        return false;
    const std::string sub = tovu::dirname(t.current_name);
    if (sub.empty() || sub == "." || t.current_name.find('/') == std::string::npos)
        return true;
    // Rebuilds the folders of the current file below the new destination, since files that follow
    // may belong in them. For "photos/2017/a.jpg" it makes "photos" and then "photos/2017",
    // parents first.
    std::string path = t.destination;
    size_t start = 0;
    while (start < sub.size()) {
        size_t slash = sub.find('/', start);
        if (slash == std::string::npos)
            slash = sub.size();
        path += "/" + sub.substr(start, slash - start);
        start = slash + 1;
        if (lexists(path))
            continue;
        try {
            tovu::create_directory(path);
        } catch (const tovu::exception&) {
            g_log.fmt_verbose("Cannot create dir %1%", path);
            // TransferDone catches this and carries on, while RecvFile passes it to its own
            // caller.
            throw;
        }
        t.created.push_back(path);
    }
    return true;
}

}  // namespace ft
