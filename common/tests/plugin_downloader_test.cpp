#include "common/plugin_downloader.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/tests/common_fixture.h"
#include "common/configuration.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"

namespace {

using velmora::downloader;
using velmora::plugin_def;
using velmora::plugin_def_ptr;

// Serves one ticket's bytes from its own thread, as the session's download
// channel does, optionally breaking after a number of bytes.
class fake_channel : public velmora::download_channel {
public:
    void download(const std::string& ticket, int32_t size, int32_t skip) override {
        if (skip > size)
            throw tovu::exception("download");
        requests.push_back(ticket + ":" + std::to_string(size) + ":" + std::to_string(skip));
        last_skip = skip;
    }
    void cancel(const std::string& ticket) override { cancelled.push_back(ticket); }

    // Delivers bytes [from, to) in chunks, then ends the way it is told.
    void serve(velmora::download_sink& sink, const std::string& ticket, const std::string& bytes,
               size_t from, size_t to, const std::string& ending) {
        std::thread t([&] {
            for (size_t at = from; at < to; at += 100) {
                netbuf chunk;
                chunk.append(bytes.substr(at, std::min<size_t>(100, to - at)));
                sink.download_packet(ticket, chunk);
            }
            if (ending == "complete")
                sink.download_complete(ticket);
            else if (ending == "cancel")
                sink.download_cancelled(ticket);
            else
                sink.download_error(ticket, ending);
        });
        t.join();
    }

    std::vector<std::string> requests, cancelled;
    int32_t last_skip = -1;
};

class Downloader : public velmora_test::session_fixture {
protected:
    plugin_def_ptr listed(const std::string& name, size_t size, const std::string& ticket) {
        return plugin_def_ptr(new plugin_def(velmora::kv_map_of(
            {{"name", name}, {"version", "1.0"}, {"size", std::to_string(size)},
             {"download_ticket", ticket}})));
    }
    std::string state(const std::string& path) { return root->get(path); }

    tovu::rec_mutex session_mutex;
    fake_channel channel;
    std::vector<std::string> checks;
    downloader dl{session_mutex, &channel,
                  [this](const plugin_def_ptr& d) {
                      checks.push_back(d->get_name() + ":" + std::to_string(d->download_result));
                  }};
    velmora::configuration_ptr root = velmora::configuration_simple("");
    // The state tree is the process's: an earlier test's downloads stay in it.
    void SetUp() override {
        session_fixture::SetUp();
        root->erase("plugins_dl");
    }
};

TEST_F(Downloader, TwoDownloadsPublishTheirProgressAndSums) {
    plugin_def_ptr a = listed("a", 1000, "t1"), b = listed("b", 500, "t2");
    dl.start_download(a);
    dl.start_download(b);
    EXPECT_EQ(state("plugins_dl.1.full_name"), "a_1_0");
    EXPECT_EQ(state("plugins_dl.2.name"), "b");
    EXPECT_EQ(state("plugins_dl.all.total"), "1500");
    const std::string bytes(1000, 'x');
    netbuf chunk;
    chunk.append(bytes.substr(0, 300));
    dl.download_packet("t1", chunk);
    // A packet changes only "current".
    EXPECT_EQ(state("plugins_dl.1.current"), "300");
    EXPECT_EQ(state("plugins_dl.1.total"), "1000");
    EXPECT_EQ(state("plugins_dl.1.full_name"), "a_1_0");
    EXPECT_EQ(state("plugins_dl.all.current"), "300");
    channel.serve(dl, "t1", bytes, 300, 1000, "complete");
    EXPECT_EQ(a->download_result, 1);
    EXPECT_EQ(a->downloaded.size(), 1000);
    vorqjson::element gone;
    EXPECT_FALSE(root->get_element("plugins_dl.1", gone));
    EXPECT_EQ(state("plugins_dl.all.total"), "500");
    EXPECT_EQ(state("plugins_dl.all.current"), "0");
    EXPECT_EQ(channel.cancelled, std::vector<std::string>{"t1"});
    dl.download_cancelled("t2");
    EXPECT_EQ(b->download_result, -1);
    EXPECT_EQ(state("plugins_dl.all.total"), "0");
}

TEST_F(Downloader, ABrokenConnectionResumesOtherErrorsRestart) {
    const std::string bytes = velmora_test::random_bytes(1000, 7);
    plugin_def_ptr def = listed("p", 1000, "t");
    dl.start_download(def);
    channel.serve(dl, "t", bytes, 0, 400, "Connection broken");
    EXPECT_EQ(def->download_result, -2);
    EXPECT_EQ(def->download_error, "Connection broken");

    plugin_def_ptr again = listed("p", 1000, "t");
    dl.start_download(again);
    EXPECT_EQ(channel.requests.back(), "t:1000:400");
    EXPECT_EQ(state("plugins_dl.2.current"), "400");
    channel.serve(dl, "t", bytes, 400, 600, "Server error");
    plugin_def_ptr third = listed("p", 1000, "t");
    dl.start_download(third);
    EXPECT_EQ(channel.requests.back(), "t:1000:0");
    channel.serve(dl, "t", bytes, 0, 1000, "complete");
    EXPECT_EQ(third->downloaded.to_string(), bytes);
    EXPECT_EQ(checks.back(), "p:1");
}

TEST_F(Downloader, MoreBytesThanAnnouncedEndTheDownload) {
    plugin_def_ptr def = listed("big", 250, "t");
    dl.start_download(def);
    channel.serve(dl, "t", std::string(400, 'y'), 0, 400, "complete");
    EXPECT_EQ(def->download_result, -2);
    EXPECT_EQ(def->download_error, "too much data");
    EXPECT_EQ(def->downloaded.size(), 0);
    EXPECT_EQ(state("plugins_dl.all.current"), "0");
    // The refusal discards the bytes: the next start begins at 0.
    dl.start_download(listed("big", 250, "t"));
    EXPECT_EQ(channel.requests.back(), "t:250:0");
}

// A fast relay: the bytes and their end arrive on the channel's thread
// before download returns; and an end called complete with bytes missing.
TEST_F(Downloader, EveryByteCountsAndAShortCompleteIsBroken) {
    const std::string bytes = velmora_test::random_bytes(1000, 11);
    struct eager : fake_channel {
        downloader* sink = nullptr;
        std::string bytes;
        size_t upto = 0;
        void download(const std::string& ticket, int32_t size, int32_t skip) override {
            fake_channel::download(ticket, size, skip);
            serve(*sink, ticket, bytes, size_t(skip), upto, "complete");
        }
    } fast;
    fast.bytes = bytes;
    downloader d(session_mutex, &fast, nullptr);
    fast.sink = &d;
    struct row {
        size_t upto;
        int32_t result;
        size_t kept;
    };
    for (const row& r : {row{1000, 1, 1000}, row{600, -2, 0}}) {
        SCOPED_TRACE(r.upto);
        fast.upto = r.upto;
        plugin_def_ptr def = listed("fast" + std::to_string(r.upto), 1000, "t" + std::to_string(r.upto));
        d.start_download(def);
        EXPECT_EQ(def->download_result, r.result);
        EXPECT_EQ(def->downloaded.size(), r.kept);
        if (r.result == 1)
            EXPECT_TRUE(def->downloaded.to_string() == bytes);
        else
            EXPECT_EQ(def->download_error, "Connection broken");
    }
    // The short one resumes from the bytes it had.
    fast.upto = 1000;
    plugin_def_ptr again = listed("fast600", 1000, "t600");
    d.start_download(again);
    EXPECT_EQ(fast.requests.back(), "t600:1000:600");
    EXPECT_EQ(again->download_result, 1);
    EXPECT_TRUE(again->downloaded.to_string() == bytes);
    EXPECT_EQ(state("plugins_dl.all.current"), "0");
    EXPECT_EQ(state("plugins_dl.all.total"), "0");
}

// The session's channel still holding a request of the ticket (one sent on a
// connection that broke) reports it cancelled when the new one replaces it.
TEST_F(Downloader, TheChannelsCancelOfItsEarlierRequestLeavesTheNewOne) {
    const std::string bytes = velmora_test::random_bytes(1000, 12);
    struct replacing : fake_channel {
        downloader* sink = nullptr;
        std::string bytes;
        void download(const std::string& ticket, int32_t size, int32_t skip) override {
            sink->download_cancelled(ticket);
            fake_channel::download(ticket, size, skip);
            serve(*sink, ticket, bytes, size_t(skip), bytes.size(), "complete");
        }
    } channel;
    channel.bytes = bytes;
    downloader d(session_mutex, &channel, nullptr);
    channel.sink = &d;
    plugin_def_ptr def = listed("again", 1000, "t");
    d.start_download(def);
    EXPECT_EQ(def->download_result, 1);
    EXPECT_TRUE(def->downloaded.to_string() == bytes);
    // A cancel after the request was taken still ends the download.
    plugin_def_ptr later = listed("later", 1000, "u");
    fake_channel quiet;
    downloader q(session_mutex, &quiet, nullptr);
    q.start_download(later);
    q.download_cancelled("u");
    EXPECT_EQ(later->download_result, -1);
}

// The manager restarts a broken download from its check, while the broken
// try is still being ended: the new try runs to its end, neither cancelled
// by the old try's entry nor removed with it.
TEST_F(Downloader, ATryStartedWhileTheBrokenOneEndsRunsToItsEnd) {
    const std::string bytes = velmora_test::random_bytes(1000, 13);
    fake_channel ch;
    plugin_def_ptr def = listed("again", 1000, "t");
    std::vector<int32_t> seen;
    bool restarted = false;
    downloader* self = nullptr;
    downloader d(session_mutex, &ch, [&](const plugin_def_ptr& p) {
        seen.push_back(p->download_result);
        if (p->download_result == -2 && !restarted) {
            restarted = true;
            self->start_download(p);
            // The restart itself leaves the package without a result.
            EXPECT_EQ(p->download_result, 0);
        }
    });
    self = &d;
    d.start_download(def);
    ch.serve(d, "t", bytes, 0, 400, "Connection broken");
    ASSERT_TRUE(restarted);
    EXPECT_EQ(ch.requests.back(), "t:1000:400");
    // Only the broken try's request is cancelled on the channel.
    EXPECT_EQ(ch.cancelled.size(), 1u);
    ch.serve(d, "t", bytes, 400, 1000, "complete");
    EXPECT_EQ(def->download_result, 1);
    EXPECT_TRUE(def->downloaded.to_string() == bytes);
    EXPECT_EQ(seen.back(), 1);
    EXPECT_EQ(root->child_count("plugins_dl"), 1u);  // only "all" left
}

TEST_F(Downloader, ARefusedStartPublishesNothing) {
    struct refusing : fake_channel {
        void download(const std::string&, int32_t, int32_t) override {
            throw tovu::exception("download");
        }
    } refuse;
    downloader d(session_mutex, &refuse, nullptr);
    plugin_def_ptr def = listed("r", 10, "t");
    EXPECT_THROW(d.start_download(def), tovu::exception);
    EXPECT_EQ(root->child_count("plugins_dl"), 0u);
}

// A downloaded package goes through the same checks as a file.
TEST_F(Downloader, ADownloadedPackageIsVerifiedBeforeExtraction) {
    std::filesystem::create_directories(dir / "files");
    velmora_test::write_file(dir / "files/libdl.so", "lib");
    velmora::set_loc_folders({dir / "inst", dir / "plugins", dir / "res"});
    const std::string cmd = VELMORA_TEST_DIR "/make_plugin.sh " + dir / "dl.plugin" + " " +
                            VELMORA_BINARY_DIR "/keys/development.pem " + dir / "files" +
                            " dl name=dl version=2.0 platform=mac lib=.so signature_key=development";
    ASSERT_EQ(velmora_test::shell(dir.path(), cmd), 0);
    const std::string package = velmora_test::read_file(dir / "dl.plugin");
    velmora::plugin_def probe(package, false);
    plugin_def_ptr def = listed("dl", package.size(), "t");
    def->properties["signature"] = probe.properties["signature"];
    dl.start_download(def);
    channel.serve(dl, "t", package, 0, package.size(), "complete");
    std::string error;
    EXPECT_TRUE(plugin_def::prepare_plugin(def->downloaded.to_string(), false, def->properties, error,
                                           false))
        << error;
    std::string tampered = def->downloaded.to_string();
    tampered[tampered.size() / 2 + 300] ^= 0x40;
    EXPECT_FALSE(plugin_def::prepare_plugin(tampered, false, def->properties, error, false));
}

}  // namespace
