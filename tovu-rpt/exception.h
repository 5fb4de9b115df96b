// tovu::exception: the framework's one exception type.
//
// An exception is nothing but a text. Details written to stream() after
// construction are folded into the text by the first description() (also
// called by what(), copy and assignment). Only the text crosses deliverables:
// a receiver rebuilds the exception from it with the text constructor.
#pragma once

#include <exception>
#include <sstream>
#include <string>

namespace tovu {

class exception : public std::exception {
public:
    // The text is ":" so that the factories below all start with one colon.
    exception();
    exception(const char* text);
    exception(const std::string& text);
    // Flushes the other's pending details into the other's text, then copies.
    exception(const exception& other);
    // Takes the other's description; pending details of this one are dropped.
    exception& operator=(const exception& other);
    ~exception() override;

    // Details stream, created on first use; appended at the next description().
    std::stringstream& stream();
    // Logically const: folds pending details into the text.
    const std::string& description() const;
    const char* what() const noexcept override;

    // ":Error in '<name>'"
    static exception function(const char* name);
    // ":Error in <base name of file>:<line>:<function>"
    static exception fileline(const char* file, int line, const char* function);
    // ":Error from '<call>' (called in '<caller>'): <errno>, <text>"; call
    // directly after the failing system call, it reads errno.
    static exception system_error(const char* caller, const char* call);
    // As above with the given details instead of errno; reads no errno.
    static exception system_error(const char* caller, const char* call,
                                  const std::string& details);
    // Details "[<context>] <errno>, <text>".
    static exception system_error_context(const char* caller, const char* call,
                                          const std::string& context);
    // "[<context>] " when context is given, then "<errno>, <strerror(errno)>".
    static std::string system_error_exception_string(const std::string* context);

private:
    mutable std::string m_text;
    mutable std::stringstream* m_details = nullptr;
};

// strerror's text for err, or "" when the platform has none.
std::string safe_strerror(int err);
// safe_strerror(errno).
std::string system_error_string();

}  // namespace tovu
