/*
 * Pins down the exact text that the formatting and conversion helpers produce, edge cases
 * included. Placeholder parsing is checked with string arguments from a table, then typed
 * arguments go in one by one with a fill and a width. The stringify tests cover joining and
 * floating-point output, and the destringify tests cover the way back from text, where bad input
 * yields a number instead of an error. The tests share no state, so a new case can be added to a
 * table on its own.
 */
#include "tovu-rpt/fmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Arguments are numbered from 1 in the order they are added, so args[0] fills %1%.
std::string format(const std::string& f, const std::vector<std::string>& args) {
    tovu::fmt m(f);
    for (const std::string& a : args)
        m.add(a);
    return m.str();
}

TEST(Fmt, Placeholders) {
    struct Case {
        std::string format;
        std::vector<std::string> args;
        std::string expected;
    };
    // A placeholder is a percent sign, digits and a closing percent sign; anything else stays as
    // written, as "%12x" does. Number 0 or one beyond the arguments gives empty text, and surplus
    // arguments are ignored. Pairs are read from the left: "%%%1%" is first "%%", giving "%", then
    // "%1%", giving "a".
    const Case cases[] = {
        {"opening page: %2% state: %1%", {"S", "P"}, "opening page: P state: S"},
        {"bug in common: %2% line: %1%", {"10"}, "bug in common:  line: 10"},
        {"bug in common: %2% line: %1%", {"10", "f.cpp", "extra"}, "bug in common: f.cpp line: 10"},
        {"endpoint=%1% version=%2% ciphersuite=%3%%4%%5%%6%", {"e", "v", "a", "b", "c", "d"},
         "endpoint=e version=v ciphersuite=abcd"},
        {"%1%-%1%-%2%", {"x", "y"}, "x-x-y"},
        {"100%% sure", {}, "100% sure"},
        {"ends with %", {"a"}, "ends with %"},
        {"ends with %12", {"a"}, "ends with %12"},
        {"digits then byte %12x", {"a"}, "digits then byte %12x"},
        {"minus %-1%", {"a"}, "minus %-1%"},
        {"%x%1%", {"a"}, "%xa"},
        {"zero [%0%]", {"a"}, "zero []"},
        {"leading zeros %001%/%02%", {"a", "b"}, "leading zeros a/b"},
        {"no placeholders", {}, "no placeholders"},
        {"no placeholders", {"ignored"}, "no placeholders"},
        {"", {}, ""},
        {"%1%", {}, ""},
        {"%%1%%", {"a"}, "%1%"},
        {"%%%1%", {"a"}, "%a"},
        {"huge %99999999999% number", {"a", "b"}, "huge  number"},
        {"%3%", {"a", "b", "c"}, "c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format(c.format, c.args), c.expected) << c.format;
}

TEST(Fmt, TypedArguments) {
    // The second and third arguments of _add_arg are the fill character and the minimum width.
    // Padding goes on the left: 7 with '0' and 3 gives "007", and a fill of 0 pads with spaces.
    tovu::fmt m("%1%|%2%|%3%|%4%|%5%|%6%|%7%|%8%|%9%|%10%|%11%");
    m._add_arg(true, 0, 0);
    m._add_arg(false, 0, 0);
    m._add_arg(-42, 0, 0);
    m._add_arg(18446744073709551615ull, 0, 0);
    m._add_arg(static_cast<unsigned short>(65535), 0, 0);
    m._add_arg(7, '0', 3);
    m._add_arg(7, 0, 3);
    m._add_arg(7, '*', 0);  // fill without width pads nothing
    m._add_arg(std::string("str"), '.', 5);
    const char* null_text = nullptr;
    // A null C string must print as "(null)" and not be read.
    m._add_arg(null_text, 0, 0);
    char text[] = "chars";
    m._add_arg(static_cast<char*>(text), 0, 0);
    EXPECT_EQ(m.str(), "1|0|-42|18446744073709551615|65535|007|  7|7|..str|(null)|chars");

    enum class origin { a = 3 };
    tovu::fmt e("%1% %2%");
    // A scoped enum has no implicit conversion to int, hence the cast.
    e._add_arg(static_cast<int>(origin::a), 0, 0);
    volatile bool vb = true;
    e._add_arg(vb, 0, 0);
    EXPECT_EQ(e.str(), "3 1");
}

TEST(Fmt, PointerArgument) {
    int x = 0;
    int* p = &x;
    char expected[64];
    // The text of %p differs between C libraries, so the expected value is made at run time.
    std::snprintf(expected, sizeof expected, "%p", static_cast<void*>(p));
    tovu::fmt m("at %1%");
    m._add_arg(p, 0, 0);
    EXPECT_EQ(m.str(), std::string("at ") + expected);
}

TEST(Stringify, JoinsWithoutSeparator) {
    EXPECT_EQ(tovu::stringify("text", ':', 5), "text:5");
    // The pieces are "a", "1", "0", "-3" and "4", which join to "a10-34".
    EXPECT_EQ(tovu::stringify(std::string("a"), true, false, -3L, 4ull), "a10-34");
    EXPECT_EQ(tovu::stringify(static_cast<unsigned short>(9)), "9");
    const char* cs = "c";
    EXPECT_EQ(tovu::stringify(cs, cs), "cc");
}

TEST(Stringify, Doubles) {
    // Six significant digits with trailing zeros dropped, as %g prints: 1234567 rounds to
    // 1.23457e+06, and 0.00001 is small enough to switch to an exponent.
    const std::pair<double, const char*> cases[] = {
        {3.5, "3.5"},          {100.0, "100"},         {1234567.0, "1.23457e+06"},
        {123456.0, "123456"},  {0.0001, "0.0001"},     {0.00001, "1e-05"},
        {-2.25, "-2.25"},      {1.0 / 3, "0.333333"},  {0.0, "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tovu::stringify(c.first), c.second) << c.second;
}

TEST(Destringify, NeverFails) {
    struct Case {
        const char* text;
        int expected;
    };
    // Leading blanks are skipped and reading stops at the first character that is no decimal
    // digit, so "0x1f" gives 0. Values out of range stop at the nearest limit.
    const Case ints[] = {
        {"42", 42},        {"  \t 42abc", 42}, {"abc", 0},   {"", 0},
        {"0x1f", 0},       {"-17", -17},       {"+5", 5},    {"   ", 0},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"12 34", 12},
    };
    for (const Case& c : ints)
        EXPECT_EQ(tovu::destringify<int>(c.text), c.expected) << '"' << c.text << '"';

    // 70000 is clamped to 65535; plain narrowing to 16 bits would give 4464.
    EXPECT_EQ(tovu::destringify<unsigned short>("70000"), 65535);
    EXPECT_EQ(tovu::destringify<unsigned short>("513x"), 513);
    // The magnitude here is one more than LLONG_MAX, so it can't be parsed as a positive long long
    // and then negated.
    EXPECT_EQ(tovu::destringify<long long>("-9223372036854775808"), LLONG_MIN);
    EXPECT_EQ(tovu::destringify<unsigned long long>("18446744073709551615"), ULLONG_MAX);
    EXPECT_EQ(tovu::destringify<unsigned int>("4000000000"), 4000000000u);
    EXPECT_EQ(tovu::destringify<long>("nope"), 0);
}

}  // namespace
