/*
 * sim_profile_plain.h: the fast reader of profile text.
 *
 * PlainJson is the first reader a profile meets: when it gives up, the text is read again by
 * nlohmann-json's parser into the same SAX handler (ProfileReader::run), so what it accepts must
 * give exactly the events nlohmann-json would give. A handler with direct_value(text, pos) may
 * take a whole value from the text itself (advancing pos) in place of its events.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ducolib_sim::reading {

/* Moves `p` past blanks and line or block comments of `t`; false on a malformed comment. */
inline bool skip_blanks_and_comments(std::string_view t, size_t &p) {
    while (p < t.size()) {
        const char c = t[p];
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            p++;
        } else if (c == '/') {
            if (p + 1 >= t.size()) return false;
            if (t[p + 1] == '/') {
                const size_t end = t.find('\n', p + 2);
                p = end == std::string_view::npos ? t.size() : end + 1;
            } else if (t[p + 1] == '*') {
                const size_t end = t.find("*/", p + 2);
                if (end == std::string_view::npos) return false;
                p = end + 2;
            } else {
                return false;
            }
        } else {
            return true;
        }
    }
    return true;
}

/* A reader of plain JSON text (ASCII strings without \u escapes, comments allowed) that gives
 * the same SAX events as nlohmann-json's parser, several times faster. It gives up (false) at
 * anything else, syntax errors included; the caller then reads the text with nlohmann-json,
 * which reports the fault in its words. */
template <typename Sax>
class PlainJson {
  public:
    PlainJson(std::string_view text, Sax &sax) : t_(text), sax_(sax) {}

    bool parse() {
        std::vector<char> open; /* '{' or '[' of each open container */
        bool want_value = true;
        while (true) {
            if (!space()) return false;
            if (want_value) {
                if (at_end()) return false;
                if constexpr (requires(Sax & s, size_t & at) { s.direct_value(t_, at); }) {
                    if (sax_.direct_value(t_, p_)) {  // taken whole by the handler
                        want_value = false;
                        continue;
                    }
                }
                const char c = t_[p_];
                if (c == '{' || c == '[') {
                    p_++;
                    open.push_back(c);
                    if (c == '{' ? !sax_.start_object(kUnknown) : !sax_.start_array(kUnknown))
                        return false;
                    if (!space()) return false;
                    if (!at_end() && t_[p_] == (c == '{' ? '}' : ']')) {
                        p_++;
                        open.pop_back();
                        if (c == '{' ? !sax_.end_object() : !sax_.end_array()) return false;
                        want_value = false;
                        continue;
                    }
                    if (c == '{' && !member_key()) return false;
                    continue;
                }
                if (!scalar()) return false;
                want_value = false;
                continue;
            }
            if (open.empty()) return at_end();
            if (at_end()) return false;
            const char c = t_[p_++];
            if (c == ',') {
                if (open.back() == '{' && (!space() || !member_key())) return false;
                want_value = true;
            } else if (c == (open.back() == '{' ? '}' : ']')) {
                const bool object = open.back() == '{';
                open.pop_back();
                if (object ? !sax_.end_object() : !sax_.end_array()) return false;
            } else {
                return false;
            }
        }
    }

  private:
    static constexpr size_t kUnknown = static_cast<size_t>(-1);
    std::string_view t_;
    Sax &sax_;
    size_t p_ = 0;
    std::string buf_;

    bool at_end() const { return p_ >= t_.size(); }

    /* Skips blanks and comments; false on a malformed comment. */
    bool space() { return skip_blanks_and_comments(t_, p_); }

    /* A string at p_ into buf_. */
    bool string_token() {
        if (at_end() || t_[p_] != '"') return false;
        buf_.clear();
        for (size_t i = p_ + 1; i < t_.size(); i++) {
            const auto c = static_cast<unsigned char>(t_[i]);
            if (c == '"') {
                p_ = i + 1;
                return true;
            }
            if (c < 0x20 || c >= 0x80) return false;
            if (c != '\\') {
                size_t run = i + 1;  // plain characters up to the next quote or escape
                while (run < t_.size() && t_[run] != '"' && t_[run] != '\\' &&
                       static_cast<unsigned char>(t_[run]) >= 0x20 &&
                       static_cast<unsigned char>(t_[run]) < 0x80)
                    run++;
                buf_.append(t_.substr(i, run - i));
                i = run - 1;
                continue;
            }
            if (++i >= t_.size()) return false;
            switch (t_[i]) {
                case '"':
                case '\\':
                case '/':
                    buf_ += t_[i];
                    break;
                case 'b':
                    buf_ += '\b';
                    break;
                case 'f':
                    buf_ += '\f';
                    break;
                case 'n':
                    buf_ += '\n';
                    break;
                case 'r':
                    buf_ += '\r';
                    break;
                case 't':
                    buf_ += '\t';
                    break;
                default:
                    return false;
            }
        }
        return false;
    }

    bool member_key() {
        if (!string_token() || !sax_.key(buf_) || !space() || at_end() || t_[p_] != ':')
            return false;
        p_++;
        return true;
    }

    bool literal(std::string_view word) {
        if (t_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number() {
        const size_t start = p_;
        const bool negative = t_[p_] == '-';
        if (negative) p_++;
        if (at_end() || !digit(t_[p_])) return false;
        if (t_[p_] == '0') {
            p_++;
        } else {
            while (!at_end() && digit(t_[p_])) p_++;
        }
        bool integral = true;
        if (!at_end() && t_[p_] == '.') {
            integral = false;
            if (++p_ >= t_.size() || !digit(t_[p_])) return false;
            while (!at_end() && digit(t_[p_])) p_++;
        }
        if (!at_end() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            integral = false;
            p_++;
            if (!at_end() && (t_[p_] == '+' || t_[p_] == '-')) p_++;
            if (at_end() || !digit(t_[p_])) return false;
            while (!at_end() && digit(t_[p_])) p_++;
        }
        const std::string_view token = t_.substr(start, p_ - start);
        if (integral) {
            uint64_t n = 0;
            bool overflow = false;
            for (char c : token.substr(negative ? 1 : 0)) {
                const auto d = static_cast<uint64_t>(c - '0');
                overflow = overflow || n > (std::numeric_limits<uint64_t>::max() - d) / 10;
                n = n * 10 + d;
            }
            if (!negative && !overflow) return sax_.number_unsigned(n);
            if (negative && !overflow && n <= uint64_t{1} << 63)
                return sax_.number_integer(n == uint64_t{1} << 63
                                               ? std::numeric_limits<int64_t>::min()
                                               : -static_cast<int64_t>(n));
        }
        buf_.assign(token);
        char *end = nullptr;
        const double d = std::strtod(buf_.c_str(), &end);
        if (end != buf_.c_str() + buf_.size() || !std::isfinite(d)) return false;
        return sax_.number_float(d, buf_);
    }

    bool scalar() {
        const char c = t_[p_];
        if (c == '"') return string_token() && sax_.string(buf_);
        if (c == '-' || digit(c)) return number();
        if (c == 't') return literal("true") && sax_.boolean(true);
        if (c == 'f') return literal("false") && sax_.boolean(false);
        if (c == 'n') return literal("null") && sax_.null();
        return false;
    }
};

}  // namespace ducolib_sim::reading
