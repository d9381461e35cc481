// Sets of processors as text, in the kernel's list format.
#pragma once

#include <string>
#include <vector>

// "0-3,8,10-11": processor numbers, ascending, as ranges.
std::string processor_list(const std::vector<int>& cpus);

// The processors a list such as "0-3,8,10-11" names, ascending, as the
// kernel writes them (a cpuset, Cpus_allowed_list); empty for text that is
// not such a list.
std::vector<int> parse_processor_list(const std::string& text);
