/*
 * Collects sightings of translatable texts and writes them as one XML document. A raw text first
 * becomes a shared, read-only prepared record with its own messages; recording then appends a
 * sighting that points to it and compares nothing. merge sorts the new tail of m_seen in with the
 * merged front part, drops repeats and clashes and slips the late messages into place. cleanup,
 * dump_records and finish start from merge, because they need m_seen in key order.
 */
#include "tovu-rpt/translation_recorder.h"

#include <algorithm>
#include <utility>

#include "tovu-rpt/text.h"
#include "tovu-rpt/translate.h"
#include "tovu-rpt/tsource.h"

namespace tovu {

// Null means no check. The hook is static, so one setting holds for all recorders.
bool (*translation_recorder::verify_xml)(const std::string& document) = nullptr;

translation_recorder::translation_recorder(bool images_expected) : images_expected(images_expected) {}

void translation_recorder::record(const std::string& raw, const imagepos* pos, const char* ctx_default,
                                  const char* comment_default, const char* output_default,
                                  const std::map<std::string, std::string>* translations) {
    // A fresh object per call, so two sightings recorded this way share no pointer and merge has
    // to match them by key and fields.
    auto p = std::make_shared<prepared>();
    prepare(*p, raw, ctx_default, comment_default, output_default);
    record(std::move(p), pos, translations);
}

// Works on out alone and touches no recorder, so the result can serve many sightings. Each early
// return leaves keep false, which makes record pass on the messages and drop the text.
void translation_recorder::prepare(prepared& out, const std::string& raw, const char* ctx_default,
                                   const char* comment_default, const char* output_default) {
    out = prepared();
    tr_cstring cstring;
    std::map<std::string, std::string> fields;
    extract_cstring_from_raw(raw, cstring, fields, ctx_default, comment_default, output_default);
    source& s = out.record;
    s.cstring = cstring.text;
    // The cString may be bare text or several elements side by side, while an XML document needs a
    // single root, hence the wrapper element.
    if (verify_xml &&
        !verify_xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?><verifyXml>" + s.cstring + "</verifyXml>")) {
        out.messages.push_back("error: invalid XML [" + s.cstring + "]");
        return;
    }
    s.alias = cstring_alias(fields);
    s.context = cstring_context(fields);
    s.output = cstring_output(fields);
    s.importance = cstring_importance(fields);
    s.comment = cstring_comment(fields);
    if (s.cstring.empty()) {
        out.messages.push_back("error: empty cString in context [" + s.context + "]");
        return;
    }
    // Rendered in place: the raw text goes in and the rendering replaces it. A text that does not
    // render is recorded with its raw form and is not dropped for that.
    s.null_translation = raw;
    if (!null_translation(s.null_translation, output_default, false))
        s.null_translation = raw;
    tr_for_translator for_translator;
    tr_simplified simplified;
    if (!cstring_to_for_translator(for_translator, cstring) || !cstring_to_simplified(simplified, cstring)) {
        out.messages.push_back("error: cannot convert [" + s.cstring + "] to translation source");
        return;
    }
    s.for_translator = for_translator.text;
    s.simplified = simplified.text;
    // Searched in the translator form, where the content of a _T argument is already left out: a
    // %1 inside one passes, a bare %1 warns. The break keeps it to one warning, and the record is
    // still kept.
    for (const char* marker : {"%1", "{{", "{!"}) {
        if (s.for_translator.find(marker) != std::string::npos) {
            out.messages.push_back("warning: translator will see raw (unchecked) arguments [" + s.for_translator +
                                   "]");
            break;
        }
    }
    if (s.context.empty())
        out.messages.push_back("warning: empty context for [" + s.cstring + "]");
    out.keep = true;
    // Context main and cString Open give the key "main /// Open". The added line shows the
    // translator form in place of the cString.
    out.key = s.context + " /// " + s.cstring;
    out.added = "info: added translation source for [" + s.context + " /// " + s.for_translator + "]";
}

namespace {

// What dump_record writes without image and translations, compared without
// writing it.
bool same_text(const translation_recorder::source& a, const translation_recorder::source& b) {
    // These must stay the fields write_source puts out before the image; one left out would let
    // differing texts merge without a clash error.
    return a.context == b.context && a.cstring == b.cstring && a.alias == b.alias &&
           a.null_translation == b.null_translation && a.for_translator == b.for_translator &&
           a.simplified == b.simplified && a.output == b.output && a.importance == b.importance &&
           a.comment == b.comment;
}

// Whether a translation is written: not English, not the source itself.
bool written(const std::pair<const std::string, std::string>& t, const std::string& cstring) {
    return t.first != "en" && t.second != cstring;
}

// The translations two sightings of cstring write are the same, compared in
// place.
bool same_translations(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b,
                       const std::string& cstring) {
    // Both maps are sorted by language, so one walk in step is enough. With de and en in a and de
    // alone in b, the de entries match, en is skipped and both ends are reached together: the
    // same.
    auto i = a.begin(), j = b.begin();
    for (;;) {
        while (i != a.end() && !written(*i, cstring)) ++i;
        while (j != b.end() && !written(*j, cstring)) ++j;
        if (i == a.end() || j == b.end())
            return i == a.end() && j == b.end();
        if (*i != *j)
            return false;
        ++i;
        ++j;
    }
}

const std::string& key_of(const std::shared_ptr<const translation_recorder::prepared>& p) { return p->key; }

}  // namespace

// Index 0 is the empty name that m_files starts with and stands for no file. Indexes stay valid
// because names are appended and not removed; after one picture, a second gets index 2.
uint32_t translation_recorder::file_index(const std::string& file) {
    // Nearly every sighting names the file the one before named.
    if (m_files[m_last_file] == file)
        return m_last_file;
    auto found = std::find(m_files.begin(), m_files.end(), file);
    if (found == m_files.end())
        found = m_files.insert(found, file);
    m_last_file = uint32_t(found - m_files.begin());
    return m_last_file;
}

// The rest of the full dump: the image as written (numbers only with a
// file) and the translations that are written.
bool translation_recorder::same_sighting(const sighting& a, const sighting& b) const {
    // With index 0 the rectangle is ignored, since its numbers are written empty. The texts are
    // not compared: merge has found them the same before it calls this, so the cString of a serves
    // for both maps.
    if (a.file != b.file || (a.file != 0 && (a.x != b.x || a.y != b.y || a.w != b.w || a.h != b.h)))
        return false;
    return same_translations(a.translations, b.translations, a.text->record.cstring);
}

void translation_recorder::record(std::shared_ptr<const prepared> p, const imagepos* pos,
                                  const std::map<std::string, std::string>* translations) {
    // Added for each sighting, even one that is dropped here or merged away later. p must not be
    // null and has to be read before it is moved into the sighting below.
    messages.insert(messages.end(), p->messages.begin(), p->messages.end());
    if (!p->keep)
        return;
    m_seen.emplace_back();
    sighting& s = m_seen.back();
    s.text = std::move(p);
    if (pos) {
        s.file = pos->file.empty() ? 0 : file_index(pos->file);
        s.x = pos->x;
        s.y = pos->y;
        s.w = pos->w;
        s.h = pos->h;
    }
    if (translations)
        s.translations = *translations;
    // Taken after the text's own messages went in: with three lines before and one from this text
    // the slot is 4, so the merge message follows that line.
    s.message_slot = messages.size();
}

// Sorts indexes, picks what to keep from each run of one key, splices in the messages and then
// moves the kept sightings to a new vector. That move must come last, as the runs and message
// slots are read from m_seen.
void translation_recorder::merge() {
    if (m_merged == m_seen.size())
        return;
    // Key order, and within a key the order seen: the merged ones come
    // first, as they were seen before.
    std::vector<uint32_t> order(m_seen.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
    // Stability keeps equal keys in index order. Sightings that share a prepared text have the
    // same key, so the pointer test saves a string comparison.
    std::stable_sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
        const auto& pa = m_seen[a].text;
        const auto& pb = m_seen[b].text;
        return pa != pb && key_of(pa) < key_of(pb);
    });
    std::vector<std::pair<uint32_t, std::string>> placed;  // merge messages by sighting
    std::vector<uint32_t> kept;
    kept.reserve(order.size());
    for (size_t from = 0; from < order.size();) {
        const sighting& first = m_seen[order[from]];
        size_t to = from + 1;
        while (to < order.size() && (m_seen[order[to]].text == first.text ||
                                     key_of(m_seen[order[to]].text) == key_of(first.text)))
            ++to;
        const size_t group = kept.size();
        for (size_t k = from; k < to; ++k) {
            const uint32_t i = order[k];
            const sighting& s = m_seen[i];
            // Compared and announced by an earlier merge, so it stays as it is.
            if (i < m_merged) {
                kept.push_back(i);
                continue;
            }
            // Nothing is kept for this key yet, so this is its first sighting and gives the added
            // line.
            if (kept.size() == group) {
                placed.emplace_back(i, s.text->added);
                kept.push_back(i);
                continue;
            }
            // Context and cString agree but another field differs, for example the comment. The
            // first text seen wins, and the later sighting is dropped with both versions in the
            // error.
            if (s.text != first.text && !same_text(first.text->record, s.text->record)) {
                std::string was, fresh;
                dump_record(was, first.text->record, false, false);
                dump_record(fresh, s.text->record, false, false);
                placed.emplace_back(i, "error: translation clash [" + was + "] != [" + fresh + "]");
                continue;
            }
            // Compared with all kept sightings of the key, as repeats need not be neighbours:
            // places A, B, A keep A and B.
            const bool again = std::any_of(kept.begin() + std::ptrdiff_t(group), kept.end(),
                                           [&](uint32_t j) { return same_sighting(m_seen[j], s); });
            if (!again)
                kept.push_back(i);
        }
        from = to;
    }
    // Each merge message after the messages its sighting's text gave.
    std::sort(placed.begin(), placed.end(),
              [](const std::pair<uint32_t, std::string>& a, const std::pair<uint32_t, std::string>& b) {
                  // placed was filled in key order, but the splice below needs the order seen, in
                  // which the slots do not decrease.
                  return a.first < b.first;
              });
    if (!placed.empty()) {
        std::vector<std::string> all;
        all.reserve(messages.size() + placed.size());
        size_t next = 0;
        for (auto& p : placed) {
            // Slots count in the old vector, so they need no shifting. Messages m0 and m1 with
            // slots 1 and 2 come out as m0, a merge message, m1, a merge message.
            const size_t slot = m_seen[p.first].message_slot;
            for (; next < slot; ++next) all.push_back(std::move(messages[next]));
            all.push_back(std::move(p.second));
        }
        for (; next < messages.size(); ++next) all.push_back(std::move(messages[next]));
        messages = std::move(all);
    }
    std::vector<sighting> merged;
    merged.reserve(kept.size());
    for (uint32_t i : kept) merged.push_back(std::move(m_seen[i]));
    m_seen = std::move(merged);
    m_merged = m_seen.size();
}

// Messages do not count: a recorder whose texts were all dropped is empty even when it holds
// errors.
bool translation_recorder::empty() const { return m_seen.empty() && resources.empty(); }

void translation_recorder::cleanup() {
    merge();
    std::vector<sighting> left;
    left.reserve(m_seen.size());
    for (size_t from = 0; from < m_seen.size();) {
        size_t to = from + 1;
        while (to < m_seen.size() && m_seen[to].text->key == m_seen[from].text->key) ++to;
        // One sighting with a picture is enough to drop the key's sightings without one, along
        // with their translations: files 0, 2, 2 leave the two with file 2. Without a picture all
        // stay.
        bool any_image = false;
        for (size_t i = from; i < to; ++i) any_image = any_image || m_seen[i].file != 0;
        if (!any_image && images_expected)
            messages.push_back("warning: no image for [" + m_seen[from].text->key + "]");
        for (size_t i = from; i < to; ++i)
            if (!any_image || m_seen[i].file != 0)
                left.push_back(std::move(m_seen[i]));
        from = to;
    }
    m_seen = std::move(left);
    // What is left is still in key order and counts as merged. An old, larger count would make
    // merge take newly appended sightings for merged ones.
    m_merged = m_seen.size();
}

translation_recorder::source translation_recorder::to_source(const sighting& s) const {
    source out = s.text->record;
    // The prepared record carries no image or translations. The translations are copied whole,
    // including entries the XML leaves out.
    out.image = {m_files[s.file], s.x, s.y, s.w, s.h};
    out.translations = s.translations;
    return out;
}

void translation_recorder::dump_records(netbuf& out) {
    merge();
    xml_write_buffer w(&out);
    w.xml_sax_element_begin("translationSources");
    w.xml_sax_element_attribute("moduleName", module_name);
    w.xml_sax_element_attribute("programName", program_name);
    w.xml_sax_element_attribute("pluginName", plugin_name);
    w.xml_sax_element_attribute("version", version);
    w.xml_sax_element_attribute("platform", platform);
    w.xml_sax_element_attribute("translationVersion", translation_version);
    w.xml_sax_element_attribute("temporary", temporary ? "1" : "");
    w.xml_sax_element_children();
    w.xml_sax_element_begin("contexts");
    w.xml_sax_element_children();
    for (const auto& c : contexts) {
        w.xml_sax_element_begin("context");
        w.xml_sax_element_attribute("name", c.first);
        w.xml_sax_element_children();
        dump_key(w, "importance", c.second.importance);
        w.xml_sax_element_end("context");
    }
    w.xml_sax_element_end("contexts");
    std::string one;
    for (const sighting& s : m_seen) {
        one.clear();
        write_sighting(one, s);
        out.append(one.data(), one.size());
    }
    // Resources follow in the order of their map keys; the key itself is not written.
    for (const auto& entry : resources) {
        one.clear();
        dump_record(one, entry.second);
        out.append(one.data(), one.size());
    }
    w.xml_sax_element_end("translationSources");
}

namespace {

// The image of a record as written; file null: none written.
struct image_ref {
    // Must point to a string that outlives the call, as write_source reads through it. A null
    // image pointer is what leaves the element out.
    const std::string* file;
    int32_t x, y, w, h;
};

// A record's text, then its image and translations when given.
void write_source(std::string& out, const translation_recorder::source& s, const image_ref* image,
                  const std::map<std::string, std::string>* translations) {
    xml_write_string w(&out);
    out.push_back('\n');
    w.xml_sax_element_begin("translationSource");
    w.xml_sax_element_children();
    dump_key(w, "context", s.context);
    dump_key(w, "cString", s.cstring);
    dump_key(w, "alias", s.alias);
    dump_key(w, "nullTranslation", s.null_translation);
    dump_key(w, "forTranslator", s.for_translator);
    dump_key(w, "simplified", s.simplified);
    dump_key(w, "output", s.output);
    dump_key(w, "importance", s.importance);
    dump_key(w, "comment", s.comment);
    if (image) {
        const bool known = !image->file->empty();
        w.xml_sax_element_begin("image");
        w.xml_sax_element_attribute("file", *image->file);
        w.xml_sax_element_attribute("x", known ? itoa(image->x) : "");
        w.xml_sax_element_attribute("y", known ? itoa(image->y) : "");
        w.xml_sax_element_attribute("w", known ? itoa(image->w) : "");
        w.xml_sax_element_attribute("h", known ? itoa(image->h) : "");
        w.xml_sax_element_end_empty();
    }
    if (translations) {
        for (const auto& t : *translations) {
            if (!written(t, s.cstring))
                continue;
            w.xml_sax_element_begin("fromTranslator");
            w.xml_sax_element_attribute("languageCode", t.first);
            w.xml_sax_element_children();
            w.xml_sax_text(t.second);
            w.xml_sax_element_end("fromTranslator");
        }
    }
    w.xml_sax_element_end("translationSource");
    out.push_back('\n');
}

}  // namespace

void translation_recorder::dump_record(std::string& out, const source& s, bool with_image, bool with_translations) {
    const image_ref image{&s.image.file, s.image.x, s.image.y, s.image.w, s.image.h};
    write_source(out, s, with_image ? &image : nullptr, with_translations ? &s.translations : nullptr);
}

void translation_recorder::write_sighting(std::string& out, const sighting& s) const {
    const image_ref image{&m_files[s.file], s.x, s.y, s.w, s.h};
    write_source(out, s.text->record, &image, &s.translations);
}

void translation_recorder::dump_record(std::string& out, const resource& r) {
    xml_write_string w(&out);
    w.xml_sax_element_begin("translationResource");
    w.xml_sax_element_children();
    dump_key(w, "context", r.context);
    dump_key(w, "name", r.name);
    dump_key(w, "fileName", r.file_name);
    w.xml_sax_element_end("translationResource");
}

void translation_recorder::finish(netbuf& out, std::vector<std::string>* messages_out,
                                  std::vector<source>* sources_out) {
    // First, so that its warnings reach messages_out and the document holds what it kept. The
    // merge inside dump_records then returns at once. The sightings stay in the recorder
    // afterwards.
    cleanup();
    dump_records(out);
    if (messages_out)
        *messages_out = messages;
    if (sources_out) {
        sources_out->reserve(sources_out->size() + m_seen.size());
        for (const sighting& s : m_seen) sources_out->push_back(to_source(s));
    }
}

}  // namespace tovu
