/*
 * Pins down how text becomes numbers: the value read, whether the text was read whole, in part or
 * saturated, and the note a user gets when it was not read as typed. The value tables run as
 * parameterised tests, one per row, while the status, environment and note tables are loops inside
 * plain tests, where EXPECT lets later rows run after one fails. The 32-bit and 64-bit readers
 * share a grammar, so their tables differ mainly around the edges of the two ranges. The note
 * tests feed a reader's result straight into argument_note, so a wrong status or value there shows
 * up as a wrong note too.
 */
#include "parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace {

// One row: a text and the 32-bit number it must give. The text reaches the parser through c_str(),
// so a row with an embedded NUL would be cut short there.
struct parse_case {
  std::string text;
  std::int32_t value;
};

// Test names carry the text, so bytes outside printable ASCII are spelled out.
void print_text(const std::string& text, std::ostream* os) {
  *os << '"';
  for (const char ch : text) {
    // Plain char may be signed, and then 0xa0 would be negative: it would fail the range check
    // correctly but index hex below its start. As unsigned char it is 160.
    const auto byte = static_cast<unsigned char>(ch);
    // Space (0x20) is the first printable character and 0x7e the last; 0x7f, the DEL control
    // character, is spelled out.
    if (byte >= 0x20 && byte < 0x7f) {
      *os << ch;
    } else {
      // The high four bits pick the first digit and the low four the second: 0xa0 gives hex[10]
      // and hex[0], printed as \xa0.
      constexpr const char* hex = "0123456789abcdef";
      *os << "\\x" << hex[byte >> 4] << hex[byte & 0xf];
    }
  }
  *os << '"';
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// parse_case. Without it a row would be shown as a dump of the struct's bytes.
void PrintTo(const parse_case& c, std::ostream* os) {
  print_text(c.text, os);
  *os << " -> " << c.value;
}

// An empty fixture that only carries the row; TEST_P and the table below are tied to it by its
// name.
class parse : public testing::TestWithParam<parse_case> {};

TEST_P(parse, follows_atoi_and_saturates) {
  EXPECT_EQ(parse_int32(GetParam().text.c_str()), GetParam().value)
      << testing::PrintToString(GetParam());
}

// Both the largest value that can be read and the one saturation gives, so a row expecting it
// cannot tell the two apart. The status table further down does that.
constexpr std::int32_t max = 2147483647;
// Written as a subtraction because the minus is not part of a literal: 2147483648 by itself does
// not fit a 32-bit int.
constexpr std::int32_t min = -2147483647 - 1;

// Several rows catch particular wrong methods. 4294967296 is 2^32 and would wrap to 0 in 32 bits,
// and 18446744073709551617 is 2^64 + 1 and would wrap to 1 even in 64. 0002147483647 has thirteen
// digits yet is in range, so counting digits is no test for overflow. The literal "\xa0" "7" is in
// two pieces because a hex escape takes in every hex digit after it, so joined up the 7 would
// become part of the escape.
INSTANTIATE_TEST_SUITE_P(
    table, parse,
    testing::Values(
        // plain numbers and signs
        parse_case{"0", 0}, parse_case{"42", 42}, parse_case{"+5", 5}, parse_case{"-5", -5},
        parse_case{"-0", 0}, parse_case{"000000000000000000000042", 42},
        // leading white space of the C locale, and nothing else
        parse_case{"   42", 42}, parse_case{"\t\n\v\f\r 7", 7},
        parse_case{"\xa0"
                   "7",
                   0},
        // stops at the first other character
        parse_case{"12abc", 12}, parse_case{"3.9", 3}, parse_case{"1e5", 1}, parse_case{"0x10", 0},
        parse_case{"42 17", 42}, parse_case{"7-", 7},
        // no leading number
        parse_case{"", 0}, parse_case{"abc", 0}, parse_case{"-", 0}, parse_case{"+", 0},
        parse_case{" - 5", 0}, parse_case{"--5", 0}, parse_case{"+-5", 0}, parse_case{"   ", 0},
        // the signed 32-bit edges and beyond
        parse_case{"2147483647", max}, parse_case{"2147483648", max},
        parse_case{"-2147483648", min}, parse_case{"-2147483649", min},
        parse_case{"99999999999", max}, parse_case{"-99999999999", min},
        // eleven digits or more whose first ten are at, just below or
        // just above the magnitude where the parse stops growing
        parse_case{"21474836460", max}, parse_case{"21474836470", max},
        parse_case{"21474836480", max}, parse_case{"214748364700", max},
        parse_case{"-21474836460", min}, parse_case{"-21474836470", min},
        parse_case{"-21474836480", min}, parse_case{"-214748364700", min},
        parse_case{"4294967296", max}, parse_case{"18446744073709551617", max},
        parse_case{"-9223372036854775809", min},
        parse_case{"+99999999999999999999999999999999999999999999999999", max},
        parse_case{"0002147483647", max}, parse_case{"-0002147483648", min},
        // the largest magnitudes below the edge are read, not saturated
        parse_case{"2147483640", 2147483640}, parse_case{"2147483641", 2147483641},
        parse_case{"2147483642", 2147483642}, parse_case{"2147483643", 2147483643},
        parse_case{"2147483644", 2147483644}, parse_case{"2147483645", 2147483645},
        parse_case{"2147483646", 2147483646}, parse_case{"2147483639", 2147483639},
        parse_case{"-2147483640", -2147483640}, parse_case{"-2147483646", -2147483646},
        parse_case{"-2147483647", -2147483647}));

// The 64-bit counterpart of parse_case, a separate type so that it can hold values past the 32-bit
// range.
struct parse64_case {
  std::string text;
  std::int64_t value;
};

// Needed as its own overload, since parse64_case is unrelated to parse_case and would otherwise be
// printed as bytes.
void PrintTo(const parse64_case& c, std::ostream* os) {
  print_text(c.text, os);
  *os << " -> " << c.value;
}

class parse64 : public testing::TestWithParam<parse64_case> {};

TEST_P(parse64, follows_atoi_and_saturates_at_64_bits) {
  EXPECT_EQ(parse_int64(GetParam().text.c_str()), GetParam().value)
      << testing::PrintToString(GetParam());
}

constexpr std::int64_t max64 = 9223372036854775807;
// 9223372036854775808 fits no signed 64-bit literal, so the lowest value is reached from max64 by
// a step that does not overflow.
constexpr std::int64_t min64 = -max64 - 1;

// 4294967296 must come back unchanged here, where a result cut to 32 bits would be 0. At the top,
// 18446744073709551616 is 2^64 and would wrap to 0, and -18446744073709551617 would wrap to -1, so
// both show whether the parse stops before it overflows.
INSTANTIATE_TEST_SUITE_P(
    table, parse64,
    testing::Values(
        // the grammar is pibench's
        parse64_case{"  +1000xyz", 1000}, parse64_case{"\t-42 7", -42}, parse64_case{"abc", 0},
        parse64_case{"-", 0},
        parse64_case{"\xa0"
                     "7",
                     0},
        // past 32 bits, where pibench saturates
        parse64_case{"2147483648", 2147483648}, parse64_case{"-2147483649", -2147483649},
        parse64_case{"4294967296", 4294967296}, parse64_case{"99999999999", 99999999999},
        parse64_case{"-99999999999", -99999999999},
        // the signed 64-bit edges and beyond
        parse64_case{"9223372036854775807", max64}, parse64_case{"9223372036854775808", max64},
        parse64_case{"-9223372036854775808", min64}, parse64_case{"-9223372036854775809", min64},
        // twenty digits or more whose first nineteen are at, below or above the edge
        parse64_case{"92233720368547758060", max64}, parse64_case{"92233720368547758070", max64},
        parse64_case{"92233720368547758080", max64}, parse64_case{"-92233720368547758070", min64},
        parse64_case{"-92233720368547758080", min64}, parse64_case{"-92233720368547758090", min64},
        parse64_case{"18446744073709551616", max64}, parse64_case{"-18446744073709551617", min64},
        parse64_case{"+99999999999999999999999999999999999999999999999999", max64},
        parse64_case{"0009223372036854775807", max64},
        parse64_case{"-0009223372036854775808", min64},
        // the largest magnitudes below the edge are read, not saturated
        parse64_case{"9223372036854775800", 9223372036854775800},
        parse64_case{"9223372036854775801", 9223372036854775801},
        parse64_case{"9223372036854775805", 9223372036854775805},
        parse64_case{"9223372036854775806", 9223372036854775806},
        parse64_case{"9223372036854775799", 9223372036854775799},
        parse64_case{"-9223372036854775800", -9223372036854775800},
        parse64_case{"-9223372036854775806", -9223372036854775806},
        parse64_case{"-9223372036854775807", -9223372036854775807}));

// One text with the status each width must report, 32-bit first. They can differ: 99999999999abc
// is saturated in 32 bits, but in 64 bits the number fits and the letters make it partial.
struct status_case {
  std::string text;
  parse_status status32;
  parse_status status64;
};

const char* status_name(parse_status status) {
  // Whatever is neither whole nor partial is named saturated, so a further status would need its
  // own name here, or a mismatch involving it could pass unseen.
  return status == parse_whole ? "whole" : status == parse_partial ? "partial" : "saturated";
}

// Saturation outranks trailing text, so a number past the range is saturated even with letters
// after it. An empty text is partial although its value is 0, which is how it is told from a typed
// "0".
TEST(parse_read, tells_whole_from_partial_from_saturated) {
  const status_case cases[] = {
      // plain numbers with the white space and sign the grammar allows
      {"0", parse_whole, parse_whole},
      {"42", parse_whole, parse_whole},
      {"  42", parse_whole, parse_whole},
      {"\t\n+7", parse_whole, parse_whole},
      {"-5", parse_whole, parse_whole},
      {"-0", parse_whole, parse_whole},
      {"000042", parse_whole, parse_whole},
      // white space after the number is read whole: a script's newline
      {"42\n", parse_whole, parse_whole},
      {"42 \t\r\n", parse_whole, parse_whole},
      // anything else after it
      {"42 17", parse_partial, parse_partial},
      {"1e9", parse_partial, parse_partial},
      {"3.9", parse_partial, parse_partial},
      {"12abc", parse_partial, parse_partial},
      {"7-", parse_partial, parse_partial},
      {"42\xa0", parse_partial, parse_partial},
      // no number at all
      {"", parse_partial, parse_partial},
      {"   ", parse_partial, parse_partial},
      {"abc", parse_partial, parse_partial},
      {"-", parse_partial, parse_partial},
      {"+", parse_partial, parse_partial},
      {"- 5", parse_partial, parse_partial},
      {"0x10", parse_partial, parse_partial},
      {"\xa0"
       "7",
       parse_partial, parse_partial},
      // the edges: at them whole, past them saturated, with or without more
      {"2147483647", parse_whole, parse_whole},
      {"-2147483648", parse_whole, parse_whole},
      {"2147483648", parse_saturated, parse_whole},
      {"-2147483649", parse_saturated, parse_whole},
      {"99999999999", parse_saturated, parse_whole},
      {"99999999999abc", parse_saturated, parse_partial},
      {"0002147483647", parse_whole, parse_whole},
      {"9223372036854775807", parse_saturated, parse_whole},
      {"-9223372036854775808", parse_saturated, parse_whole},
      {"9223372036854775808", parse_saturated, parse_saturated},
      {"-9223372036854775809", parse_saturated, parse_saturated},
      {"99999999999999999999 ", parse_saturated, parse_saturated},
      {"-99999999999999999999x", parse_saturated, parse_saturated},
  };
  for (const status_case& c : cases) {
    const parse_result r32 = parse_int32_read(c.text.c_str());
    const parse_result r64 = parse_int64_read(c.text.c_str());
    // Comparing names makes a failure print words instead of enumerator numbers; EXPECT_STREQ
    // compares the characters, not the pointers.
    EXPECT_STREQ(status_name(r32.status), status_name(c.status32))
        << testing::PrintToString(c.text);
    EXPECT_STREQ(status_name(r64.status), status_name(c.status64))
        << testing::PrintToString(c.text);
  }
}

// The result is true when the text spells false, in any mix of case and with white space around
// it. An unset variable (null), "0" and "no" all give false, as does a word that merely begins
// with or is cut short of "false".
TEST(omp_env_false, takes_openmp_spellings_of_false) {
  // The texts are plain pointers because one row is null, which a std::string cannot be built
  // from. The last row's literal is split since f and a are hex digits that the escape would take
  // in.
  const std::pair<const char*, bool> cases[] = {
      {"false", true},
      {"FALSE", true},
      {"False", true},
      {"fAlSe", true},
      {" false", true},
      {"false ", true},
      {"\tfalse\n", true},
      {nullptr, false},
      {"", false},
      {"true", false},
      {"TRUE", false},
      {"0", false},
      {"no", false},
      {"fals", false},
      {"falsey", false},
      {"false x", false},
      {"f", false},
      {"  ", false},
      {"\xa0"
       "false",
       false},
  };
  for (const auto& [text, is_false] : cases) {
    // The null row needs its own label, because the std::string in the message must not be built
    // from null.
    EXPECT_EQ(omp_env_false(text), is_false)
        << (text == nullptr ? "(unset)" : testing::PrintToString(std::string(text)));
  }
}

// A text and the exact note expected for it, newline included; an empty note means the argument
// was read as typed.
struct note_case {
  std::string text;
  std::string note;
};

// Repeats a whole string, which the std::string fill constructor cannot do for multi-byte
// characters such as "\xc3\xa9". Zero or fewer times gives an empty string.
std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int k = 0; k < times; ++k) {
    all += text;
  }
  return all;
}

TEST(argument_note, names_what_was_not_read_as_typed) {
  // The long rows count characters, not bytes. A 7, 58 two-byte characters and a three-byte one
  // make 60 characters in 120 bytes, and are quoted in full. With 59 two-byte characters the 60
  // are used up, so the four-byte one after them is dropped whole and the ellipsis (\xe2\x80\xa6)
  // follows. A \x01 counts once though it prints as four characters, and a stray \xa0 counts once
  // and passes through unchanged.
  const note_case threads[] = {
      // plain numbers, with the white space and sign the grammar allows
      {"42", ""},
      {"  42", ""},
      {"+7", ""},
      {"-5", ""},
      {"-0", ""},
      {"0042", ""},
      {"2147483647", ""},
      {"-2147483648", ""},
      // white space after the number, as a script's newline: read whole
      {"8\n", ""},
      {" 8 \t", ""},
      // read in part
      {"1e9", "pibench: note: THREADS \"1e9\" was read as 1\n"},
      {"3.9", "pibench: note: THREADS \"3.9\" was read as 3\n"},
      {"42 17", "pibench: note: THREADS \"42 17\" was read as 42\n"},
      {"-12abc", "pibench: note: THREADS \"-12abc\" was read as -12\n"},
      // no number at all: read as 0
      {"abc", "pibench: note: THREADS \"abc\" was read as 0\n"},
      {"", "pibench: note: THREADS \"\" was read as 0\n"},
      {"   ", "pibench: note: THREADS \"   \" was read as 0\n"},
      {"-", "pibench: note: THREADS \"-\" was read as 0\n"},
      {"--version", "pibench: note: THREADS \"--version\" was read as 0\n"},
      // saturated, with or without more after the digits
      {"99999999999",
       "pibench: note: THREADS \"99999999999\" is past 2147483647 and was read as 2147483647\n"},
      {"2147483648",
       "pibench: note: THREADS \"2147483648\" is past 2147483647 and was read as 2147483647\n"},
      {"-2147483649",
       "pibench: note: THREADS \"-2147483649\" is past -2147483648 and was read as "
       "-2147483648\n"},
      {"99999999999x",
       "pibench: note: THREADS \"99999999999x\" is past 2147483647 and was read as 2147483647\n"},
      // the note stays one line, whatever the text holds
      {"4\n2", "pibench: note: THREADS \"4\\n2\" was read as 4\n"},
      {"4\"\\\x01\x7f\t", "pibench: note: THREADS \"4\\\"\\\\\\x01\\x7f\\t\" was read as 4\n"},
      // a long one is quoted to its 60th character, then an ellipsis; a UTF-8
      // sequence, or an escaped byte, is one character
      {std::string(60, '9'), "pibench: note: THREADS \"" + std::string(60, '9') +
                                 "\" is past 2147483647 and was read as 2147483647\n"},
      {std::string(61, '9'), "pibench: note: THREADS \"" + std::string(60, '9') +
                                 "\xe2\x80\xa6\" is past 2147483647 and was read as 2147483647\n"},
      {std::string(100000, '9'), "pibench: note: THREADS \"" + std::string(60, '9') +
                                     "\xe2\x80\xa6\" is past 2147483647 and was read as "
                                     "2147483647\n"},
      {"7" + repeated("\xc3\xa9", 58) + "\xe2\x82\xac",
       "pibench: note: THREADS \"7" + repeated("\xc3\xa9", 58) + "\xe2\x82\xac\" was read as 7\n"},
      {"7" + repeated("\xc3\xa9", 59) + "\xf0\x9f\x98\x80!",
       "pibench: note: THREADS \"7" + repeated("\xc3\xa9", 59) + "\xe2\x80\xa6\" was read as 7\n"},
      {"7\xf0\x9f\x98\x80\xe2\x82\xac" + repeated("\xc3\xa9", 57) + "!x",
       "pibench: note: THREADS \"7\xf0\x9f\x98\x80\xe2\x82\xac" + repeated("\xc3\xa9", 57) +
           "\xe2\x80\xa6\" was read as 7\n"},
      {"4" + repeated("\x01", 70),
       "pibench: note: THREADS \"4" + repeated("\\x01", 59) + "\xe2\x80\xa6\" was read as 4\n"},
      {"7" + repeated("\xa0", 70),
       "pibench: note: THREADS \"7" + repeated("\xa0", 59) + "\xe2\x80\xa6\" was read as 7\n"},
  };
  for (const note_case& c : threads) {
    // The text and the result must come from the same string, since the note quotes the one and
    // reports the value of the other.
    EXPECT_EQ(argument_note("pibench", "THREADS", c.text.c_str(), parse_int32_read(c.text.c_str())),
              c.note)
        << testing::PrintToString(c.text);
  }
  // argument_note is not told which width was used: it gets just the names, the text and the
  // result. These rows check that the limit it prints follows the 64-bit reader, so 99999999999,
  // saturated in the table above, needs no note here.
  const note_case steps[] = {
      // pibench-mpi's steps are 64-bit
      {"99999999999", ""},
      {"9223372036854775807", ""},
      {"9223372036854775808",
       "pibench-mpi: note: STEPS \"9223372036854775808\" is past 9223372036854775807 and was "
       "read as 9223372036854775807\n"},
      {"-99999999999999999999",
       "pibench-mpi: note: STEPS \"-99999999999999999999\" is past -9223372036854775808 and was "
       "read as -9223372036854775808\n"},
      {"1e12", "pibench-mpi: note: STEPS \"1e12\" was read as 1\n"},
  };
  for (const note_case& c : steps) {
    EXPECT_EQ(
        argument_note("pibench-mpi", "STEPS", c.text.c_str(), parse_int64_read(c.text.c_str())),
        c.note)
        << testing::PrintToString(c.text);
  }
}

}  // namespace
