/*
 * sim_profile_path.h: where in a router profile a refusal points.
 *
 * A Path names a value as filters[2].counters[0].type; line_of finds the line of that value
 * in the profile's text (nlohmann-json gives no positions for values), the deepest part of the
 * path found counting.
 */
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ducolib_sim::reading {

/* One step of a JSON path: an object key, or an array position when `is_index`. */
struct PathPart {
    std::string key;
    size_t index = 0;
    bool is_index = false;
    PathPart(std::string k) : key(std::move(k)) {}
    PathPart(const char *k) : key(k) {}
    PathPart(std::string_view k) : key(k) {}
    PathPart(size_t i) : index(i), is_index(true) {}
};
using Path = std::vector<PathPart>;

/* "filters[2].counters[0].type"; "(top level)" for the empty path. */
std::string path_text(const Path &path);
/* The line (from 1) of the value at `path` in `text`. */
size_t line_of(std::string_view text, const Path &path);

/* A refusal of the profile: where and what. */
struct ProfileError {
    Path path;
    std::string what;
};

}  // namespace ducolib_sim::reading
