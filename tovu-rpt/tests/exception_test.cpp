/*
 * Checks the text an exception carries, from the moment a factory builds it until a catch block
 * reads it. Expected strings are literals joined with the host's own strerror messages, so no
 * system wording is fixed here. Details written to stream() stay pending until the text is read or
 * the exception is copied, and the copy and assignment tests pin down which side's pending details
 * survive. Where a call reads errno, the test sets it on the line before or close to it.
 */
#include "tovu-rpt/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using tovu::exception;

// Copies the message into a string at once, since a later strerror call may overwrite the buffer
// it returned.
std::string errtext(int e) { return std::strerror(e); }

TEST(Exception, FactoryTexts) {
    struct Case {
        const char* what;
        exception e;
        std::string text;
    };
    // These exceptions are built before the table because the factories read errno when called,
    // and the strerror and string work in the table could change it in between.
    errno = 13;
    exception mkdir_error = exception::system_error("create_directory", "mkdir");
    errno = 4;
    exception poll_null = exception::system_error(nullptr, "poll");
    errno = 4;
    exception poll_empty = exception::system_error("", "poll");
    errno = 2;
    exception rmdir_error = exception::system_error_context("remove_directory", "rmdir", "/a/b");
    errno = 5;  // the three-argument form reads no errno
    exception given = exception::system_error("set_tcp_no_delay", "setsockopt_TCP_NODELAY", "bad");

    // Fileline keeps what follows the last separator of either kind: "a/b\\c/d.cpp" gives "d.cpp",
    // and "dir/" gives an empty name, hence ":Error in :1:h". A null and an empty caller both drop
    // the "(called in ...)" part.
    const Case cases[] = {
        {"default", exception(), ":"},
        {"function", exception::function("get"), ":Error in 'get'"},
        {"fileline mixed separators", exception::fileline("C:\\src/tovu\\pack/x.cpp", 42, "extract"),
         ":Error in x.cpp:42:extract"},
        {"fileline slash after backslash",
         exception::fileline("a/b\\c/d.cpp", 7, "f"), ":Error in d.cpp:7:f"},
        {"fileline backslash last", exception::fileline("a/b\\c.cpp", 7, "f"), ":Error in c.cpp:7:f"},
        {"fileline bare name", exception::fileline("plain.cpp", -3, "g"), ":Error in plain.cpp:-3:g"},
        {"fileline trailing separator", exception::fileline("dir/", 1, "h"), ":Error in :1:h"},
        {"system_error", mkdir_error,
         ":Error from 'mkdir' (called in 'create_directory'): 13, " + errtext(13)},
        {"system_error null caller", poll_null, ":Error from 'poll': 4, " + errtext(4)},
        {"system_error empty caller", poll_empty, ":Error from 'poll': 4, " + errtext(4)},
        {"system_error_context", rmdir_error,
         ":Error from 'rmdir' (called in 'remove_directory'): [/a/b] 2, " + errtext(2)},
        {"system_error with details", given,
         ":Error from 'setsockopt_TCP_NODELAY' (called in 'set_tcp_no_delay'): bad"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.description(), c.text) << c.what;
        EXPECT_STREQ(c.e.what(), c.text.c_str()) << c.what;
    }
}

TEST(Exception, ErrnoHelpers) {
    EXPECT_EQ(tovu::safe_strerror(13), errtext(13));
    errno = 2;
    EXPECT_EQ(tovu::system_error_string(), errtext(2));
    // Set again before the next reader, as the calls and comparisons above may have changed errno.
    errno = 2;
    const std::string ctx = "path";
    EXPECT_EQ(exception::system_error_exception_string(&ctx), "[path] 2, " + errtext(2));
    errno = 2;
    EXPECT_EQ(exception::system_error_exception_string(nullptr), "2, " + errtext(2));
}

TEST(Exception, DetailsAreAppendedWithoutSeparator) {
    exception e("base");
    e.stream() << "more" << 5;
    EXPECT_EQ(e.description(), "basemore5");
    // Details written after a description start a new stream.
    e.stream() << "+late";
    EXPECT_EQ(e.description(), "basemore5+late");
    // A second read must not append the flushed details again.
    EXPECT_EQ(e.description(), "basemore5+late");
}

TEST(Exception, CopyFlushesTheSource) {
    exception src(std::string("text"));
    src.stream() << " pending";
    exception copy(src);
    // The copy is read first, so the source's text below shows that copying moved the pending part
    // into its text instead of taking it away.
    EXPECT_EQ(copy.description(), "text pending");
    EXPECT_EQ(src.description(), "text pending");
}

TEST(Exception, AssignmentDropsOwnPendingDetails) {
    exception target("old");
    target.stream() << " lost";
    exception source("new");
    source.stream() << " kept";
    target = source;
    EXPECT_EQ(target.description(), "new kept");
    EXPECT_EQ(source.description(), "new kept");

    // Self-assignment keeps what was written.
    exception self("self");
    self.stream() << " details";
    // The reference makes this a true self-assignment: dropping the target's pending details
    // first, as above, would here lose the source's.
    exception& alias = self;
    self = alias;
    EXPECT_EQ(self.description(), "self details");
}

TEST(Exception, TextSurvivesARebuild) {
    // Across deliverables only the text travels and is rebuilt verbatim.
    const exception original = exception::function("lock");
    // The text already starts with ":Error in", and the constructor must take it as it is, without
    // a second prefix.
    const exception rebuilt(original.what());
    EXPECT_EQ(rebuilt.description(), ":Error in 'lock'");
}

TEST(Exception, ThrownByValueCaughtAsStdException) {
    try {
        throw exception::function("post");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), ":Error in 'post'");
        return;
    }
    FAIL() << "not caught";
}

}  // namespace
