/*
 * sim_profile_direct.cpp: a filter read from profile text without a parse tree.
 *
 * The lexical rules are PlainJson's (blanks, // and block comments between tokens); every
 * check is one the tree reading makes, so an accepted filter equals what it would give.
 */
#include "sim_profile_direct.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "sim_internal.h"
#include "sim_profile_plain.h"

namespace ducolib_sim::reading {
namespace {

// Reads one filter object by recursive descent over the profile text, without building any tree.
// Direct holds the text and a cursor; object() walks braces, keys and commas and passes each key
// to a lambda that reads the value. A false from any reader travels up unchanged and means
// "declined", not "invalid". The caller's position moves only when the whole filter was accepted.
// The limits and key names must stay in step with ProfileReader's, or the two ways of reading
// would disagree.
constexpr uint64_t kRateMax = 1000000000000ull;

// The readers do not rewind: after a false the cursor may stand in the middle of a value. Only
// take, peek and literal move past nothing but blanks when they fail, so alternatives may be tried
// after them.
class Direct {
  public:
    Direct(std::string_view text, size_t pos) : t_(text), p_(pos) {}
    size_t pos() const { return p_; }

    // f should arrive fresh: an absent optional key leaves its field as it was, and a declined
    // filter may already have a new name or index. Each accepted key sets one bit in seen; an
    // unknown key leaves bit at 0 and a repeated one finds its bit set, and both decline.
    bool filter(Filter &f, std::vector<Counter> &scratch) {
        enum : unsigned { kName = 1, kIndex = 2, kEnhanced = 4, kTemplate = 8, kCounters = 16 };
        unsigned seen = 0;
        scratch.clear();
        const bool ok = object([&](std::string_view key) {
            unsigned bit = 0;
            if (key == "name") {
                std::string_view s;
                if (!string(s) || s.empty() || s.size() > detail::kMaxFilterName) return false;
                f.name.assign(s);
                bit = kName;
            } else if (key == "index") {
                uint64_t n = 0;
                if (!integer(n, 0xffffffffu) || n == 0) return false;
                f.index = static_cast<uint32_t>(n);
                bit = kIndex;
            } else if (key == "enhanced") {
                uint64_t n = 0;
                // literal matches a prefix only. For "truex" it takes "true", and the filter is
                // then declined in object(), which finds x where a comma or closing brace must be.
                if (literal("true")) {
                    f.enhanced = kEnhancedA20;
                } else if (literal("false")) {
                    f.enhanced = 0;
                } else if (integer(n, 15)) {
                    f.enhanced = static_cast<uint8_t>(n);
                } else {
                    return false;
                }
                bit = kEnhanced;
            } else if (key == "template_index") {
                uint64_t n = 0;
                if (!integer(n, 0xffffffffu)) return false;
                f.template_index = static_cast<uint32_t>(n);
                bit = kTemplate;
            } else if (key == "counters") {
                if (!counters(scratch)) return false;
                bit = kCounters;
            }
            if (bit == 0 || (seen & bit)) return false;
            seen |= bit;
            return true;
        });
        if (!ok || (seen & (kName | kIndex)) != (kName | kIndex)) return false;
        // Must run before the counters are moved out below, because keys_ holds views of the names
        // in scratch.
        if (!unique_names(scratch)) return false;
        // Done after the whole object is read, since "enhanced" may come after "counters" in the
        // text.
        if (f.enhanced != 0)
            for (Counter &c : scratch) c.local = {};
        f.counters.assign(std::make_move_iterator(scratch.begin()),
                          std::make_move_iterator(scratch.end())); /* exactly its size */
        return true;
    }

  private:
    std::string_view t_;
    size_t p_;
    std::vector<std::pair<uint8_t, std::string_view>> keys_; /* of the counters being read */

    bool at_end() const { return p_ >= t_.size(); }

    /* Blanks and comments; false on a malformed comment. Most tokens follow without any. */
    bool space() {
        if (!at_end() && t_[p_] > ' ' && t_[p_] != '/') return true;
        return skip_blanks();
    }
    [[gnu::noinline]] bool skip_blanks() { return skip_blanks_and_comments(t_, p_); }

    bool peek(char c) { return space() && !at_end() && t_[p_] == c; }
    // Skips blanks even when c does not follow, but never the token itself.
    bool take(char c) {
        if (!peek(c)) return false;
        p_++;
        return true;
    }

    /* A string of printable ASCII without escapes. */
    bool string(std::string_view &out) {
        // The result is a view into the text, so callers copy what they keep. Refusing backslashes
        // means the raw bytes already are the value and nothing needs decoding. A string without a
        // closing quote runs to the end of the text and is declined.
        if (!take('"')) return false;
        const size_t start = p_;
        for (; p_ < t_.size(); p_++) {
            const auto c = static_cast<unsigned char>(t_[p_]);
            if (c == '"') {
                out = t_.substr(start, p_ - start);
                p_++;
                return true;
            }
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        }
        return false;
    }

    /* A non-negative integer of at most `max`, written without fraction or exponent. */
    bool integer(uint64_t &out, uint64_t max) {
        if (!space() || at_end()) return false;
        const size_t start = p_;
        uint64_t n = 0;
        while (!at_end() && t_[p_] >= '0' && t_[p_] <= '9') {
            const auto d = static_cast<uint64_t>(t_[p_] - '0');
            // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161, a next
            // digit 5 gives exactly the 64-bit maximum and passes; for 6 the bound is
            // 1844674407370955160, so it is declined.
            if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
            n = n * 10 + d;
            p_++;
        }
        // No digits at all (as in -1), a leading zero (007, though a lone 0 is fine) or a value
        // above max declines.
        if (p_ == start || (t_[start] == '0' && p_ - start > 1) || n > max) return false;
        if (!at_end() && (t_[p_] == '.' || t_[p_] == 'e' || t_[p_] == 'E')) return false;
        out = n;
        return true;
    }

    bool literal(std::string_view word) {
        if (!space() || t_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    /* An object whose members `member(key)` reads, value included. */
    template <typename F>
    bool object(F &&member) {
        // member must consume its whole value. A trailing comma is declined, because after a comma
        // another quoted key has to follow.
        if (!take('{')) return false;
        if (take('}')) return true;
        while (true) {
            std::string_view key;
            if (!string(key) || !take(':') || !member(key)) return false;
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }

    bool counters(std::vector<Counter> &out) {
        if (!take('[')) return false;
        if (take(']')) return true;
        while (true) {
            // A counter that fails half-way stays in out; filter() clears the vector at its next
            // start.
            if (!counter(out.emplace_back())) return false;
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    bool counter(Counter &c) {
        enum : unsigned { kName = 1, kType = 2, kLocal = 4, kRemote = 8 };
        unsigned seen = 0;
        const bool ok = object([&](std::string_view key) {
            unsigned bit = 0;
            if (key == "name") {
                std::string_view s;
                if (!string(s) || s.empty() || s.size() > detail::kMaxCounterName) return false;
                c.name.assign(s);
                bit = kName;
            } else if (key == "type") {
                std::string_view s;
                if (!string(s)) return false;
                if (s == "counter")
                    c.kind = Kind::counter;
                else if (s == "policer")
                    c.kind = Kind::policer;
                else if (s == "hierarchical-policer")
                    c.kind = Kind::hpolicer;
                else if (s == "type4")
                    c.kind = Kind::type4;
                else
                    return false;
                bit = kType;
            } else if ((key == "local" || key == "remote") && (seen & kType)) {
                // Reached only once the type is known, since the kind decides which entry names
                // are valid. A half that precedes "type" leaves bit at 0 and declines. As "type"
                // cannot be repeated, the kind cannot change after a half was read.
                if (!half(c.kind, key == "local" ? c.local : c.remote)) return false;
                bit = key == "local" ? kLocal : kRemote;
            }
            if (bit == 0 || (seen & bit)) return false;
            seen |= bit;
            return true;
        });
        return ok && (seen & (kName | kType)) == (kName | kType);
    }

    bool half(Kind kind, std::array<Count, 3> &half) {
        // A plain counter's half is itself a count object, kept in slot 0; the other kinds nest
        // one count object per named entry.
        if (kind == Kind::counter) return count(half[0]);
        static constexpr std::array<std::string_view, 3> kPolicer = {"out_of_spec", "offered",
                                                                     "transmitted"};
        static constexpr std::array<std::string_view, 3> kHpolicer = {"aggregate", "premium", ""};
        static constexpr std::array<std::string_view, 3> kType4 = {"first", "second", ""};
        // The position of a name is its slot in half: a policer's "offered" goes to half[1]. The
        // order must match ProfileReader::entry_names.
        const auto &names = kind == Kind::policer    ? kPolicer
                            : kind == Kind::hpolicer ? kHpolicer
                                                     : kType4;
        unsigned seen = 0;
        return object([&](std::string_view key) {
            for (size_t i = 0; i < names.size(); i++) {
                if (names[i].empty() || key != names[i]) continue;
                if (seen & (1u << i)) return false;
                seen |= 1u << i;
                return count(half[i]);
            }
            return false;
        });
    }

    bool count(Count &c) {
        unsigned seen = 0;
        return object([&](std::string_view key) {
            constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
            unsigned bit = 0;
            bool ok = false;
            if (key == "packets") {
                // The comma sets bit whether or not integer succeeded; ok alone carries the
                // result, and stays false for an unknown key. An empty object is accepted and
                // leaves c unchanged.
                ok = integer(c.packets, kMax), bit = 1;
            } else if (key == "bytes") {
                ok = integer(c.bytes, kMax), bit = 2;
            } else if (key == "pps") {
                ok = integer(c.pps, kRateMax), bit = 4;
            } else if (key == "bps") {
                ok = integer(c.bps, kRateMax), bit = 8;
            }
            if (!ok || (seen & bit)) return false;
            seen |= bit;
            return true;
        });
    }

    /* Counter names unique by read type, as the tree reading demands. */
    bool unique_names(const std::vector<Counter> &counters) {
        keys_.clear();
        for (const Counter &c : counters)
            keys_.emplace_back(detail::counter_key_type(c.kind), c.name);
        // Sorting brings equal pairs side by side, so one pass over neighbours finds duplicates.
        // Only the keys are sorted; the counters keep their order in the text.
        std::sort(keys_.begin(), keys_.end());
        return std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end();
    }
};

}  // namespace

bool read_filter_direct(std::string_view text, size_t &pos, Filter &f,
                        std::vector<Counter> &scratch) {
    Direct d(text, pos);
    if (!d.filter(f, scratch)) return false;
    pos = d.pos();
    return true;
}

}  // namespace ducolib_sim::reading
