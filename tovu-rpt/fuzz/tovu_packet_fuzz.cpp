// Peer bytes through the serializer and the framings: every pop from both
// kinds of source (they must agree on what they accept and what they read),
// the 4-byte framing, and varints. The first byte picks the value type.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/tests/test_support.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

// Takes the first input byte modulo 12 as a selector and runs one check on the bytes after it,
// ending the process with a trap when a property fails. Ten selector values compare popping from a
// netbuf with popping from a string, one pops a netbuf out of a netbuf, and the last runs the
// length framing and the varints. In the pop checks tovu::exception is a normal refusal; another
// exception type would escape and count as a crash.
const velmora_test::netbuf_start g_start;

// Pops one T from a netbuf and from a string holding the same bytes.
template <class T>
void pop_both(const std::string& bytes) {
    // Popping consumes its source, so each side works on its own copy of the bytes.
    netbuf nb = netbuf::from_string(bytes);
    std::string s = bytes;
    T from_nb{}, from_s{};
    bool nb_ok = true, s_ok = true;
    try {
        tovu_packet<T>::pop(nb, from_nb);
    } catch (const tovu::exception&) {
        nb_ok = false;
    }
    try {
        tovu_packet<T>::pop(s, from_s);
    } catch (const tovu::exception&) {
        s_ok = false;
    }
    // Values are compared only when both sides accepted; after a refusal the targets may be half
    // filled.
    if (nb_ok != s_ok || (nb_ok && !(from_nb == from_s)))
        __builtin_trap();
    // Equal remainders mean both pops consumed the same number of bytes.
    if (nb_ok && nb.size() != int(s.size()))
        __builtin_trap();
}

void pop_netbuf(const std::string& bytes) {
    netbuf nb = netbuf::from_string(bytes);
    netbuf value;
    try {
        tovu_packet<netbuf>::pop(nb, value);
    } catch (const tovu::exception&) {
        return;
    }
    if (value.size() + nb.size() > int(bytes.size()))
        __builtin_trap();
}

void framings(const std::string& bytes) {
    netbuf stream = netbuf::from_string(bytes);
    netbuf msg;
    int taken = 0;
    while (tovu::depacketize(&stream, msg)) {
        // taken is the offset just past the current message: a first message of 3 bytes makes it
        // 7, so the comparison covers bytes 0 to 6.
        taken += 4 + msg.size();
        if (tovu::packetize(msg).to_string() != bytes.substr(size_t(taken - 4 - msg.size()), size_t(4 + msg.size())))
            __builtin_trap();
    }
    // The varint pass starts again from the full input, whatever the framing loop consumed.
    netbuf v = netbuf::from_string(bytes);
    unsigned long long value;
    try {
        while (tovu::vint_pop_front(v, value)) {
            netbuf back;
            tovu::vint_push(back, value, true);
            if (back.size() > 10)
                __builtin_trap();
        }
    } catch (const tovu::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 12) {
    case 0: pop_both<int>(bytes); break;
    case 1: pop_both<unsigned int>(bytes); break;
    case 2: pop_both<long long>(bytes); break;
    case 3: pop_both<unsigned long long>(bytes); break;
    case 4: pop_both<unsigned short>(bytes); break;
    case 5: pop_both<bool>(bytes); break;
    case 6: pop_both<std::string>(bytes); break;
    case 7: pop_both<std::vector<std::string>>(bytes); break;
    case 8: pop_both<std::map<std::string, int>>(bytes); break;
    case 9: pop_both<std::set<long long>>(bytes); break;
    case 10: pop_netbuf(bytes); break;
    default: framings(bytes); break;
    }
    return 0;
}
