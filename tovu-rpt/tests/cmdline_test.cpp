#include "tovu-rpt/cmdline.h"

#include <gtest/gtest.h>

#include <random>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/tests/test_support.h"

using velmora_test::read_file;
using velmora_test::temp_dir;
using velmora_test::write_file;

namespace {

using args_t = std::vector<std::string>;

TEST(ParseCmdline, Arguments) {
    struct {
        std::string line;
        args_t args;
    } cases[] = {
        {"a  \"b\" c\t", {"a", "b", "c"}},
        {"\"x\\\"y\"", {"x\"y"}},
        {"\"a\"b", {"a", "b"}},
        {"\"\"", {""}},
        {"\"\" \"\"", {"", ""}},
        {"x\\y a\"b\"c", {"x\\y", "a\"b\"c"}},
        {"\"two\\\\\" more\"", {"two\\\" more"}},
        {"\"open to the end", {"open to the end"}},
        {"\"C:\\dir\\\" next", {"C:\\dir\" next"}},
        {"", {}},
        {" \r\n\v\f\t", {}},
        {"one\ntwo\rthree\vfour\ffive", {"one", "two", "three", "four", "five"}},
    };
    for (const auto& c : cases) {
        args_t args;
        EXPECT_EQ(tovu::parse_cmdline(c.line, args, false), c.args.size()) << c.line;
        EXPECT_EQ(args, c.args) << c.line;
    }
}

TEST(ParseCmdline, ProgramName) {
    struct {
        std::string line;
        uint32_t result;
        args_t args;
    } cases[] = {
        {"\"/Applications/My App/velmora\" -x", 2, {"/Applications/My App/velmora", "-x"}},
        {"\"C:\\Program Files\\v.exe\"\"arg\"", 2, {"C:\\Program Files\\v.exe", "arg"}},
        {"/usr/bin/velmora --a \"b c\"", 3, {"/usr/bin/velmora", "--a", "b c"}},
        {"prog\\\"x y", 2, {"prog\\\"x", "y"}},
        {"\"never closed -x", 0, {}},
        {"", 1, {""}},
        {" lead", 2, {"", "lead"}},
    };
    for (const auto& c : cases) {
        args_t args;
        EXPECT_EQ(tovu::parse_cmdline(c.line, args, true), c.result) << c.line;
        EXPECT_EQ(args, c.args) << c.line;
    }
}

TEST(ParseCmdline, AppendsToWhatTheVectorHolds) {
    args_t args{"kept", "also"};
    EXPECT_EQ(tovu::parse_cmdline("a b c", args, false), 5u);
    EXPECT_EQ(args, (args_t{"kept", "also", "a", "b", "c"}));
    EXPECT_EQ(tovu::parse_cmdline("", args, true), 6u);
    EXPECT_EQ(tovu::parse_cmdline("\"bad", args, true), 0u);
    EXPECT_EQ(args.size(), 6u);
}

TEST(MatchWildcard, Cases) {
    struct {
        std::string text, pattern;
        bool match;
    } cases[] = {
        {"", "", true},        {"a", "", false},          {"", "*", true},
        {"anything", "*", true}, {"", "?", false},        {"a", "?", true},
        {"ab", "?", false},    {"A1b", "a*b", false},     {"a1b", "a*b", true},
        {"ab", "a**b", true},  {"axxb", "a**b", true},    {"abc", "a?c", true},
        {"ac", "a?c", false},  {"a.desktop.x", "*.desktop*", true},
        {"x.file_transfer", "*.file_transfer*", true},    {"desktop", "*.desktop*", false},
        {"abcabc", "*abc", true}, {"abcab", "*abc", false}, {"a*b", "a*b", true},
        {std::string("a\0b", 3), "a?b", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_wildcard(c.text, c.pattern, 100000), c.match)
            << "'" << c.text << "' vs '" << c.pattern << "'";
}

TEST(MatchWildcard, BudgetBoundsTheStarAttempts) {
    EXPECT_TRUE(match_wildcard("a.desktop.x", "*.desktop*", 5));
    try {
        match_wildcard("a.desktop.x", "*.desktop*", 4);
        ADD_FAILURE() << "no exception";
    } catch (const tovu::exception& e) {
        EXPECT_EQ(e.description(), ":Error in 'match_wildcard'");
    }
    // "*" over n bytes needs n + 1 attempts; a pattern without stars none.
    EXPECT_TRUE(match_wildcard(std::string(10, 'x'), "*", 11));
    EXPECT_THROW(match_wildcard(std::string(10, 'x'), "*", 10), tovu::exception);
    EXPECT_TRUE(match_wildcard("abc", "abc", 0));
    // Exponential backtracking is cut off by the budget instead of running.
    EXPECT_THROW(match_wildcard(std::string(200, 'a'), "*a*a*a*a*a*a*a*a*a*b", 100000),
                 tovu::exception);
}

TEST(MatchWildcard, DeepPatternsUseHeapFramesNotStack) {
    // 5000 star groups: far beyond the inline frames; recursion would need a
    // deep machine stack.
    std::string pattern, text;
    for (int i = 0; i < 5000; ++i) {
        pattern += "*x";
        text += "yx";
    }
    EXPECT_TRUE(match_wildcard(text, pattern, 100000));
}

// Random texts and patterns over a small alphabet, checked against python's
// fnmatch.fnmatchcase (no "[" in the patterns, so the languages agree).
TEST(MatchWildcard, AgreesWithPythonFnmatch) {
    std::mt19937 rng(20240613);
    const std::string text_chars = "ab.", pattern_chars = "ab.*?";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 3000; ++i) {
        std::string text, pattern;
        for (int n = int(rng() % 9); n > 0; --n)
            text += text_chars[rng() % text_chars.size()];
        for (int n = int(rng() % 7); n > 0; --n)
            pattern += pattern_chars[rng() % pattern_chars.size()];
        pairs.emplace_back(text, pattern);
    }
    temp_dir dir;
    std::string input;
    for (const auto& p : pairs)
        input += p.first + "\t" + p.second + "\n";
    write_file(dir / "cases.txt", input);
    const std::string cmd = "python3 -c 'import fnmatch,sys\n"
                            "for l in open(sys.argv[1]):\n"
                            "    t,p=l.rstrip(\"\\n\").split(\"\\t\")\n"
                            "    print(int(fnmatch.fnmatchcase(t,p)))' " +
                            (dir / "cases.txt") + " > " + (dir / "out.txt");
    ASSERT_EQ(system(cmd.c_str()), 0);
    const std::vector<std::string> expected = velmora_test::split_lines(read_file(dir / "out.txt"));
    ASSERT_EQ(expected.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ(match_wildcard(pairs[i].first, pairs[i].second, 100000), expected[i] == "1")
            << "'" << pairs[i].first << "' vs '" << pairs[i].second << "'";
}

}  // namespace
