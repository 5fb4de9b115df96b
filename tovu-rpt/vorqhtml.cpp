// vorqhtml scanner and converters: see vorqhtml.h.
#include "tovu-rpt/vorqhtml.h"

#include <cstdio>
#include <vector>

#include "tovu-rpt/encodings.h"
#include "tovu-rpt/text.h"

namespace tovu {

namespace {

// The attributes part of a tag: names and values separated by spaces.
void read_attributes(const std::wstring& part, vorqhtml_attributes& attrs) {
    const size_t end = part.size();
    size_t i = 0;
    while (i < end) {
        while (i < end && part[i] == L' ')
            ++i;
        if (i == end)
            break;
        std::wstring name;
        while (i < end && part[i] != L'=' && part[i] != L' ')
            name.push_back(part[i++]);
        if (i == end || part[i] != L'=') {
            if (name != L"/")
                attrs[name].clear();
            continue;
        }
        ++i;  // "="
        std::wstring value;
        if (i < end && (part[i] == L'"' || part[i] == L'\'')) {
            const wchar_t quote = part[i++];
            while (i < end) {
                const wchar_t c = part[i];
                if (c == L'\\') {
                    // A backslash at the very end ends the value.
                    if (i + 1 < end)
                        value.push_back(part[i + 1]);
                    i += 2;
                } else if (c == quote) {
                    ++i;
                    break;
                } else {
                    value.push_back(c);
                    ++i;
                }
            }
        } else {
            while (i < end && part[i] != L' ')
                value.push_back(part[i++]);
        }
        attrs[name] = value;
    }
}

std::string utf8(const std::wstring& wide) {
    return xstd::from_wide(XSTD_CP_UTF8, wide);
}

const std::wstring* attribute(const vorqhtml_attributes& attrs, const wchar_t* name) {
    auto it = attrs.find(name);
    return it == attrs.end() ? nullptr : &it->second;
}

class html_writer {
public:
    std::string out;

    void open(const std::wstring& name) {
        out += "<" + utf8(name) + ">";
        m_stack.push_back(name);
    }
    void open_raw(const std::string& tag, const std::wstring& name) {
        out += tag;
        m_stack.push_back(name);
    }
    void close(const std::wstring& name) {
        bool is_open = false;
        for (const auto& n : m_stack)
            if (n == name)
                is_open = true;
        if (!is_open)
            return;
        while (!m_stack.empty()) {
            const std::wstring top = m_stack.back();
            m_stack.pop_back();
            out += "</" + utf8(top) + ">";
            if (top == name)
                break;
        }
    }
    void close_all() {
        while (!m_stack.empty()) {
            out += "</" + utf8(m_stack.back()) + ">";
            m_stack.pop_back();
        }
    }

private:
    std::vector<std::wstring> m_stack;
};

}  // namespace

bool vorqhtml_next_tag(const std::wstring& text, size_t& pos, std::wstring& out,
                       vorqhtml_attributes& attrs) {
    out.clear();
    if (pos >= text.size()) {
        pos = std::wstring::npos;
        return false;
    }
    if (text[pos] != L'<') {
        const size_t next = text.find(L'<', pos + 1);
        out.assign(text, pos, next == std::wstring::npos ? std::wstring::npos : next - pos);
        pos = next;
        return false;
    }
    const size_t close = text.find(L'>', pos + 1);
    if (close == std::wstring::npos) {
        out.assign(text, pos, std::wstring::npos);
        pos = std::wstring::npos;
        return false;
    }
    const std::wstring content = text.substr(pos + 1, close - pos - 1);
    pos = close + 1 < text.size() ? close + 1 : std::wstring::npos;
    const size_t space = content.find(L' ');
    out = content.substr(0, space);
    if (space != std::wstring::npos)
        read_attributes(content.substr(space + 1), attrs);
    if (!content.empty() && content.back() == L'/' && (out.empty() || out.back() != L'/'))
        out.push_back(L'/');
    return true;
}

std::wstring vorqhtml_as_guitext(const std::wstring& text) {
    std::wstring result;
    size_t pos = 0;
    std::wstring piece;
    vorqhtml_attributes attrs;
    while (pos != std::wstring::npos) {
        attrs.clear();
        if (!vorqhtml_next_tag(text, pos, piece, attrs))
            result += piece;
        else if (piece == L"br" || piece == L"br/")
            result.push_back(L'\n');
    }
    return result;
}

std::string vorqhtml_2_html(const std::string& text) {
    const std::wstring wide = xstd::to_wide(XSTD_CP_UTF8, text);
    html_writer html;
    int links = 0;
    size_t pos = 0;
    std::wstring piece;
    vorqhtml_attributes attrs;
    while (pos != std::wstring::npos) {
        attrs.clear();
        if (!vorqhtml_next_tag(wide, pos, piece, attrs)) {
            // Only a last piece that has no ">" holds a "<"; left as it is,
            // the closing tags written after it would end it as a tag.
            std::string text = utf8(piece);
            replace_all(text, "<", "&lt;");
            html.out += text;
        } else if (piece == L"br" || piece == L"br/") {
            html.out += "<br/>";
        } else if (piece == L"cl" || piece == L"cl/") {
            html.close_all();
        } else if (piece == L"b" || piece == L"i" || piece == L"u") {
            html.open(piece);
        } else if (piece == L"/b" || piece == L"/i" || piece == L"/u" || piece == L"/a" ||
                   piece == L"/font") {
            html.close(piece.substr(1));
        } else if (piece == L"font") {
            std::string tag = "<font";
            const std::wstring* color = attribute(attrs, L"color");
            if (color && !color->empty()) {
                const std::string value = utf8(*color);
                unsigned int number;
                // Only the start is checked, so the value is escaped: a quote
                // in it must not end the attribute.
                if (std::sscanf(value.c_str(), "%x", &number) == 1)
                    add_attribute_html(tag, "color", "#" + value);
            }
            tag += ">";
            html.open_raw(tag, L"font");
        } else if (piece == L"a") {
            std::string tag = "<a";
            add_attribute_html(tag, "_TC", "href_" + itoa(links));
            const std::wstring* href = attribute(attrs, L"href");
            add_attribute_html(tag, "href", href ? utf8(*href) : std::string());
            tag += ">";
            ++links;
            html.open_raw(tag, L"a");
        }
        // "img", "ellipsis" and unknown tags write nothing.
    }
    html.close_all();
    return html.out;
}

}  // namespace tovu
