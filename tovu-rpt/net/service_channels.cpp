#include "tovu-rpt/net/service_channels.h"

#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/tovu_packet.h"

namespace tovu {

namespace {

// The five strings of a translation query, in writing order.
void push_translation_query(netbuf& dst, const std::string& module, const std::string& program,
                            const std::string& plugin, const std::string& tver,
                            const std::string& seq) {
    for (const std::string* s : {&seq, &tver, &plugin, &program, &module})
        packet_push(dst, *s);
}

}  // namespace

programsListSink::~programsListSink() = default;
programsSink::~programsSink() = default;
translations::~translations() = default;
plugins_list::~plugins_list() = default;
plugins::~plugins() = default;

// --- PROGRAMS_LIST ---------------------------------------------------------

const char* programsList::proto() {
    return "PROGRAMS_LIST";
}

netbuf programsList::start_boot(const std::string& address, const string_map& query,
                                int64_t reply_channel, const std::string* text,
                                const uint64_t* number) {
    const bool pair = text && number;
    netbuf m;
    packet_push(m, address);
    packet_push<unsigned long long>(m, pair ? *number : 0);
    packet_push(m, pair ? *text : std::string());
    packet_push<long long>(m, reply_channel);
    packet_push(m, query);
    packet_push(m, std::string("start-boot"));
    return m;
}

netbuf programsList::get_translations(const std::string& module, const std::string& program,
                                      const std::string& plugin, const std::string& tver,
                                      const std::string& seq) {
    netbuf m;
    push_translation_query(m, module, program, plugin, tver, seq);
    packet_push(m, std::string("get-translations"));
    return m;
}

void programsList::start_boot_query(string_map& query, const std::string& web_language,
                                    const std::string& web_country) {
    if (!web_language.empty())
        query["__Vorq Launchpad__web_language"] = web_language;
    if (!web_country.empty())
        query["__Vorq Launchpad__web_country"] = web_country;
}

void programsList::received(netbuf& message, programsListSink* sink) {
    const std::string command = packet_pop<std::string>(message);
    if (command == "list") {
        sink->list(packet_pop<std::vector<string_map>>(message));
    } else if (command == "boot-none") {
        sink->boot_none();
    } else if (command == "translations") {
        sink->translations(packet_pop<netbuf>(message));
    }
}

// --- PROGRAMS --------------------------------------------------------------

const char* programs::proto() {
    return "PROGRAMS";
}

void programs::received(netbuf& message, programsSink* sink) {
    const std::string command = packet_pop<std::string>(message);
    const std::string key = packet_pop<std::string>(message);
    if (command == "start") {
        const std::string text = packet_pop<std::string>(message);
        const uint64_t size = packet_pop<unsigned long long>(message);
        std::string text2;
        uint64_t number2 = 0;
        // Older servers end the message after the size.
        try {
            std::string t = packet_pop<std::string>(message);
            number2 = packet_pop<unsigned long long>(message);
            text2 = std::move(t);
        } catch (const exception&) {
            number2 = 0;
        }
        sink->start(key, text, size, text2, number2);
    } else if (command == "data") {
        sink->data(key, packet_pop<netbuf>(message));
    } else if (command == "done") {
        sink->done(key);
    } else if (command == "error") {
        sink->error(key, packet_pop<std::string>(message));
    } else if (command == "cancelled") {
        sink->cancelled(key);
    }
}

// --- TRANSLATIONS ----------------------------------------------------------

const char* translations::proto() {
    return "TRANSLATIONS";
}

netbuf translations::download(uint64_t id, const std::string& module, const std::string& program,
                              const std::string& plugin, const std::string& tver,
                              const std::string& seq) {
    netbuf m;
    push_translation_query(m, module, program, plugin, tver, seq);
    packet_push<unsigned long long>(m, id);
    packet_push(m, std::string("download"));
    return m;
}

void translations::received(netbuf& message, translations* sink) {
    const std::string command = packet_pop<std::string>(message);
    if (command == "data") {
        const uint64_t id = packet_pop<unsigned long long>(message);
        sink->data(id, packet_pop<netbuf>(message));
    } else if (command == "start") {
        const uint64_t id = packet_pop<unsigned long long>(message);
        sink->start(id, packet_pop<unsigned long long>(message));
    } else if (command == "done") {
        sink->done(packet_pop<unsigned long long>(message));
    } else if (command == "error") {
        const uint64_t id = packet_pop<unsigned long long>(message);
        sink->error(id, packet_pop<std::string>(message));
    }
}

// --- PLUGINS_LIST ----------------------------------------------------------

const char* plugins_list::proto() {
    return "PLUGINS_LIST";
}

netbuf plugins_list::list(const std::string& module, const std::string& plugin_interface,
                          const std::string& language, const std::string& country) {
    netbuf m;
    packet_push(m, country);
    packet_push(m, language);
    packet_push(m, os_flavor());
    packet_push(m, plugin_interface);
    packet_push(m, platform());
    packet_push(m, module);
    packet_push(m, std::string("list"));
    return m;
}

void plugins_list::received(netbuf& message, plugins_list* sink) {
    if (packet_pop<std::string>(message) == "list")
        sink->list(packet_pop<std::vector<string_map>>(message));
}

// --- PLUGINS2 --------------------------------------------------------------

const char* plugins::proto() {
    return "PLUGINS2";
}

netbuf plugins::download(uint64_t id, const std::string& name, uint64_t offset) {
    netbuf m;
    packet_push<unsigned long long>(m, offset);
    packet_push(m, name);
    packet_push<unsigned long long>(m, id);
    packet_push(m, std::string("download"));
    return m;
}

void plugins::received(netbuf& message, plugins* sink) {
    const std::string command = packet_pop<std::string>(message);
    if (command == "pkt") {
        const uint64_t id = packet_pop<unsigned long long>(message);
        sink->pkt(id, packet_pop<netbuf>(message));
    } else if (command == "complete") {
        sink->complete(packet_pop<unsigned long long>(message));
    } else if (command == "error") {
        const uint64_t id = packet_pop<unsigned long long>(message);
        sink->error(id, packet_pop<std::string>(message));
    }
}

}  // namespace tovu
