#include "tovu-rpt/net/xstd-http.h"

#include <sstream>
#include <vector>

#include "tovu-rpt/xstd.h"

namespace xstd {

namespace {

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ')
            ++j;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string trim_blanks(const std::string& text) {
    size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos)
        return std::string();
    size_t e = text.find_last_not_of(' ');
    return text.substr(b, e - b + 1);
}

}  // namespace

void http::fail() {
    state = -1;
    exception_wrap(__FILE__, __LINE__, "http::push").thr("/xstd/http/parse", "HTTP header parse error");
}

void http::parse_line(const std::string& line) {
    if (state == 0) {
        std::vector<std::string> w = words(line);
        if (is_request) {
            if (w.size() != 3)
                fail();
            method = w[0];
            uri = w[1];
            protocol = w[2];
        } else {
            if (w.size() < 2)
                fail();
            protocol = w[0];
            std::istringstream s(w[1]);
            int value = 0;
            s >> value;
            code = value;
            reason.clear();
            for (size_t i = 2; i < w.size(); ++i) {
                if (i > 2)
                    reason += ' ';
                reason += w[i];
            }
        }
        state = 1;
        return;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        fail();
    fields[get_http_field_canon(line.substr(0, colon))].push_back(trim_blanks(line.substr(colon + 1)));
}

bool http::push(const netbuf& in, netbuf& rest) {
    if (state == -1)
        fail();
    if (state == -2) {
        rest = in;
        return true;
    }
    pending.append(in);
    for (;;) {
        int lf = pending.find('\n', 0x7fffffff);
        if (lf < 0) {
            if (int64_t(head_bytes) + pending.size() > max_head_size)
                fail();
            return false;
        }
        if (int64_t(head_bytes) + lf + 1 > max_head_size)
            fail();
        std::string line(size_t(lf), '\0');
        pending.take_front(&line[0], lf);
        pending.erase_front(1);
        head_bytes += lf + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (state == 1 && line.empty()) {
            state = -2;
            rest.clear();
            rest.swap(pending);
            return true;
        }
        parse_line(line);
    }
}

void http::pop(netbuf& out) const {
    std::string head;
    if (is_request) {
        head = method + " " + uri + " " + protocol + "\r\n";
    } else {
        head = protocol + " " + std::to_string(code) + " " +
               (reason.empty() ? get_http_response_text(code) : reason) + "\r\n";
    }
    for (const auto& field : fields) {
        const std::string name = get_http_field_canon(field.first);
        for (const std::string& value : field.second)
            head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    out.append(head);
}

std::string http::get_field(const std::string& name) const {
    const std::string wanted = lc(name);
    for (const auto& field : fields) {
        if (field.second.empty())
            continue;
        if (lc(field.first) == wanted)
            return field.second.front();
    }
    return std::string();
}

void http::erase_field(const std::string& name) {
    const std::string unwanted = lc(name);
    for (auto it = fields.begin(); it != fields.end();) {
        if (it->second.empty() || lc(it->first) == unwanted)
            it = fields.erase(it);
        else
            ++it;
    }
}

void http::set_field(const std::string& name, const std::string& value) {
    erase_field(name);
    fields[name] = std::list<std::string>{value};
}

int64_t http::content_length() const {
    std::istringstream s(get_field("Content-Length"));
    long long value = 0;
    s >> value;
    if (s.fail())
        value = 0;
    if (value < 0)
        throw tovu::exception::function("content_length");
    return value;
}

std::string get_http_field_canon(std::string name) {
    bool word_start = true;
    for (char& c : name) {
        if (c == '-') {
            word_start = true;
        } else if (word_start) {
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            word_start = false;
        }
    }
    return name;
}

http get_http_request(const std::string& method, const std::string& uri, int major, int minor) {
    http h;
    h.is_request = true;
    h.method = method;
    h.uri = uri;
    h.protocol = "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
    return h;
}

std::string get_http_response_text(int code) {
    switch (code / 100) {
    case 1:
    case 2:
        return "OK";
    case 3:
        return "Redirect";
    case 4:
    case 5:
        return "Error";
    default:
        return std::string();
    }
}

}  // namespace xstd
