/*
 * sim_profile_values.cpp: a profile's values and keys, each refused with what it should be.
 *
 * Keys starting with '_' are comments; any other unknown key is refused, so that a misspelt key
 * is not silently ignored.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "sim_profile_reader.h"

namespace ducolib_sim::reading {

const char *ProfileReader::type_name(const Value &v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::string:
            return "a string";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::number_float:
            return "a fraction";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "a number";
        default:
            return "something else";
    }
}

/* Refuses a key of the object `v` that is neither in `keys` nor a comment: `what` and the
 * keys that are known, e.g. "unknown key (expected one of: a, b)". */
void ProfileReader::refuse_unknown_keys(const Value &v, std::span<const std::string_view> keys,
                                        const char *what) {
    for (const auto &[k, _] : v.items()) {
        if (!k.empty() && k[0] == '_') continue;
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
        Scope s(*this, k);
        std::string list;
        for (auto key : keys) list += (list.empty() ? "" : ", ") + std::string(key);
        fail(what + list + ")");
    }
}

void ProfileReader::expect_object(const Value &v, std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) fail(std::string("must be an object, not ") + type_name(v));
    refuse_unknown_keys(v, std::span(keys.begin(), keys.size()), "unknown key (expected one of: ");
}

/* A whole number beyond every integer type (2^64, 1e30): the JSON reader keeps it as a
 * fraction, but it is an integer out of the field's range. */
bool ProfileReader::beyond_integers(const Value &v) {
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    return std::isfinite(d) && d == std::floor(d) && (d >= 0x1p64 || d < -0x1p63);
}

uint64_t ProfileReader::unsigned_value(const Value &v, uint64_t max) {
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n > max) fail("must be at most " + std::to_string(max));
        return n;
    }
    if (beyond_integers(v))
        fail(v.get<double>() < 0 ? "must not be negative"
                                 : "must be at most " + std::to_string(max));
    if (v.is_number_integer()) fail("must not be negative");
    fail(std::string("must be a non-negative integer, not ") + type_name(v));
}

/* An integer as int64_t; an unsigned one beyond its range saturates rather than wrapping
 * to a negative value that a range check would let through. */
int64_t ProfileReader::signed_value(const Value &v) {
    if (v.is_number_unsigned())
        return static_cast<int64_t>(std::min<uint64_t>(
            v.get<uint64_t>(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    return v.get<int64_t>();
}

bool ProfileReader::bool_value(const Value &v) {
    if (!v.is_boolean()) fail(std::string("must be true or false, not ") + type_name(v));
    return v.get<bool>();
}

std::string ProfileReader::name_value(const Value &v, size_t max, const char *what) {
    if (!v.is_string()) fail(std::string("must be a string, not ") + type_name(v));
    const auto &s = v.get_ref<const std::string &>();
    if (s.empty()) fail(std::string(what) + " must not be empty");
    if (s.size() > max)
        fail(std::string(what) + " has " + std::to_string(s.size()) + " characters, at most " +
             std::to_string(max) + " are allowed");
    if (s.find('\0') != std::string::npos) fail(std::string(what) + " contains a NUL");
    return s;
}

}  // namespace ducolib_sim::reading
