/*
 * sim_profile_direct.h: one element of a profile's filters array, read from the text straight
 * into a Filter.
 *
 * read_filter_direct takes only what the tree reading (read_filter) would accept as it is:
 * known keys each at most once, no comment keys, plain strings and non-negative integers in
 * range, a counter's type before its halves, counter names unique. At anything else it
 * declines and leaves `pos` alone, so that the element is read through the tree, which gives
 * the refusal in its usual words.
 */
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "ducolib_sim.h"

namespace ducolib_sim::reading {

/* The filter whose text starts at `pos` (after blanks) into `f`; true and `pos` past it, or
 * false (declined). `scratch` is working space kept between calls. */
bool read_filter_direct(std::string_view text, size_t &pos, Filter &f,
                        std::vector<Counter> &scratch);

}  // namespace ducolib_sim::reading
