/*
 * Checks processor_list and parse_processor_list against fixed examples in each direction, then
 * against each other by writing lists and reading them back.
 */
#include "processor_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(processor_list, writes_runs_as_ranges) {
  EXPECT_EQ(processor_list({}), "");
  EXPECT_EQ(processor_list({3}), "3");
  // Two neighbours are enough for a range: 10 and 11 become 10-11.
  EXPECT_EQ(processor_list({0, 1, 2, 3, 8, 10, 11}), "0-3,8,10-11");
  EXPECT_EQ(processor_list({0, 2, 4}), "0,2,4");
}

TEST(parse_processor_list, reads_what_the_kernel_writes) {
  EXPECT_EQ(parse_processor_list("0-3,8,10-11\n"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(parse_processor_list("5"), (std::vector<int>{5}));
  EXPECT_EQ(parse_processor_list("0-1"), (std::vector<int>{0, 1}));
  EXPECT_EQ(parse_processor_list(""), (std::vector<int>{}));
  EXPECT_EQ(parse_processor_list("\n"), (std::vector<int>{}));
  for (const std::vector<int>& cpus :
       {std::vector<int>{0}, {0, 1, 2, 3, 8, 10, 11}, {1, 3, 5}, {14}}) {
    EXPECT_EQ(parse_processor_list(processor_list(cpus)), cpus) << processor_list(cpus);
  }
  // Not a list: nothing, rather than a guess.
  for (const char* text : {"abc", "3-1", "0,3-1", "-3", "1--3", "1-", "2,1", "1,1", "0 1", "1;2",
                           "0-99999999", "7x"}) {
    // One bad item empties the whole result: 0,3-1 gives nothing, not the 0 before it, so callers
    // cannot tell malformed text from an empty list.
    EXPECT_EQ(parse_processor_list(text), (std::vector<int>{})) << text;
  }
}

}  // namespace
