// The system-information socket's two readers: the first byte picks the
// dialect (even: a plug-in socket message of a version-11 peer, odd: a
// legacy command as the session core forwards it), the rest is the message.
// Every request is allowed, so the answers run too; a marker behind each
// input waits until the socket has handled it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tovu-rpt/net/fuzz/fuzz_support.h"
#include "tovu-rpt/files.h"
#include "modules/sysinfo/tests/sysinfo_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    conn_fuzz::private_environment();
    static vorqjson::element yes = [] {
        vorqjson::element e;
        *e.make_number() = 1;
        return e;
    }();
    static std::string instance = [] {
        const std::string f = tovu::get_current_dir() + "/sysinfo-fuzz-instance";
        tovu::create_directory_tree(f);
        return f;
    }();
    static sysinfo_test::peer* current = new sysinfo_test::peer(11, instance, &yes);
    static sysinfo_test::peer* legacy = new sysinfo_test::peer(9, instance, &yes);
    if (size == 0)
        return 0;
    netbuf m;
    m.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    sysinfo_test::peer& p = data[0] % 2 ? *legacy : *current;
    const size_t from = p.sent.size();
    if (&p == current) {
        p.receive(m);
        netbuf marker;
        tovu_packet<std::set<std::string>>::push(marker, std::set<std::string>());
        tovu_packet<std::string>::push(marker, std::string("fuzz-marker"));
        tovu_packet<std::string>::push(marker, std::string("info"));
        tovu_packet<std::string>::push(marker, std::string("request"));
        p.receive(marker);
    } else {
        p.receive_legacy(m);
        netbuf marker;
        tovu_packet<std::string>::push(marker, std::string("log_get"));
        p.receive_legacy(marker);
    }
    p.sent.wait_for([&](const std::vector<velmora_test::event_recorder::entry>& all) {
        for (size_t i = from; i < all.size(); ++i) {
            netbuf b;
            b.append(all[i].value);
            std::string first;
            try {
                if (&p == legacy)
                    tovu_packet<std::string>::pop(b, first);  // "remote_info"
                tovu_packet<std::string>::pop(b, first);
            } catch (...) {
                continue;
            }
            if (first == (&p == current ? "info" : "log_file"))
                return true;
        }
        return false;
    }, 10000);
    return 0;
}
