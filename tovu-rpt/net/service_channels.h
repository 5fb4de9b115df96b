// The updater's message protocols on the server's named service channels:
// stateless writers of one request each, and received() decoders that hand
// one answer to a sink.
//
// A message is tovu_packet values with its command word (a string) written
// last, so it is read first. A message too short for its command's values
// throws tovu_packet's parse error and calls nothing; an unknown command word
// is ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tovu-rpt/netbuf.h"

namespace tovu {

using string_map = std::map<std::string, std::string>;

class programsListSink {
public:
    virtual ~programsListSink();
    virtual void list(const std::vector<string_map>& programs) = 0;
    virtual void boot_none() = 0;
    virtual void translations(const netbuf& pack) = 0;
};

// "PROGRAMS_LIST": the boot query and the translation query.
class programsList {
public:
    static const char* proto();
    // The optional pair is written only when both are given; otherwise as 0
    // and an empty text, which are the same bytes.
    static netbuf start_boot(const std::string& address, const string_map& query,
                             int64_t reply_channel, const std::string* text = nullptr,
                             const uint64_t* number = nullptr);
    static netbuf get_translations(const std::string& module, const std::string& program,
                                   const std::string& plugin, const std::string& tver,
                                   const std::string& seq);
    // Adds the web language and country to the query, each when not empty.
    static void start_boot_query(string_map& query, const std::string& web_language,
                                 const std::string& web_country);
    static void received(netbuf& message, programsListSink* sink);
};

class programsSink {
public:
    virtual ~programsSink();
    virtual void error(const std::string& key, const std::string& message) = 0;
    virtual void done(const std::string& key) = 0;
    virtual void start(const std::string& key, const std::string& text, uint64_t size,
                       const std::string& text2, uint64_t number2) = 0;
    virtual void data(const std::string& key, const netbuf& chunk) = 0;
    virtual void cancelled(const std::string& key) = 0;
};

// "PROGRAMS": a program download, answers only; every answer names its
// transfer by a key.
class programs {
public:
    static const char* proto();
    static void received(netbuf& message, programsSink* sink);
};

// "TRANSLATIONS": a translation pack download by request id. The class is
// its own sink interface.
class translations {
public:
    virtual void start(uint64_t id, uint64_t size) = 0;
    virtual void data(uint64_t id, const netbuf& chunk) = 0;
    virtual void done(uint64_t id) = 0;
    virtual void error(uint64_t id, const std::string& message) = 0;
    virtual ~translations();

    static const char* proto();
    static netbuf download(uint64_t id, const std::string& module, const std::string& program,
                           const std::string& plugin, const std::string& tver,
                           const std::string& seq);
    static void received(netbuf& message, translations* sink);
};

// "PLUGINS_LIST": the plug-in packages on offer, one string map each.
class plugins_list {
public:
    virtual ~plugins_list();
    virtual void list(const std::vector<string_map>& packages) = 0;

    static const char* proto();
    // Adds this platform and its operating-system flavour.
    static netbuf list(const std::string& module, const std::string& plugin_interface,
                       const std::string& language, const std::string& country);
    static void received(netbuf& message, plugins_list* sink);
};

// "PLUGINS2": a plug-in package download by request id.
class plugins {
public:
    virtual void complete(uint64_t id) = 0;
    virtual void pkt(uint64_t id, const netbuf& chunk) = 0;
    virtual void error(uint64_t id, const std::string& message) = 0;
    virtual ~plugins();

    static const char* proto();
    static netbuf download(uint64_t id, const std::string& name, uint64_t offset);
    static void received(netbuf& message, plugins* sink);
};

}  // namespace tovu
