// The client of the server's JSON web API over the "WEBAPI2" channel: a call
// names a method path and hands an element, and its future resolves with the
// answer's element. Around the calls the client keeps a parameter map that
// travels with the first request on each channel; its "hs" entry is the
// session token, which login, logout and ordinary answers change.
//
// Request frame (a 4-byte big-endian length in front), read from the end:
// the call id, the method path, the byte length of the argument, the
// argument in its binary element form and, when due, the parameter map. An
// answer frame is the result element followed by the call id.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/fut.h"
#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/vorqjson.h"

namespace tovu {
namespace webapi2 {

typedef std::map<std::string, std::string> string_map;

class i_sink : public refc_obj_class {
public:
    virtual void connected() = 0;
    // The transport's connect options.
    virtual void connected(const string_map& options) = 0;
    // Heard at most once; the client is finished then.
    virtual void closed(const exception& reason) = 0;
    // An empty token means there is none.
    virtual void session_token_changed(const std::string& token) = 0;
};

class i_client : public refc_obj_class {
public:
    virtual void stop() = 0;
    // Replaces the whole map, "hs" included; it goes with the next request.
    virtual void set_params(const string_map& params) = 0;
    // Throws "call_int" once the client has closed.
    virtual fut<vorqjson::element> call(const std::string& method, const vorqjson::element& argument) = 0;
    virtual std::string session_token() = 0;
};

// With a sink: one client bound to it, connecting on the first call. Without
// one: a client that makes a fresh connection whenever the last one closed,
// carrying the parameters and the last session token over.
refc_obj<i_client> create(const string_map& options, const refc_obj<i_sink>& sink);

// Whether the answer of method changed the session token; token points into
// result (or is null: no token).
void process_return_data(const vorqjson::element& result, const std::string& method, bool& changed,
                         const std::string*& token);
void process_return_data_hs(string_map& params, const std::string* token);

// Live clients and proxies, for leak checks.
extern int32_t g_client_count;

// The frame codec, apart from the client so that it can be checked alone.
netbuf make_request(const std::string& method, const vorqjson::element& argument, const string_map* params);
// Takes the call id off an answer (throws on a short one) and reads the
// element; false when nothing follows the id.
bool read_answer(netbuf& answer, uint64_t& id, vorqjson::element& result);

}  // namespace webapi2
}  // namespace tovu
