#include "tovu-rpt/net/crashdump_channel.h"

#include "tovu-rpt/tovu_packet.h"

namespace tovu {

crashdumpChannelSink::~crashdumpChannelSink() = default;

const char* crashdumpChannel::proto() { return "CRASHDUMPS"; }

netbuf crashdumpChannel::accept_crashdumps(const std::vector<std::map<std::string, std::string>>& files,
                                           const netbuf& extra) {
    netbuf out;
    if (extra.size() > 0) tovu_packet<netbuf>::push(out, extra);
    tovu_packet<std::vector<std::map<std::string, std::string>>>::push(out, files);
    tovu_packet<std::string>::push(out, std::string("accept_crashdumps"));
    return out;
}

netbuf crashdumpChannel::send_crashdump(const uint64_t& id, const netbuf& contents) {
    netbuf out;
    tovu_packet<netbuf>::push(out, contents);
    tovu_packet<unsigned long long>::push(out, id);
    tovu_packet<std::string>::push(out, std::string("send_crashdump"));
    return out;
}

void crashdumpChannel::received(netbuf& message, crashdumpChannelSink* sink) {
    std::string command;
    tovu_packet<std::string>::pop(message, command);
    unsigned long long value = 0;
    tovu_packet<unsigned long long>::pop(message, value);
    const uint64_t v = value;
    if (command == "crashdump_received") {
        sink->crashdump_received(v);
    } else if (command == "crashdump_error") {
        sink->crashdump_error(v);
    } else if (command == "accept_crashdumps") {
        std::vector<unsigned long long> raw;
        tovu_packet<std::vector<unsigned long long>>::pop(message, raw);
        sink->accept_crashdumps(v, std::vector<uint64_t>(raw.begin(), raw.end()));
    }
}

}  // namespace tovu
