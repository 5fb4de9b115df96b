// The messages of the "CRASHDUMPS" server channel, over which a run uploads
// crash files: the client offers files, the server answers per file with
// an id (0: refused), the client sends each accepted file under its id and
// hears "crashdump_received" or "crashdump_error" for it. Every message is
// a tovu_packet encoding ending with its command.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tovu-rpt/netbuf.h"

namespace tovu {

class crashdumpChannelSink {
public:
    virtual ~crashdumpChannelSink();
    virtual void crashdump_received(const uint64_t& id) = 0;
    virtual void crashdump_error(const uint64_t& id) = 0;
    // One answer per offered file, as the server sent them.
    virtual void accept_crashdumps(const uint64_t& age, const std::vector<uint64_t>& answers) = 0;
};

class crashdumpChannel {
public:
    static const char* proto();
    // extra is written only when not empty.
    static netbuf accept_crashdumps(const std::vector<std::map<std::string, std::string>>& files,
                                    const netbuf& extra);
    static netbuf send_crashdump(const uint64_t& id, const netbuf& contents);
    // Decodes one server message (consumed) and tells the sink; unknown
    // commands are ignored, malformed messages throw.
    static void received(netbuf& message, crashdumpChannelSink* sink);
};

}  // namespace tovu
