// The translators' record of every source text the program showed: its
// fields, its translator and simplified forms, its rendering and where on a
// snapshot picture it was seen. Repeated sightings of one text are merged,
// problems become "info: ", "warning: " and "error: " lines, and the whole
// record is written as one "translationSources" XML document.
//
// No lock: the owner uses a recorder from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/xml.h"

namespace tovu {

// The header of a document; also the recorder's first members.
struct translation_recorder_header {
    std::string module_name;
    std::string program_name;
    std::string plugin_name;
    std::string version;
    std::string platform;
    std::string translation_version;
    bool temporary = false;
};

class translation_recorder : public translation_recorder_header {
public:
    typedef translation_recorder_header header;
    struct ctx_data {
        std::string importance;
    };
    // A rectangle on the picture named by file; file is empty when unknown.
    struct imagepos {
        std::string file;
        int32_t x = 0;
        int32_t y = 0;
        int32_t w = 0;
        int32_t h = 0;
    };
    struct source {
        std::string context;
        std::string cstring;
        std::string alias;
        std::string null_translation;
        std::string for_translator;
        std::string simplified;
        std::string output;
        std::string comment;
        std::string importance;
        imagepos image;
        std::map<std::string, std::string> translations;  // language -> text
    };
    struct resource {
        std::string context;
        std::string name;
        std::string file_name;
    };

    // What record makes of one raw text before it looks at the records:
    // the new record without image and translations and the messages the
    // text itself gives; keep is false when it is dropped. The same text
    // with the same defaults always prepares the same way.
    struct prepared {
        source record;
        std::vector<std::string> messages;
        bool keep = false;
        std::string key;    // "context /// cString": sightings merge by it
        std::string added;  // the line a first sighting adds
    };

    explicit translation_recorder(bool images_expected);

    // The header members and contexts are written directly by the owner.
    std::map<std::string, ctx_data> contexts;
    bool images_expected;
    std::map<std::string, resource> resources;
    // Complete after finish: a sighting's merge message ("info: added ...",
    // a clash) is placed when the sightings are merged.
    std::vector<std::string> messages;

    // Set by an embedding program that wants each cString checked as XML.
    static bool (*verify_xml)(const std::string& document);

    // Records one sighting of raw; pos, the defaults and translations may be
    // null. A bad text only adds a message.
    void record(const std::string& raw, const imagepos* pos, const char* ctx_default, const char* comment_default,
                const char* output_default, const std::map<std::string, std::string>* translations);
    // The two halves of record, for a caller that sees one text often.
    static void prepare(prepared& out, const std::string& raw, const char* ctx_default, const char* comment_default,
                        const char* output_default);
    void record(std::shared_ptr<const prepared> p, const imagepos* pos,
                const std::map<std::string, std::string>* translations);
    bool empty() const;
    // Merges the sightings and keeps, per key, only those with an image
    // when there is one.
    void cleanup();
    // Merges the sightings first.
    void dump_records(netbuf& out);
    static void dump_record(std::string& out, const source& s, bool with_image, bool with_translations);
    static void dump_record(std::string& out, const resource& r);
    // cleanup and the document into out; messages replaced, sources appended.
    void finish(netbuf& out, std::vector<std::string>* messages_out, std::vector<source>* sources_out);

private:
    // One sighting as recorded: the prepared text shared, not copied, and
    // the file as an index into m_files (0: none).
    struct sighting {
        std::shared_ptr<const prepared> text;
        uint32_t file = 0;
        int32_t x = 0, y = 0, w = 0, h = 0;
        std::map<std::string, std::string> translations;
        size_t message_slot = 0;  // where in messages its merge message goes
    };
    // A snapshot records thousands of sightings: they are appended here and
    // sorted by key and merged once, in merge(). The first m_merged are
    // merged, in document order.
    std::vector<sighting> m_seen;
    size_t m_merged = 0;
    std::vector<std::string> m_files{std::string()};
    uint32_t m_last_file = 0;

    void merge();
    uint32_t file_index(const std::string& file);
    bool same_sighting(const sighting& a, const sighting& b) const;
    void write_sighting(std::string& out, const sighting& s) const;
    source to_source(const sighting& s) const;
};

// key's element around value, then a line feed; Writer is xml_write_buffer
// or xml_write_string.
template <class Writer>
void dump_key(Writer& w, const std::string& key, const std::string& value) {
    w.xml_sax_element_begin(key);
    w.xml_sax_element_children();
    w.xml_sax_text(value);
    w.xml_sax_element_end(key);
    w.xml_sax_text("\n");
}

}  // namespace tovu
