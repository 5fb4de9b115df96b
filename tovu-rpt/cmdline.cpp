#include "tovu-rpt/cmdline.h"

#include "tovu-rpt/exception.h"

namespace tovu {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An unquoted run up to the next blank; returns where scanning resumes
// (after that blank).
size_t take_word(const std::string& line, size_t from, std::string& word) {
    size_t end = from;
    while (end < line.size() && !is_blank(line[end]))
        ++end;
    word.assign(line, from, end - from);
    return end < line.size() ? end + 1 : end;
}

}  // namespace

uint32_t parse_cmdline(const std::string& line, std::vector<std::string>& args,
                       bool first_is_program) {
    const size_t n = line.size();
    size_t i = 0;
    if (first_is_program) {
        std::string program;
        if (n > 0 && line[0] == '"') {
            // A program path is taken as written: backslashes are path
            // characters there.
            size_t close = line.find('"', 1);
            if (close == std::string::npos)
                return 0;
            program.assign(line, 1, close - 1);
            i = close + 1;
        } else {
            i = take_word(line, 0, program);
        }
        args.push_back(program);
    }
    for (;;) {
        while (i < n && is_blank(line[i]))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        if (line[i] == '"') {
            for (++i; i < n; ++i) {
                char c = line[i];
                if (c != '"') {
                    arg.push_back(c);
                } else if (!arg.empty() && arg.back() == '\\') {
                    arg.back() = '"';
                } else {
                    ++i;
                    break;
                }
            }
        } else {
            i = take_word(line, i, arg);
        }
        args.push_back(arg);
    }
    return uint32_t(args.size());
}

}  // namespace tovu

namespace {

struct frame {
    bool waiting;  // on a star: its child frame has been popped
    const char* text;
    const char* pattern;
};

// The matcher's explicit stack: the first frames live here, deeper ones on
// the heap, so a long pattern costs memory, never machine stack.
class frame_stack {
public:
    bool empty() const { return m_depth == 0; }
    frame& top() { return at(m_depth - 1); }
    void pop() { --m_depth; }
    void push(const frame& f) {
        if (m_depth < inline_frames)
            m_inline[m_depth] = f;
        else if (m_depth - inline_frames < m_heap.size())
            m_heap[m_depth - inline_frames] = f;
        else
            m_heap.push_back(f);
        ++m_depth;
    }

private:
    static const size_t inline_frames = 16;
    frame& at(size_t i) { return i < inline_frames ? m_inline[i] : m_heap[i - inline_frames]; }

    frame m_inline[inline_frames];
    std::vector<frame> m_heap;
    size_t m_depth = 0;
};

}  // namespace

bool match_wildcard(const char* text_begin, const char* text_end, const char* pattern_begin,
                    const char* pattern_end, int32_t budget) {
    frame_stack stack;
    bool result = false;
    stack.push(frame{false, text_begin, pattern_begin});
    while (!stack.empty()) {
        frame& f = stack.top();
        if (f.waiting) {
            if (result) {
                stack.pop();
                continue;
            }
            ++f.text;
        } else {
            if (f.pattern == pattern_end) {
                result = f.text == text_end;
                stack.pop();
                continue;
            }
            bool done = false;
            while (*f.pattern != '*') {
                if (f.text == text_end || (*f.pattern != '?' && *f.pattern != *f.text)) {
                    result = false;
                    done = true;
                    break;
                }
                ++f.text;
                ++f.pattern;
                if (f.pattern == pattern_end) {
                    result = f.text == text_end;
                    done = true;
                    break;
                }
            }
            if (done) {
                stack.pop();
                continue;
            }
            while (f.pattern != pattern_end && *f.pattern == '*')
                ++f.pattern;
        }
        // Star attempt: the star takes the text up to f.text, the child frame
        // matches the rest.
        if (f.text > text_end) {
            result = false;
            stack.pop();
            continue;
        }
        if (budget <= 0)
            throw tovu::exception::function("match_wildcard");
        --budget;
        f.waiting = true;
        const frame child{false, f.text, f.pattern};
        stack.push(child);
    }
    return result;
}

bool match_wildcard(const std::string& text, const std::string& pattern, int32_t budget) {
    return match_wildcard(text.data(), text.data() + text.size(), pattern.data(),
                          pattern.data() + pattern.size(), budget);
}
