// The recording file writer against the file layout, read back by an
// independent reader (tests/rec_reader.py, Python's struct).
#include "modules/recorder.h"

#include <gtest/gtest.h>

#include "tovu-rpt/init.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/vorqjson.h"

namespace {

using velmora_test::read_file;
using velmora_test::temp_dir;

netbuf packet(const std::string& data, const std::string& part, const std::string& kind,
              const std::string& side) {
    netbuf b;
    b.append(data);
    tovu_packet<std::string>::push(b, part);
    tovu_packet<std::string>::push(b, kind);
    tovu_packet<std::string>::push(b, side);
    return b;
}

// What the reader makes of a file; it fails the test on a layout error.
vorqjson::element read_back(const std::string& path) {
    int status = 0;
    const std::string out = velmora_test::run(
        "python3 " + velmora_test::test_file("rec_reader.py") + " " + velmora_test::quote(path) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    vorqjson::element e;
    if (status == 0)
        vorqjson::element::parse_json(e, out.data(), int(out.size()));
    return e;
}

std::vector<vorqjson::element> records(const vorqjson::element& file, const std::string& kind) {
    std::vector<vorqjson::element> out;
    if (const vorqjson::element* r = file.c_get("records"))
        for (const vorqjson::element& rec : *r->c_array())
            if (*(*rec.c_array())[0].c_string() == kind)
                out.push_back(rec);
    return out;
}

std::string str(const vorqjson::element& rec, int i) { return *(*rec.c_array())[size_t(i)].c_string(); }
long long num(const vorqjson::element& rec, int i) { return *(*rec.c_array())[size_t(i)].c_number(); }

std::unique_ptr<tovu::xfile> open(const std::string& path, tovu::xfile::mode m = tovu::xfile::mode::create_new) {
    return std::unique_ptr<tovu::xfile>(new tovu::xfile(path, m));
}

class Recorder : public ::testing::Test {
protected:
    void SetUp() override { static tovu::init framework(nullptr); }
    // begin_time runs on the recorder thread after everything posted before.
    void settle(const tovu::refc_obj<vorq_recording::recorder_i>& r) { r.get()->begin_time(); }
    temp_dir dir;
};

TEST_F(Recorder, FileLayoutStreamsAndHeader) {
    const std::string path = dir.path() + "/a.vqz";
    auto r = vorq_recording::get_recorder();
    r.get()->write(packet("before", "desk", "chat", "Velmora"));
    r.get()->start(open(path), {{"B", "2"}, {"A", "1"}, {"MODULE", "other"},
                                {"CODE", std::string("12\n=3\0x", 7)}, {"K=EY", "v%"}});
    const std::string long_name(40, 'k');
    r.get()->write(packet("one", "desk", "chat", "Velmora"));
    r.get()->write(packet("two", "desk", "chat", "Velmora"));
    r.get()->write(packet("bad kind", "desk", "", "Velmora"));
    r.get()->write(packet("three", "_", long_name, "local"));
    netbuf broken;
    broken.append("no names at all");
    r.get()->write(broken);
    r.get()->write(packet("four", "client", "chat", "Velmora"));
    r.get()->close();
    settle(r);

    const std::string bytes = read_file(path);
    // Header: sorted, fixed keys in their places, one line feed each, one
    // zero byte; escaped bytes keep every line whole.
    const std::string head = bytes.substr(0, bytes.find('\0'));
    EXPECT_EQ(head, "VRQ_SRA=1\nB=2\nCODE=12%0A=3%00x\nK%3DEY=v%25\nMAJOR_VERSION=1\nMINOR_VERSION=1\n"
                    "MODULE=Velmora\n");
    const vorqjson::element file = read_back(path);
    std::string code;
    vorqjson::c_get_value(file, "header.CODE", code);
    EXPECT_EQ(code, std::string("12\n=3\0x", 7));

    const auto c = records(file, "C");
    const auto d = records(file, "D");
    ASSERT_EQ(c.size(), 3u);
    ASSERT_EQ(d.size(), 4u);
    // The pre-start packet is gone; the bad ones dropped alone.
    EXPECT_EQ(str(d[0], 3), "one");
    EXPECT_EQ(str(d[1], 3), "two");
    EXPECT_EQ(str(d[2], 3), "three");
    EXPECT_EQ(str(d[3], 3), "four");
    EXPECT_EQ(num(d[0], 1), num(d[1], 1));
    EXPECT_NE(num(d[0], 1), num(d[3], 1));
    EXPECT_EQ(num(d[0], 2), 0);
    EXPECT_EQ(str(c[1], 2), std::string(32, 'k'));
    EXPECT_EQ(str(c[1], 3), "local");
    EXPECT_EQ(str(c[1], 4), "_");
    // The 40-byte name is cut in its record; the bytes after it are zero.
    const size_t at = bytes.find(std::string(32, 'k'));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bytes[at + 32], '\0');
}

TEST_F(Recorder, EachFileStandsAloneAndStreamNumbersAreProcessWide) {
    auto r = vorq_recording::get_recorder();
    auto other = vorq_recording::get_recorder();
    const std::string first = dir.path() + "/1.vqz", second = dir.path() + "/2.vqz",
                      third = dir.path() + "/3.vqz";
    r.get()->start(open(first), {});
    other.get()->start(open(third), {});
    r.get()->write(packet("a", "_", "speex", "local"));
    other.get()->write(packet("x", "_", "speex", "local"));
    settle(r);
    settle(other);
    // A second start on the same recorder: its file announces its streams
    // again and counts its own times.
    r.get()->start(open(second), {});
    r.get()->write(packet("b", "_", "speex", "local"));
    r.get()->close();
    other.get()->close();
    settle(r);
    settle(other);
    const auto one = read_back(first), two = read_back(second), three = read_back(third);
    ASSERT_EQ(records(two, "C").size(), 1u);
    EXPECT_EQ(num(records(two, "D")[0], 2), 0);
    EXPECT_EQ(num(records(two, "C")[0], 1), num(records(two, "D")[0], 1));
    EXPECT_NE(num(records(one, "D")[0], 1), num(records(three, "D")[0], 1));
}

TEST_F(Recorder, ResumeContinuesTheTimeLine) {
    const std::string path = dir.path() + "/r.vqz";
    auto r = vorq_recording::get_recorder();
    r.get()->start(open(path), {});
    r.get()->write(packet("a", "desk", "chat", "Velmora"));
    settle(r);
    const uint32_t base = r.get()->base_time();
    EXPECT_NE(base, 0u);
    r.get()->close();
    settle(r);
    // A fresh recorder, as after a new negotiation of the module, resumed
    // as if the first part had run five seconds longer.
    auto next = vorq_recording::get_recorder();
    next.get()->resume(open(path, tovu::xfile::mode::append), int64_t(base) - 5000);
    next.get()->write(packet("b", "desk", "chat", "Velmora"));
    next.get()->close();
    settle(next);
    const auto file = read_back(path);
    const auto d = records(file, "D");
    ASSERT_EQ(d.size(), 2u);
    EXPECT_GE(num(d[1], 2), 5000);
    EXPECT_EQ(records(file, "C").size(), 2u);
    EXPECT_EQ(next.get()->base_time(), base - 5000);
}

// A new negotiation makes the module and its recorder before the resume:
// what came in between goes on in the file, in its order.
TEST_F(Recorder, ResumeKeepsWhatWaitedForIt) {
    const std::string path = dir.path() + "/w.vqz";
    auto r = vorq_recording::get_recorder();
    r.get()->start(open(path), {});
    r.get()->write(packet("a", "desk", "chat", "Velmora"));
    r.get()->close();
    settle(r);
    auto next = vorq_recording::get_recorder();
    next.get()->write(packet("b", "client", "chat", "Velmora"));
    settle(next);
    next.get()->resume(open(path, tovu::xfile::mode::append), r.get()->base_time());
    next.get()->write(packet("c", "client", "chat", "Velmora"));
    next.get()->close();
    settle(next);
    const auto d = records(read_back(path), "D");
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(str(d[1], 3), "b");
    EXPECT_EQ(str(d[2], 3), "c");
    EXPECT_LE(num(d[1], 2), num(d[2], 2));
}

// Without a file the oldest packets go once more than 5 MiB wait; each drop
// moves the begin time (0 until the first one).
TEST_F(Recorder, PreBufferKeepsAtMostFiveMegabytes) {
    auto r = vorq_recording::get_recorder();
    netbuf probe = packet("", "_", "video", "local");
    const std::string data(size_t(65000 - probe.size()), 'p');
    ASSERT_EQ(packet(data, "_", "video", "local").size(), 65000);
    for (int i = 0; i < 80; ++i)  // with their time stamps, still within 5 MiB
        r.get()->write(packet(data, "_", "video", "local"));
    EXPECT_EQ(r.get()->begin_time(), 0);
    r.get()->write(packet(data, "_", "video", "local"));
    const int64_t first_drop = r.get()->begin_time();
    EXPECT_GT(first_drop, 0);
    for (int i = 81; i < 97; ++i)  // about 6 MiB in all
        r.get()->write(packet(data, "_", "video", "local"));
    EXPECT_GE(r.get()->begin_time(), first_drop);
    const std::string path = dir.path() + "/p.vqz";
    r.get()->start(open(path), {});
    r.get()->close();
    settle(r);
    EXPECT_EQ(records(read_back(path), "D").size(), 0u);
}

}  // namespace
