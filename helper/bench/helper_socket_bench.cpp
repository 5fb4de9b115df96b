// An unknown command's round trip on the helper's command socket (connect,
// one framed request, the empty reply) beside the same exchange with a bare
// framed AF_UNIX server run by one thread, in the same run.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>

#include "tovu-rpt/ipc.h"
#include "helper/ipc_communicator.h"
#include "tovu-rpt/bench/bench_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

const velmora_test::netbuf_start g_start;

std::string unknown_command() {
    std::string packet;
    tovu_packet<std::string>::push(packet, std::string("/x/abc.dat"));
    tovu_packet<std::string>::push(packet, std::string("rnr_unknown"));
    return packet;
}

bool move_all(int fd, char* bytes, size_t n, bool out) {
    for (size_t at = 0; at < n;) {
        const ssize_t r = out ? ::send(fd, bytes + at, n - at, MSG_NOSIGNAL) : ::read(fd, bytes + at, n - at);
        if (r <= 0)
            return false;
        at += size_t(r);
    }
    return true;
}

void BM_helper(benchmark::State& state) {
    velmora_test::temp_dir dir;
    velmora_test::scoped_env root("VELMORA_SYSROOT", dir.path().c_str());
    const std::string id = "bench" + std::to_string(getpid());
    ipc_communicator server(id);
    const std::string command = unknown_command();
    for (auto _ : state) {
        std::string reply;
        if (!tovu::ipc::sendCommand("velmora_helper_" + id, command, &reply) || !reply.empty())
            state.SkipWithError("no empty reply");
    }
}

void BM_reference(benchmark::State& state) {
    velmora_test::temp_dir dir;
    const std::string path = dir / "bare.ipc";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 20) != 0) {
        state.SkipWithError("no server");
        return;
    }
    std::thread serve([&] {
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            uint32_t length = 0;
            std::string body;
            if (move_all(fd, reinterpret_cast<char*>(&length), 4, false) && length <= (1u << 20)) {
                body.resize(length);
                if (move_all(fd, &body[0], length, false)) {
                    uint32_t none = 0;
                    move_all(fd, reinterpret_cast<char*>(&none), 4, true);
                }
            }
            ::close(fd);
        }
    });
    const std::string command = unknown_command();
    for (auto _ : state) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        uint32_t length = uint32_t(command.size());
        std::string frame(reinterpret_cast<const char*>(&length), 4);
        frame += command;
        uint32_t reply = 1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            !move_all(fd, &frame[0], frame.size(), true) || !move_all(fd, reinterpret_cast<char*>(&reply), 4, false) ||
            reply != 0)
            state.SkipWithError("bare exchange failed");
        ::close(fd);
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    serve.join();
}

BENCHMARK(BM_helper)->Name("helper/unknown_command")->UseRealTime();
BENCHMARK(BM_reference)->Name("reference/unknown_command")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    velmora_bench::twin_reporter reporter("helper", true);
    return velmora_bench::run_benchmarks(argc, argv, &reporter);
}
