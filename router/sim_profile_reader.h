/*
 * sim_profile_reader.h: the reader of a router profile, from its text to a Profile.
 *
 * run() parses with PlainJson (sim_profile_plain.h) and, when that gives up, with
 * nlohmann-json's parser, both into a TreeBuilder; the elements of the top-level filters array
 * are read one by one as they complete (take_filter), the rest of the document once it is
 * parsed (read). Under PlainJson an element is first offered to the direct reading
 * (sim_profile_direct.h), which fills a Filter from the text without a tree or declines. Its
 * members are defined by job: the parse and the document (sim_profile_reader.cpp), values and keys
 * (sim_profile_values.cpp), platform, engine and faults (sim_profile_settings.cpp), filters and
 * counters (sim_profile_filters.cpp). Every refusal is a ProfileError at the path of the value
 * being read.
 */
#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ducolib_sim.h"
#include "sim_internal.h"
#include "sim_profile_path.h"
#include "sim_profile_tree.h"

namespace ducolib_sim::reading {

class ProfileReader {
  public:
    /* `fast`: the fast reader first (false: nlohmann-json's alone, to compare the two).
     * `sink`: the filters go there as they are read, and the Profile's filters stay empty. */
    ProfileReader(std::string_view text, std::string_view source, bool fast = true,
                  const detail::FilterSink *sink = nullptr)
        : text_(text), source_(source), fast_(fast), sink_(sink) {}

    ParseResult run();

  private:
    std::string_view text_;
    std::string_view source_;
    bool fast_;
    const detail::FilterSink *sink_;
    Path path_;
    /* The top-level filters array, read as it is parsed. */
    size_t next_filter_ = 0;
    std::vector<Filter> filters_;
    std::map<uint32_t, size_t> filter_indices_; /* index -> position, for duplicates */
    std::map<std::string, size_t> filter_names_;
    std::optional<ProfileError> filters_error_;
    std::vector<Counter> scratch_; /* the direct reading's counters */

    /* The parse and the document. */
    ParseResult read(const Value &doc);
    void take_filter(const Value *value);
    bool take_direct_filter(std::string_view text, size_t &pos);
    void add_filter(const Value *tree, Filter &&f);
    std::string syntax_error(const json::parse_error &e);
    std::string value_error(const json::exception &e);
    void read_profile(const Value &doc, Profile &p);

    /* Values and keys. */
    [[noreturn]] void fail(const std::string &what) { throw ProfileError{path_, what}; }
    struct Scope {
        ProfileReader &r;
        Scope(ProfileReader &reader, PathPart part) : r(reader) {
            r.path_.push_back(std::move(part));
        }
        ~Scope() { r.path_.pop_back(); }
    };
    static const char *type_name(const Value &v);
    void refuse_unknown_keys(const Value &v, std::span<const std::string_view> keys,
                             const char *what);
    void expect_object(const Value &v, std::initializer_list<std::string_view> keys);
    static bool beyond_integers(const Value &v);
    uint64_t unsigned_value(const Value &v, uint64_t max);
    static int64_t signed_value(const Value &v);
    bool bool_value(const Value &v);
    std::string name_value(const Value &v, size_t max, const char *what);
    template <typename F>
    void optional_key(const Value &obj, const char *key, F &&f) {
        auto it = obj.find(key);
        if (it == obj.end()) return;
        Scope s(*this, std::string(key));
        f(*it);
    }

    /* Platform, engine and faults. */
    void read_platform(const Value &v, Platform &p);
    DbValue db_value(const Value &v);
    void read_engine(const Value &v, Engine &e);
    std::vector<Fault> read_faults(const Value &v);
    Fault read_fault(const Value &v);

    /* Filters and counters. */
    void read_filters(const Value &v, std::vector<Filter> &filters);
    void read_filter(const Value &v, Filter &f);
    static std::vector<std::string_view> entry_names(Kind k);
    void read_counter(const Value &v, Counter &c, bool enhanced);
    void read_half(const Value &v, Kind kind, std::array<Count, 3> &half);
    Count read_count(const Value &v);
};

}  // namespace ducolib_sim::reading
