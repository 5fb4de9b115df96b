// The transfer engine in one process: two connections joined by a wire that
// delivers each packet on a transport thread of its own, or one connection
// fed packets written here, as a hostile or independent peer would write
// them. Prompts are answered by scripted handlers on the plug-in's node.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <mutex>

#include "common/tests/common_fixture.h"
#include "plugins/transfer/tests/transfer_pair.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/init.h"
#include "common/plugin_host.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/transfer/transfer.h"

namespace {

using vorqjson::element;
namespace fs = std::filesystem;
using namespace transfer_test;

class Transfer : public velmora_test::session_fixture {
protected:
    void SetUp() override {
        session_fixture::SetUp();
        static tovu::init framework(nullptr);
        velmora::plugin_host_startup(framework.api(), false);
        base = fs::path(dir.path()) / ("t" + std::to_string(++s_count));
        fs::create_directories(base / "send");
        fs::create_directories(base / "recv");
    }
    void TearDown() override {
        a.reset();
        b.reset();
        session_fixture::TearDown();
    }
    // Two sides joined both ways: a sends, b receives into recv/.
    void join() {
        a.reset(new side("fa" + std::to_string(s_count), &events));
        b.reset(new side("fb" + std::to_string(s_count), &events));
        a->out.get()->link(b->session);
        b->out.get()->link(a->session);
        b->session.get()->state().state_set("drop_location_utf8", (base / "recv").string(), false);
        b->reply("change_destination_sync", (base / "recv").string());
    }
    // A send (or sync) of the paths; waits until both ends are done.
    void run(const std::vector<std::string>& paths, bool sync) {
        const size_t from = events.size();
        ft::send_request r;
        r.sync = sync;
        r.files = paths;
        ft::StartSend(a->session, r);
        ASSERT_TRUE(both_ended(from));
    }
    // Waits until a send and a receive have completed from event from on.
    bool both_ended(size_t from) {
        return events.wait_for([&](const std::vector<velmora_test::event_recorder::entry>& all) {
            bool sent = false, received = false;
            for (size_t i = from; i < all.size(); ++i)
                if (all[i].what == "completed") {
                    sent = sent || all[i].value.compare(0, 5, "send_") == 0;
                    received = received || all[i].value.compare(0, 5, "recv_") == 0;
                }
            return sent && received;
        });
    }
    std::string run_of(side& s, const std::string& type) { return first_run(s, type); }

    static int s_count;
    fs::path base;
    velmora_test::event_recorder events;
    std::unique_ptr<side> a, b;
};
int Transfer::s_count = 0;

TEST_F(Transfer, ATreeArrivesWhole) {
    join();
    const fs::path tree = base / "send" / "tree ü";
    write_all(tree / "nested" / "deeper" / "random.bin", random_bytes(300000, 7));
    write_all(tree / "nested" / "text.txt", std::string(200000, 'x') + "end");
    write_all(tree / "empty.txt", "");
    write_all(tree / "[1].txt", "literal");
    write_all(tree / ".hidden", "not sent");
    fs::create_directories(tree / "empty folder");
    run({tree.string()}, false);
    const std::string r = run_of(*b, "recv");
    EXPECT_EQ(b->text(r + ".status"), "done");
    EXPECT_TRUE(b->state(r + ".code").is_null());
    const fs::path got = base / "recv" / "tree ü";
    EXPECT_TRUE(read_all(got / "nested" / "deeper" / "random.bin") == random_bytes(300000, 7));
    EXPECT_TRUE(read_all(got / "nested" / "text.txt") == std::string(200000, 'x') + "end");
    EXPECT_TRUE(fs::exists(got / "empty.txt"));
    EXPECT_EQ(read_all(got / "[1].txt"), "literal");
    EXPECT_TRUE(fs::is_directory(got / "empty folder"));
    EXPECT_FALSE(fs::exists(got / ".hidden"));
    // Nothing temporary is left behind.
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(base / "recv"))
        entries += e.path().filename() != "tree ü";
    EXPECT_EQ(entries, 0u);
    EXPECT_TRUE(logged("chat notice: has received file(s)."));
}

// Python's zlib reads the wire: the joined "z" data inflates to the file,
// each block's CRC is zlib.crc32 of the bytes so far; and a receiver takes
// blocks that Python's compressor wrote.
TEST_F(Transfer, PythonReadsAndWritesTheBlockStream) {
    join();
    const std::string text = [] {
        std::string s;
        for (int i = 0; i < 30000; ++i)
            s += "line " + std::to_string(i) + " compresses\n";
        return s;
    }();
    write_all(base / "send" / "a.txt", text);
    write_all(base / "send" / "b.bin", random_bytes(100000, 3));
    // Noise, which goes out stored, then text, which is compressed again.
    std::string mixed = random_bytes(400000, 4);
    while (mixed.size() < 3000000) mixed += text;
    write_all(base / "send" / "c.mix", mixed);
    const std::vector<std::string> files = {(base / "send" / "a.txt").string(), (base / "send" / "b.bin").string(),
                                            (base / "send" / "c.mix").string()};
    run(files, false);
    std::string dump;
    std::vector<std::pair<int, int>> blocks;  // announced length, data length
    for (const netbuf& p : a->out.get()->sent()) {
        std::string s = p.to_string();
        const uint32_t n = uint32_t(s.size());
        dump.append(reinterpret_cast<const char*>(&n), 4);
        dump += s;
        netbuf m(p);
        if (m.empty() || tovu::packet_pop<long long>(m) != ft::msg_block)
            continue;
        tovu::packet_pop<std::string>(m);
        tovu::packet_pop<bool>(m);
        tovu::packet_pop<std::string>(m);
        const int length = tovu::packet_pop<int>(m);
        blocks.emplace_back(length, tovu::packet_pop<netbuf>(m).size());
    }
    write_all(base / "wire.bin", dump);
    const std::string script = std::string(VELMORA_TEST_DIR) + "/wire_check.py";
    std::string cmd = "python3 '" + script + "' read '" + (base / "wire.bin").string() + "'";
    for (const std::string& f : files) cmd += " '" + f + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // The text after the noise is compressed again: its last blocks shrink.
    ASSERT_GE(blocks.size(), 8u);
    for (size_t i = blocks.size() - 5; i + 1 < blocks.size(); ++i)
        EXPECT_LT(blocks[i].second * 2, blocks[i].first) << "block " << i;

    // The other way: blocks from Python's compressor.
    b.reset(new side("fpy", &events));
    b->session.get()->state().state_set("drop_location_utf8", (base / "recv").string(), false);
    const std::string made = (base / "py.bin").string();
    const std::string write = "python3 '" + script + "' write '" + made + "' '" + (base / "send" / "a.txt").string() + "'";
    ASSERT_EQ(std::system(write.c_str()), 0) << write;
    std::string packets = read_all(made);
    const size_t from = events.size();
    for (size_t at = 0; at + 4 <= packets.size();) {
        uint32_t n;
        memcpy(&n, packets.data() + at, 4);
        msg m;
        m.b.append(packets.data() + at + 4, int(n));
        at += 4 + n;
        b->feed(m);
    }
    ASSERT_TRUE(events.wait("asked", "transfer_completed_notify", 60000, from));
    EXPECT_TRUE(read_all(base / "recv" / "python.txt") == text);
}

// What a hostile peer may send: names that leave the folder, a link in the
// way, bad blocks. Each ends the transfer with its status, and nothing
// outside the chosen folder is touched.
TEST_F(Transfer, HostileMessagesEndTheTransferAndTouchNothingOutside) {
    const fs::path outside = base / "outside";
    write_all(outside / "x", "precious");
    struct hostile {
        const char* what;
        std::string name;
        bool sync;
        long long code;
    };
    const hostile cases[] = {
        {"parent folders", "..\\..\\outside\\x", false, 1},
        {"absolute", (outside / "x").string(), false, 1},
        {"absolute with backslashes", "\\etc\\x", false, 1},
        {"NUL", std::string("a\0b", 3), false, 1},
        {"empty part", "a\\\\b", false, 1},
        {"dot", ".\\x", false, 1},
        {"through a link", "link\\x", true, 1},
    };
    int n = 0;
    for (const hostile& h : cases) {
        SCOPED_TRACE(h.what);
        side s("fh" + std::to_string(++n), &events);
        const fs::path dest = base / ("dest" + std::to_string(n));
        fs::create_directories(dest);
        fs::create_symlink(outside, dest / "link");
        s.session.get()->state().state_set("drop_location_utf8", dest.string(), false);
        s.reply("change_destination_sync", dest.string());
        const std::string id = "h" + std::to_string(n);
        size_t from = events.size();
        msg start;
        if (h.sync)
            start.f(true);
        s.feed(start.u(100).t(id).s(0));
        ASSERT_TRUE(events.wait("status", "0", 60000, from));
        from = events.size();
        msg file;
        if (h.sync)
            file.s(0).s(1).s(2);
        s.feed(file.u(8).f(true).t(h.name).t(id).s(1));
        ASSERT_TRUE(events.wait("status", std::to_string(h.code), 60000, from));
        ASSERT_TRUE(events.wait("asked", "transfer_completed_notify", 60000, from));
        EXPECT_TRUE(logged("invalid file name"));
        EXPECT_EQ(read_all(outside / "x"), "precious");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1);
        EXPECT_EQ(s.text(first_run(s) + ".code"), "Invalid message was received.");
    }
}

// Blocks with a wrong sequence number, CRC or length, or that inflate past
// what they announce, end with status 11 and leave no file in place.
TEST_F(Transfer, BadBlocksEndWithStatus11) {
    const std::string data = std::string(50000, 'a');
    uint32_t crc = 0;
    tovu::update_crc_32(crc, data.data(), int(data.size()));
    struct bad {
        const char* what;
        long long seq;
        uint32_t crc;
        int announced;
    };
    const bad cases[] = {
        {"sequence", 1, crc, int(data.size())},
        {"crc", 0, crc ^ 1, int(data.size())},
        {"longer than announced", 0, crc, int(data.size()) - 1},
        {"inflates far past its length", 0, crc, 10},
        {"negative length", 0, crc, -5},
    };
    int n = 0;
    for (const bad& c : cases) {
        SCOPED_TRACE(c.what);
        side s("fbad" + std::to_string(++n), &events);
        const fs::path dest = base / ("bad" + std::to_string(n));
        fs::create_directories(dest);
        s.session.get()->state().state_set("drop_location_utf8", dest.string(), false);
        const std::string id = "b" + std::to_string(n);
        size_t from = events.size();
        s.feed(msg().u(100).t(id).s(0));
        ASSERT_TRUE(events.wait("status", "0", 60000, from));
        from = events.size();
        s.feed(msg().u(data.size()).f(true).t("f.txt").t(id).s(1));
        ASSERT_TRUE(events.wait("status", "0", 60000, from));
        tovu::zlib_compress z(false);
        netbuf packed;
        z.push(packed, data.data(), data.size());
        z.flush(packed);
        from = events.size();
        s.feed(msg().u32(c.crc).u(c.seq).buf(packed).i(c.announced).t("z").f(true).t(id).s(2));
        ASSERT_TRUE(events.wait("status", "11", 60000, from));
        ASSERT_TRUE(events.wait("asked", "transfer_completed_notify", 60000, from));
        EXPECT_EQ(s.text(first_run(s) + ".code"), "invalid_md5");
        EXPECT_EQ(std::distance(fs::directory_iterator(dest), {}), 0);
    }
}

// A sync keeps ".file.sync.dat" per folder; run again unchanged it sends no
// block; a file changed only on the sender is replaced in one piece, one
// changed on both sides keeps the local edit under "(2)"; names are literal.
TEST_F(Transfer, SyncReplacesWhatChangedAndKeepsLocalEdits) {
    join();
    const fs::path src = base / "send" / "box";
    write_all(src / "a.txt", "first a");
    write_all(src / "B.txt", "first B");
    write_all(src / "[1].txt", "first brackets");
    write_all(src / "sub" / "c.txt", "first c");
    for (const char* f : {"a.txt", "B.txt", "[1].txt", "sub/c.txt"})
        ASSERT_TRUE(set_mtime(src / f, 1700000000));
    run({src.string()}, true);
    const fs::path dst = base / "recv" / "box";
    EXPECT_EQ(read_all(dst / "a.txt"), "first a");
    EXPECT_EQ(read_all(dst / "sub" / "c.txt"), "first c");
    const std::string r = first_run(*b, "recv");
    EXPECT_EQ(b->text(r + ".status"), "done");
    EXPECT_TRUE(b->state(r + ".code").is_null());
    {
        netbuf bytes;
        bytes.append(read_all(dst / ".file.sync.dat"));
        std::map<std::string, netbuf> entries = ft::parse_sync_file(bytes);
        std::vector<std::string> names;
        for (auto& e : entries)
            names.push_back(e.first);
        EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "[1].txt", "a.txt"}));
        EXPECT_EQ(fs::last_write_time(dst / "a.txt"), fs::last_write_time(src / "a.txt"));
    }

    // Unchanged: every file is skipped, no block crosses.
    size_t blocks = a->out.get()->count(ft::msg_block);
    run({src.string()}, true);
    EXPECT_EQ(a->out.get()->count(ft::msg_block), blocks);

    // a.txt changed on the sender only; B.txt and [1].txt on both sides.
    write_all(src / "a.txt", "second a");
    write_all(src / "B.txt", "second B");
    write_all(src / "[1].txt", "second brackets");
    for (const char* f : {"a.txt", "B.txt", "[1].txt"})
        ASSERT_TRUE(set_mtime(src / f, 1700000100));
    write_all(dst / "B.txt", "local B");
    write_all(dst / "[1].txt", "local brackets");
    ASSERT_TRUE(set_mtime(dst / "B.txt", 1700000050));
    ASSERT_TRUE(set_mtime(dst / "[1].txt", 1700000050));
    write_all(dst / "1.txt", "first brackets");
    ASSERT_TRUE(set_mtime(dst / "1.txt", 1700000000));
    run({src.string()}, true);
    EXPECT_EQ(read_all(dst / "a.txt"), "second a");
    EXPECT_FALSE(fs::exists(dst / "a(2).txt"));
    EXPECT_EQ(read_all(dst / "B.txt"), "second B");
    EXPECT_EQ(read_all(dst / "B(2).txt"), "local B");
    EXPECT_EQ(read_all(dst / "[1].txt"), "second brackets");
    EXPECT_EQ(read_all(dst / "[1](2).txt"), "local brackets");
    EXPECT_EQ(read_all(dst / "1.txt"), "first brackets");
}

// Resuming: a part file of 5000 bytes is asked for with status 21 and
// payload 5000; the sender's digest is `head -c 5000 | md5sum`; a match
// continues at 5000 (status 20 with payload 5000), a mismatch starts the
// part again. The file ends equal to the sender's either way.
TEST_F(Transfer, APartFileResumesOrStartsAgain) {
    const std::string data = random_bytes(40000, 11);
    for (bool match : {true, false}) {
        SCOPED_TRACE(match ? "matching part" : "changed part");
        join();
        const fs::path src = base / "send" / (match ? "m" : "n");
        write_all(src / "f.bin", data);
        const fs::path dst = base / "recv" / (match ? "m" : "n");
        std::string part = data.substr(0, 5000);
        if (!match)
            part[100] ^= 1;
        write_all(dst / "f.bin.file_part", part);
        run({src.string()}, true);
        EXPECT_TRUE(read_all(dst / "f.bin") == data);
        EXPECT_FALSE(fs::exists(dst / "f.bin.file_part"));
        std::vector<std::pair<long long, long long>> seen;
        for (const status& st : b->out.get()->statuses())
            if (st.code == 20 || st.code == 21)
                seen.push_back({st.code, st.payload});
        if (match) {
            EXPECT_EQ(seen, (std::vector<std::pair<long long, long long>>{{21, 5000}, {20, 5000}}));
        } else {
            EXPECT_EQ(seen, (std::vector<std::pair<long long, long long>>{{21, 5000}}));
        }
        // The digest the sender gave, beside md5sum's.
        std::string digest;
        for (netbuf p : a->out.get()->sent())
            if (tovu::packet_pop<long long>(p) == ft::msg_md5) {
                tovu::packet_pop<std::string>(p);
                digest = tovu::packet_pop<std::string>(p);
                EXPECT_EQ(tovu::packet_pop<unsigned long long>(p), 5000u);
            }
        std::string hex;
        for (unsigned char c : digest) {
            char two[3];
            snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        const std::string cmd = "head -c 5000 '" + (src / "f.bin").string() + "' | md5sum";
        FILE* p = popen(cmd.c_str(), "r");
        char line[64] = {0};
        ASSERT_TRUE(fgets(line, sizeof line, p));
        pclose(p);
        EXPECT_EQ(std::string(line).substr(0, 32), hex);
        a.reset();
        b.reset();
    }
}

// A write that fails (the file size limit, as `ulimit -f` sets it) ends the
// transfer as failed, never as received.
TEST_F(Transfer, AFailedWriteIsAFailure) {
    join();
    write_all(base / "send" / "big.bin", random_bytes(600000, 5));
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    void (*before)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 200000;
    setrlimit(RLIMIT_FSIZE, &small);
    run({(base / "send" / "big.bin").string()}, false);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, before);
    const std::string r = first_run(*b, "recv");
    EXPECT_EQ(b->text(r + ".code"), "Unable to write file.");
    // The sender may have ended on its "eot" before the receiver's verdict
    // crossed back: the late status must still mark it failed.
    EXPECT_TRUE(velmora_test::wait_state(a->session.get()->state(), first_run(*a, "send") + ".code",
                                         "Unable to write file."))
        << a->text(first_run(*a, "send") + ".code");
    EXPECT_FALSE(logged("chat notice: has received file(s)."));
    EXPECT_TRUE(logged("chat notice: has cancelled File Transfer."));
    EXPECT_FALSE(fs::exists(base / "recv" / "big.bin"));
}

// The sender ends on its own "eot", before the receiver has closed the
// last file: a failure the receiver answers after that still marks the
// sent transfer failed.
TEST_F(Transfer, AFailureAfterTheSendersEndStillCounts) {
    join();
    write_all(base / "send" / "small.txt", "small");
    run({(base / "send" / "small.txt").string()}, false);
    const std::string r = first_run(*a, "send");
    ASSERT_EQ(a->text(r + ".status"), "done");
    EXPECT_TRUE(a->state(r + ".code").is_null());
    const std::string key = a->text(r + ".ID");
    a->feed(msg().s(10).t(key.substr(5)).s(3));
    EXPECT_TRUE(velmora_test::wait_state(a->session.get()->state(), r + ".code", "Unable to write file."));
    EXPECT_EQ(a->text(r + ".status"), "done");
}

// Routing of messages without a transfer: unknown types and ids are
// answered with status 1, late "ok"s of an ended send are counted off.
TEST_F(Transfer, MessagesWithoutTheirTransfer) {
    side s("froute", &events);
    {
        tovu::rec_lock l(s.session.get()->lock);
        s.session.get()->pending_acks["send_late"] = 2;
    }
    struct routed {
        const char* what;
        msg m;
        bool answered;
    };
    std::vector<routed> cases;
    cases.push_back({"type 6", msg().t("x").s(6), true});
    cases.push_back({"file for no transfer", msg().f(true).t("n").t("x").s(1), true});
    cases.push_back({"status 1 for no transfer", msg().s(1).t("x").s(3), false});
    cases.push_back({"first late ok", msg().s(0).t("late").s(3), false});
    cases.push_back({"second late ok", msg().s(0).t("late").s(3), false});
    cases.push_back({"third late ok", msg().s(0).t("late").s(3), true});
    for (routed& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = s.out.get()->statuses().size();
        s.feed(c.m);
        const std::vector<status> now = s.out.get()->statuses();
        ASSERT_EQ(now.size(), before + (c.answered ? 1 : 0));
        if (c.answered)
            EXPECT_EQ(now.back().code, 1);
    }
    EXPECT_TRUE(logged("unknown msg 6(-1) on x"));
    EXPECT_EQ(s.session.get()->pending_acks.count("send_late"), 0u);
    // A message whose type and id cannot be read throws for the ioctl reader.
    EXPECT_THROW(s.feed(msg().t("zip_on").t("ioctl")), tovu::exception);
}

// The options of a transfer: pause and resume, cancel once, rates, and a
// window that stays inside 32 bits on a very fast link.
TEST_F(Transfer, OptionsAndTheWindow) {
    join();
    a->session.get()->peer_use_options = true;
    ft::transfer_ptr t = ft::CreateTransfer(a->session);
    ft::InitTransfer(t, true, false, "opt");
    plugin::state node = t.get()->state;
    auto call = [&](const std::string& name, const element& arg) {
        return node.state_callback_invoke(name, arg, false).sync(60000, false);
    };
    element zero;
    EXPECT_EQ(call("bps", element()).to_javascript(), "{\"bps\":0,\"bpsz\":0}");
    *zero.make_number() = 1;
    call("pause", zero);
    EXPECT_TRUE(t.get()->paused);
    element text;
    *text.make_string() = "fast";
    const size_t options = a->out.get()->count(ft::msg_option);
    call("limit_bps", text);
    EXPECT_EQ(t.get()->limit_bps, 0);
    EXPECT_EQ(a->out.get()->count(ft::msg_option), options + 2);
    const size_t from = events.size();
    call("cancel", element());
    ASSERT_TRUE(events.wait("status", "2", 60000, from));
    call("cancel", element());
    EXPECT_EQ(a->out.get()->statuses().size(), 1u);
    EXPECT_EQ(a->text("run.id_" + std::to_string(t.get()->run_id) + ".code"), "User aborted operation.");

    ft::transfer_ptr fast = ft::CreateTransfer(a->session);
    ft::InitTransfer(fast, true, false, "fast");
    ft::transfer_impl::post(fast, [](ft::transfer_impl& x) {
        x.wire_meter.rate = 5000000;
        x.acks_awaited = 1;
        x.commands.push_back(std::string());
        x.paused = true;
        ft::HandleAck(x);
    });
    std::atomic<int> credit{0};
    std::atomic<uint64_t> block{0};
    ft::transfer_impl::post(fast, [&](ft::transfer_impl& x) {
        credit = x.credit;
        block = x.block_size;
        events.add("window", "read");
    });
    ASSERT_TRUE(events.wait("window", "read"));
    EXPECT_GT(credit.load(), 0);
    EXPECT_EQ(block.load(), 16384u);
}

TEST(TransferNames, FreeNamesAndPeerNames) {
    ft::file none;
    const fs::path dir = fs::temp_directory_path() / ("ft_names_" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const char* f : {"report.pdf", "report(2).pdf", "archive", ".profile"})
        write_all(dir / f, "x");
    const std::pair<const char*, const char*> free_names[] = {
        {"report.pdf", "report(3).pdf"}, {"archive", "archive(2)"}, {".profile", "(2).profile"}, {"new.txt", "new.txt"}};
    for (const auto& c : free_names) {
        std::string name;
        ft::find_free_name(std::string("/elsewhere/") + c.first, dir.string(), 0, name);
        EXPECT_EQ(name, c.second) << c.first;
    }
    for (const char* good : {"a", "a/b", "a b/ü.txt", "[1].txt", "..a", "a..b"})
        EXPECT_TRUE(ft::safe_relative_name(good)) << good;
    for (const std::string bad : {std::string(), std::string("/a"), std::string("a/../b"), std::string(".."),
                                  std::string("a//b"), std::string("a/"), std::string("./a"), std::string("a\0b", 3)})
        EXPECT_FALSE(ft::safe_relative_name(bad)) << bad;
    fs::remove_all(dir);
}

// The final move: a conflict answered "save" with the check box saves
// every later conflict under a new name; "cancel" on a folder merges
// nothing; a link in the chosen folder is never followed.
TEST_F(Transfer, MovingIntoTheChosenFolder) {
    side s("fmove", &events);
    const fs::path from = base / "tmp", to = base / "chosen", outside = base / "outside";
    write_all(from / "a.txt", "new a");
    write_all(from / "b.txt", "new b");
    write_all(from / "dir" / "c.txt", "new c");
    write_all(from / "link" / "d.txt", "new d");
    write_all(to / "a.txt", "old a");
    write_all(to / "b.txt", "old b");
    write_all(to / "dir" / "keep.txt", "old");
    fs::create_directories(outside);
    fs::create_symlink(outside, to / "link");
    element save;
    *save.get("action").make_string() = "save";
    *save.get("checkbox").make_string() = "true";
    s.reply("retry_file_move", save);
    ft::move_context c(s.session, "run.id_9");
    std::string first;
    EXPECT_TRUE(ft::MoveDirectory(c, from.string(), to.string(), first));
    EXPECT_EQ(read_all(to / "a(2).txt"), "new a");
    EXPECT_EQ(read_all(to / "b(2).txt"), "new b");
    EXPECT_EQ(read_all(to / "a.txt"), "old a");
    EXPECT_EQ(read_all(to / "dir(2)" / "c.txt"), "new c");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 0);
    EXPECT_EQ(c.saved_names.size(), 4u);
    // Asked once: the check box answered the rest.
    EXPECT_EQ(s.prompts.get()->asked.size(), 1u);

    write_all(from / "dir" / "c.txt", "newer c");
    element cancel;
    *cancel.get("action").make_string() = "cancel";
    s.reply("retry_file_move", cancel);
    ft::move_context c2(s.session, "run.id_10");
    EXPECT_FALSE(ft::MoveDirectory(c2, from.string(), to.string(), first));
    EXPECT_FALSE(fs::exists(to / "dir" / "c.txt"));
}

// A send that asks which files to pick waits for the answer as an event:
// open prompts hold no thread, and an answer starts the send it picked.
TEST_F(Transfer, AnOpenPickPromptHoldsNoThread) {
    join();
    write_all(base / "send" / "picked.txt", "picked");
    a->prompts.get()->held.insert("select_file_multi");
    const int sends = 8;
    const int before = velmora_test::live_threads();
    const size_t from = events.size();
    ft::send_request r;
    r.select = true;
    for (int i = 0; i < sends; ++i)
        ft::StartSend(a->session, r);
    ASSERT_TRUE(events.wait_for([&](const std::vector<velmora_test::event_recorder::entry>& all) {
        int held = 0;
        for (size_t i = from; i < all.size(); ++i)
            held += all[i].what == "held";
        return held == sends;
    }));
    EXPECT_LT(velmora_test::live_threads() - before, sends);

    std::vector<tovu::fut<element>> open = a->prompts.get()->take_open();
    ASSERT_EQ(open.size(), size_t(sends));
    element pick;
    *pick.get("_0").make_string() = (base / "send" / "picked.txt").string();
    *pick.get("checkbox").make_string() = "false";
    open[0].set(pick);
    // The others pick nothing, or fail: no send.
    for (int i = 1; i < sends; ++i) {
        if (i % 2)
            open[i].set(element());
        else
            open[i].set_exception(tovu::exception("closed"));
    }
    ASSERT_TRUE(both_ended(from));
    EXPECT_EQ(read_all(base / "recv" / "picked.txt"), "picked");
}

// A connection that closes while a file arrives ends its transfer: "done"
// with the cancel marked, nothing left running, the part file closed and
// removed. (The sender keeps its file while its own connection lives.)
TEST_F(Transfer, AClosedConnectionLeavesNothingRunning) {
    join();
    write_all(base / "send" / "slow.bin", random_bytes(4 << 20, 13));
    ft::send_request r;
    r.files = {(base / "send" / "slow.bin").string()};
    const size_t from = events.size();
    ft::StartSend(a->session, r);
    // The file message was answered: the part file is open.
    ASSERT_TRUE(events.wait_for([&](const std::vector<velmora_test::event_recorder::entry>& all) {
        int oks = 0;
        for (size_t i = from; i < all.size(); ++i)
            oks += all[i].what == "status" && all[i].value == "0";
        return oks >= 2;
    }));
    const std::string run = first_run(*b, "recv");
    b->session.get()->disconnect();
    ft::OnSocketClosed(b->session);
    ASSERT_TRUE(events.wait("completed", b->text(run + ".ID"), 60000, from));
    EXPECT_EQ(b->text(run + ".status"), "done");
    EXPECT_EQ(b->state(run + ".options.cancel").to_javascript(), "1");
    EXPECT_EQ(b->text(run + ".code"), "User aborted operation.");
    for (auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(fd.path(), ec);
        EXPECT_EQ(target.string().find((base / "recv").string()), std::string::npos) << target;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(base / "recv"), {}), 0);
}


// A peer scripted here: one transfer's messages, its blocks compressed in
// one stream with a flush each.
struct scripted_peer {
    side& s;
    velmora_test::event_recorder& events;
    std::string id;
    bool sync;
    tovu::zlib_compress z{false};
    uint32_t crc = 0;
    unsigned long long seq = 0;
    void start(unsigned long long total) {
        msg m;
        if (sync)
            m.f(true);
        s.feed(m.u(total).t(id).s(0));
    }
    void file(const std::string& name, size_t size, long long mtime) {
        crc = 0;
        msg m;
        if (sync)
            m.s(0).s(mtime).s(mtime);
        s.feed(m.u(size).f(true).t(name).t(id).s(1));
    }
    void block(const std::string& data, bool ack) {
        netbuf packed;
        z.push(packed, data.data(), data.size());
        z.flush(packed);
        tovu::update_crc_32(crc, data.data(), int(data.size()));
        s.feed(msg().u32(crc).u(seq++).buf(packed).i(int(data.size())).t("z").f(ack).t(id).s(2));
    }
    void status(long long code) { s.feed(msg().s(code).t(id).s(3)); }
    // The start and one file's message, each answered "ok".
    bool begin(const std::string& name, size_t size, long long mtime) {
        size_t from = events.size();
        start(size);
        if (!events.wait("status", "0", 60000, from))
            return false;
        from = events.size();
        file(name, size, mtime);
        return events.wait("status", "0", 60000, from);
    }
};

// A transfer cut inside a file leaves what the user had: a synced copy
// stays as it was with its record, the part stays to resume from, and a
// plain send leaves nothing behind. A file shorter than announced is an
// error, not a received file.
TEST_F(Transfer, ACutFileNeverTakesThePlaceOfTheOldOne) {
    const std::string v1 = random_bytes(1000, 21), v2 = random_bytes(200000, 22);
    enum cut { sender_aborts, connection_lost, sender_ends_early, write_fails };
    struct kase {
        const char* what;
        bool sync;
        cut how;
        const char* code;
    };
    const kase cases[] = {
        {"sync, the sender aborts", true, sender_aborts, "User aborted operation."},
        {"sync, the connection is lost", true, connection_lost, "User aborted operation."},
        {"sync, the sender ends after 10 bytes", true, sender_ends_early, "invalid_md5"},
        {"sync, a write fails", true, write_fails, "Unable to write file."},
        {"send, the sender ends after 10 bytes", false, sender_ends_early, "invalid_md5"},
        {"send, the sender aborts", false, sender_aborts, "User aborted operation."},
    };
    int n = 0;
    for (const kase& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const fs::path dest = base / ("cut" + std::to_string(n));
        fs::create_directories(dest);
        std::unique_ptr<side> s(new side("fcut" + std::to_string(n), &events));
        s->session.get()->state().state_set("drop_location_utf8", dest.string(), false);
        s->reply("change_destination_sync", dest.string());
        const std::string id = "c" + std::to_string(n);
        std::string record;
        if (c.sync) {
            scripted_peer first{*s, events, id + "v1", true};
            ASSERT_TRUE(first.begin("f.bin", v1.size(), 1700000000));
            const size_t from = events.size();
            first.block(v1, true);
            ASSERT_TRUE(events.wait("status", "0", 60000, from));
            first.status(3);
            ASSERT_TRUE(events.wait("completed", "recv_" + first.id, 60000, from));
            ASSERT_EQ(read_all(dest / "f.bin"), v1);
            record = read_all(dest / ".file.sync.dat");
            ASSERT_FALSE(record.empty());
        }
        scripted_peer second{*s, events, id, c.sync};
        ASSERT_TRUE(second.begin("f.bin", v2.size(), 1700000100));
        size_t from = events.size();
        if (c.how == write_fails) {
            struct rlimit old;
            getrlimit(RLIMIT_FSIZE, &old);
            void (*before)(int) = std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = old;
            small.rlim_cur = 100000;
            setrlimit(RLIMIT_FSIZE, &small);
            second.block(v2, true);
            const bool failed = events.wait("status", "10", 60000, from);
            setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, before);
            ASSERT_TRUE(failed);
        } else {
            second.block(v2.substr(0, 10), true);
            ASSERT_TRUE(events.wait("status", "0", 60000, from));
            if (c.how == sender_aborts)
                second.status(2);
            else if (c.how == sender_ends_early)
                second.status(3);
            else {
                s->session.get()->disconnect();
                ft::OnSocketClosed(s->session);
            }
        }
        ASSERT_TRUE(events.wait("completed", "recv_" + id, 60000, from));
        std::string run;
        const element runs = s->state("run");
        for (const auto& r : *runs.c_object()) {
            std::string key;
            vorqjson::c_get_value(r.second, "ID", key);
            if (key == "recv_" + id)
                run = "run." + r.first;
        }
        EXPECT_EQ(s->text(run + ".status"), "done");
        EXPECT_EQ(s->text(run + ".code"), c.code);
        if (c.how == sender_ends_early) {
            bool told = false;
            for (const status& st : s->out.get()->statuses())
                told = told || (st.id == id && st.code == 11);
            EXPECT_TRUE(told) << "the sender hears of the short file";
            EXPECT_TRUE(logged("file incomplete " + (c.sync ? dest : dest / "0.file_part").string() +
                               "/f.bin: 10 of 200000 bytes"));
        }
        if (!c.sync) {
            // Nothing half-received stays in the chosen folder.
            EXPECT_EQ(std::distance(fs::directory_iterator(dest), {}), 0);
            continue;
        }
        EXPECT_TRUE(read_all(dest / "f.bin") == v1);
        EXPECT_TRUE(read_all(dest / ".file.sync.dat") == record);
        const std::string part = read_all(dest / "f.bin.file_part");
        if (c.how == write_fails) {
            EXPECT_GT(part.size(), 0u);
            EXPECT_LE(part.size(), 100000u);
        } else {
            EXPECT_EQ(part, v2.substr(0, 10));
        }
        EXPECT_TRUE(v2.compare(0, part.size(), part) == 0);
        // A later sync takes up the part.
        s.reset(new side("fcut" + std::to_string(n) + "again", &events));
        s->reply("change_destination_sync", dest.string());
        scripted_peer third{*s, events, id + "again", true};
        from = events.size();
        third.start(v2.size());
        ASSERT_TRUE(events.wait("status", "0", 60000, from));
        from = events.size();
        third.file("f.bin", v2.size(), 1700000100);
        ASSERT_TRUE(events.wait("status", "21", 60000, from));
        bool resumed = false;
        for (const status& st : s->out.get()->statuses())
            resumed = resumed || (st.code == 21 && st.payload == (long long)part.size());
        EXPECT_TRUE(resumed);
    }
}

// A block whose data does not inflate, or inflates past the largest block
// a sender makes, is the peer's bad block, not a failed write here.
TEST_F(Transfer, ABadBlockIsThePeersFault) {
    const int limit = 16384 * 2048;
    struct kase {
        const char* what;
        int announced;
        bool garbled;
    };
    const kase cases[] = {
        {"inflates past the limit", limit, false},
        {"does not inflate", 5000, true},
    };
    int n = 0;
    for (const kase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "h" + std::to_string(++n);
        side s("fhuge" + std::to_string(n), &events);
        const fs::path dest = base / ("huge" + std::to_string(n));
        fs::create_directories(dest);
        s.session.get()->state().state_set("drop_location_utf8", dest.string(), false);
        scripted_peer p{s, events, id, false};
        ASSERT_TRUE(p.begin("huge.bin", 1 << 20, 0));
        netbuf packed;
        if (c.garbled) {
            // A zlib header, then a block of the reserved type.
            packed.append("\x78\x9c\xff\xff\xff\xff", 6);
        } else {
            const std::string zeros(size_t(limit) + 4096, '\0');
            p.z.push(packed, zeros.data(), zeros.size());
            p.z.flush(packed);
        }
        const size_t from = events.size();
        s.feed(msg().u32(0).u(0).buf(packed).i(c.announced).t("z").f(true).t(id).s(2));
        ASSERT_TRUE(events.wait("completed", "recv_" + id, 60000, from));
        EXPECT_TRUE(events.happened("status", "11", from));
        EXPECT_EQ(s.text(first_run(s, "recv") + ".code"), "invalid_md5");
        EXPECT_EQ(std::distance(fs::directory_iterator(dest), {}), 0);
    }
    EXPECT_TRUE(logged("bad block from the peer: not the length it announced"));
    EXPECT_TRUE(logged("bad block from the peer: its data does not inflate"));
}

}  // namespace
