// Command-line numbers.
#pragma once

#include <cstdint>

// atoi's grammar: leading white space, an optional sign, decimal digits up to
// the first other character; text with no leading number gives 0. Unlike
// atoi, a value beyond the signed 32-bit range saturates to its nearer end.
std::int32_t parse_int32(const char* text);

// The same grammar over the signed 64-bit range, saturating at its ends.
std::int64_t parse_int64(const char* text);
