// The bytes of a ".file.sync.dat" as a folder may hold them: read into the
// map of names to records, every record read as the sync decisions read it.
#include <cstddef>
#include <cstdint>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tovu_packet.h"
#include "plugins/transfer/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    netbuf b;
    b.append(data, int(size));
    try {
        for (auto& e : ft::parse_sync_file(b)) {
            netbuf meta = e.second;
            tovu::packet_pop<unsigned long long>(meta);
            tovu::packet_pop<long long>(meta);
            tovu::packet_pop<long long>(meta);
            tovu::packet_pop<long long>(meta);
        }
    } catch (const tovu::exception&) {
        // Refused as the reader refuses it.
    }
    return 0;
}
