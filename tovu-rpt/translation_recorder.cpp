#include "translation_recorder.h"


#include "text.h"
#include "translate.h"
#include "tsource.h"

namespace tovu {

bool (*translation_recorder::verify_xml)(const std::string& document) = nullptr;

translation_recorder::translation_recorder(bool images_expected) : images_expected(images_expected) {}

void translation_recorder::record(const std::string& raw, const imagepos* pos, const char* ctx_default,
                                  const char* comment_default, const char* output_default,
                                  const std::map<std::string, std::string>* translations) {
    prepared p;
    prepare(p, raw, ctx_default, comment_default, output_default);
    record(p, pos, translations);
}

void translation_recorder::prepare(prepared& out, const std::string& raw, const char* ctx_default,
                                   const char* comment_default, const char* output_default) {
    out = prepared();
    tr_cstring cstring;
    std::map<std::string, std::string> fields;
    extract_cstring_from_raw(raw, cstring, fields, ctx_default, comment_default, output_default);
    source& s = out.record;
    s.cstring = cstring.text;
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
    out.key = s.context + " /// " + s.cstring;
    out.added = "info: added translation source for [" + s.context + " /// " + s.for_translator + "]";
}

namespace {

// What dump_record writes without image and translations, compared without
// writing it.
bool same_text(const translation_recorder::source& a, const translation_recorder::source& b) {
    return a.context == b.context && a.cstring == b.cstring && a.alias == b.alias &&
           a.null_translation == b.null_translation && a.for_translator == b.for_translator &&
           a.simplified == b.simplified && a.output == b.output && a.importance == b.importance &&
           a.comment == b.comment;
}

// The rest of the full dump: the image as written (numbers only with a
// file) and the translations that are written, of a record and of a new
// sighting.
bool same_sighting(const translation_recorder::source& seen, const std::string& cstring,
                   const translation_recorder::imagepos& image,
                   const std::map<std::string, std::string>& translations) {
    const translation_recorder::imagepos& i = seen.image;
    if (i.file != image.file ||
        (!i.file.empty() && (i.x != image.x || i.y != image.y || i.w != image.w || i.h != image.h)))
        return false;
    auto written = [&cstring](const std::map<std::string, std::string>& all) {
        std::map<std::string, std::string> out;
        for (const auto& t : all)
            if (t.first != "en" && t.second != cstring)
                out.insert(t);
        return out;
    };
    return written(seen.translations) == written(translations);
}

}  // namespace

void translation_recorder::record(const prepared& p, const imagepos* pos,
                                  const std::map<std::string, std::string>* translations) {
    messages.insert(messages.end(), p.messages.begin(), p.messages.end());
    if (!p.keep)
        return;
    const source& base = p.record;
    const imagepos image = pos ? *pos : imagepos();
    static const std::map<std::string, std::string> none;
    const std::map<std::string, std::string>& given = translations ? *translations : none;

    // One search: where the key is or would go.
    auto found = sources.lower_bound(p.key);
    const bool first_sighting = found == sources.end() || found->first != p.key;
    if (!first_sighting) {
        if (!same_text(found->second.front(), base)) {
            std::string first, fresh;
            dump_record(first, found->second.front(), false, false);
            dump_record(fresh, base, false, false);
            messages.push_back("error: translation clash [" + first + "] != [" + fresh + "]");
            return;
        }
        for (const source& seen : found->second)
            if (same_sighting(seen, base.cstring, image, given))
                return;  // a sighting already recorded
    }
    if (first_sighting) {
        messages.push_back(p.added);
        found = sources.emplace_hint(found, p.key, std::list<source>());
    }
    source& s = found->second.emplace_back(base);
    s.image = image;
    s.translations = given;
}


bool translation_recorder::empty() const { return sources.empty() && resources.empty(); }

void translation_recorder::cleanup() {
    for (auto& entry : sources) {
        std::list<source>& list = entry.second;
        bool any_image = false;
        for (const source& s : list)
            any_image = any_image || !s.image.file.empty();
        if (any_image) {
            list.remove_if([](const source& s) { return s.image.file.empty(); });
        } else if (images_expected) {
            messages.push_back("warning: no image for [" + entry.first + "]");
        }
    }
}

void translation_recorder::dump_records(netbuf& out) const {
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
    for (const auto& entry : sources) {
        for (const source& s : entry.second) {
            std::string one;
            dump_record(one, s, true, true);
            out.append(one.data(), one.size());
        }
    }
    for (const auto& entry : resources) {
        std::string one;
        dump_record(one, entry.second);
        out.append(one.data(), one.size());
    }
    w.xml_sax_element_end("translationSources");
}

void translation_recorder::dump_record(std::string& out, const source& s, bool with_image, bool with_translations) {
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
    if (with_image) {
        const bool known = !s.image.file.empty();
        w.xml_sax_element_begin("image");
        w.xml_sax_element_attribute("file", s.image.file);
        w.xml_sax_element_attribute("x", known ? itoa(s.image.x) : "");
        w.xml_sax_element_attribute("y", known ? itoa(s.image.y) : "");
        w.xml_sax_element_attribute("w", known ? itoa(s.image.w) : "");
        w.xml_sax_element_attribute("h", known ? itoa(s.image.h) : "");
        w.xml_sax_element_end_empty();
    }
    if (with_translations) {
        for (const auto& t : s.translations) {
            if (t.first == "en" || t.second == s.cstring)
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
    cleanup();
    dump_records(out);
    if (messages_out)
        *messages_out = messages;
    if (sources_out)
        for (const auto& entry : sources)
            sources_out->insert(sources_out->end(), entry.second.begin(), entry.second.end());
}

}  // namespace tovu
