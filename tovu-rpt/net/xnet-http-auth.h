// HTTP authentication: the challenge parser and the Basic, Digest and NTLM
// answers written into a request head.
//
// Digest follows RFC 2617 with MD5 and MD5-sess and the qop values "auth"
// and "auth-int"; NTLM is the NTLMv1 / NTLM2-session exchange of
// [MS-NLMP]. Stateless free functions; they throw on bad input and never log.
#pragma once

#include <map>
#include <string>

#include "tovu-rpt/net/xstd-http.h"

namespace xnet {

// Parameter name (lower case) -> value (verbatim).
typedef std::map<std::string, std::string> http_auth_params;
// Scheme (lower case: "basic", "digest", "ntlm", ...) -> parameters.
typedef std::map<std::string, http_auth_params> http_auth_challenges;

std::string get_field_authenticate(bool proxy);   // "Proxy-Authenticate" / "WWW-Authenticate"
std::string get_field_authorization(bool proxy);  // "Proxy-Authorization" / "Authorization"

// Every challenge of the response; throws "/xnet/http_auth/parse:Parse error".
http_auth_challenges get_http_auth(const xstd::http& response, bool proxy);

void set_basic_auth(xstd::http& request, bool proxy, const std::string& user,
                    const std::string& password);

bool can_digest_auth(const http_auth_params& digest, bool allow_auth_int);
// body is hashed for "auth-int" only.
void set_digest_auth(xstd::http& request, bool proxy, const http_auth_params& digest,
                     const std::string& user, const std::string& password, bool allow_auth_int,
                     const std::string& body);
// The three hashes of RFC 2617, each 32 lower-case hex digits.
std::string digest_ha1(const std::string& user, const std::string& realm, const std::string& password,
                       bool md5_sess, const std::string& nonce, const std::string& cnonce);
std::string digest_ha2(const std::string& method, const std::string& uri, bool auth_int,
                       const std::string& body_hash);
std::string digest_response(const std::string& ha1, const std::string& ha2, const std::string& nonce,
                            const std::string& qop, const std::string& nc, const std::string& cnonce);
// The answer item list of set_digest_auth for a given cnonce (tests and the
// reference comparison need a fixed one).
std::string make_digest_answer(const std::string& method, const std::string& uri,
                               const http_auth_params& digest, const std::string& user,
                               const std::string& password, bool allow_auth_int,
                               const std::string& body, const std::string& cnonce);

// "NTLM " + base64 of the type 1 message.
void set_ntlm_ff_auth1(xstd::http& request, bool proxy);
// Reads the type 2 message of response and sets "NTLM " + base64 of the
// type 3 message; throws "/xnet/set_ntlm_ff_auth3:No message type 2 response
// found" when there is no type 2 token.
void set_ntlm_ff_auth3(xstd::http& request, bool proxy, const xstd::http& response,
                       const std::string& domain, const std::string& user, const std::string& password);

}  // namespace xnet
