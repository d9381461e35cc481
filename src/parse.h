// Command-line numbers, and the note on one read otherwise than typed.
#pragma once

#include <cstdint>
#include <string>

// atoi's grammar: leading white space, an optional sign, decimal digits up to
// the first other character; text with no leading number gives 0. Unlike
// atoi, a value beyond the signed 32-bit range saturates to its nearer end.
std::int32_t parse_int32(const char* text);

// The same grammar over the signed 64-bit range, saturating at its ends.
std::int64_t parse_int64(const char* text);

// How a text was read by that grammar:
// - whole: a plain number, with nothing after it but white space;
// - partial: something other than white space follows the number, or there
//   is no number at all (read as 0);
// - saturated: the number is beyond the range and was read as its nearer end,
//   whatever follows it.
enum parse_status { parse_whole, parse_partial, parse_saturated };

struct parse_result {
  std::int64_t value;
  parse_status status;
};

// parse_int32 and parse_int64, with how the text was read.
parse_result parse_int32_read(const char* text);
parse_result parse_int64_read(const char* text);

// Whether an OpenMP boolean environment variable's value is false: "false"
// in any case, with white space around it allowed. A null text (unset) is not.
bool omp_env_false(const char* text);

// The note on a number argument, with a newline: `<program>: note: NAME
// "TEXT" was read as V` when it was not read whole, `... is past LIMIT and
// was read as LIMIT` when it saturated; empty when it was read whole. TEXT's
// control characters, quotes and backslashes are escaped, so the note stays
// one line, and of a TEXT past 60 characters the first 60 are quoted, then
// "…".
std::string argument_note(const char* program, const char* name, const char* text,
                          const parse_result& read);
