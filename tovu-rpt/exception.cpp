#include "tovu-rpt/exception.h"

#include <cerrno>
#include <cstring>

namespace tovu {

exception::exception() : m_text(":") {}

exception::exception(const char* text) : m_text(text) {}

exception::exception(const std::string& text) : m_text(text) {}

exception::exception(const exception& other)
    : std::exception(other), m_text(other.description()) {}

exception& exception::operator=(const exception& other) {
    // Read the other first: on self-assignment this folds our own details.
    std::string text = other.description();
    delete m_details;
    m_details = nullptr;
    m_text = std::move(text);
    return *this;
}

exception::~exception() { delete m_details; }

std::stringstream& exception::stream() {
    if (!m_details)
        m_details = new std::stringstream(std::ios::in | std::ios::out);
    return *m_details;
}

const std::string& exception::description() const {
    if (m_details) {
        m_text += m_details->str();
        delete m_details;
        m_details = nullptr;
    }
    return m_text;
}

const char* exception::what() const noexcept { return description().c_str(); }

exception exception::function(const char* name) {
    exception e;
    e.stream() << "Error in '" << name << "'";
    return e;
}

exception exception::fileline(const char* file, int line, const char* function) {
    std::string base(file);
    std::string::size_type p = base.rfind('\\');
    if (p != std::string::npos)
        base.erase(0, p + 1);
    p = base.rfind('/');
    if (p != std::string::npos)
        base.erase(0, p + 1);
    exception e;
    e.stream() << "Error in " << base << ":" << line << ":" << function;
    return e;
}

exception exception::system_error(const char* caller, const char* call) {
    return system_error(caller, call, system_error_exception_string(nullptr));
}

exception exception::system_error(const char* caller, const char* call,
                                  const std::string& details) {
    exception e;
    std::stringstream& s = e.stream();
    s << "Error from '" << call;
    if (caller && *caller)
        s << "' (called in '" << caller << "'): ";
    else
        s << "': ";
    s << details;
    return e;
}

exception exception::system_error_context(const char* caller, const char* call,
                                          const std::string& context) {
    return system_error(caller, call, system_error_exception_string(&context));
}

std::string exception::system_error_exception_string(const std::string* context) {
    int err = errno;
    std::string s;
    if (context)
        s += "[" + *context + "] ";
    s += std::to_string(err);
    s += ", ";
    s += safe_strerror(err);
    return s;
}

std::string safe_strerror(int err) {
    char buf[256];
    buf[0] = 0;
    // GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

std::string system_error_string() { return safe_strerror(errno); }

}  // namespace tovu
