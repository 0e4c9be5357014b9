/*
 * sim_profile_path.cpp: the text of a profile path and the line of the value it names.
 *
 * The scanner walks the profile's text again along the path, passing over comments, strings
 * and nested values without recursion, and remembers the deepest part of the path it reached.
 */
#include "sim_profile_path.h"

#include <cstring>

namespace ducolib_sim::reading {

std::string path_text(const Path &path) {
    std::string out;
    for (const auto &p : path) {
        if (!p.is_index) {
            if (!out.empty()) out += '.';
            out += p.key;
        } else {
            out += '[' + std::to_string(p.index) + ']';
        }
    }
    return out.empty() ? "(top level)" : out;
}

namespace {

/* Finds the line of the value at `path` by scanning the text; the deepest part found counts. */
class Locator {
  public:
    explicit Locator(std::string_view text) : text_(text) {}

    size_t line_of(const Path &path) {
        pos_ = 0;
        best_ = 0;
        skip_space();
        best_ = pos_;
        descend(path, 0);
        size_t line = 1;
        for (size_t i = 0; i < best_ && i < text_.size(); i++)
            if (text_[i] == '\n') line++;
        return line;
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t best_ = 0;

    bool at_end() const { return pos_ >= text_.size(); }
    void skip_space() {
        while (!at_end()) {
            char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                pos_++;
            } else if (text_.substr(pos_, 2) == "//") {
                while (!at_end() && text_[pos_] != '\n') pos_++;
            } else if (text_.substr(pos_, 2) == "/*") {
                size_t end = text_.find("*/", pos_ + 2);
                pos_ = end == std::string_view::npos ? text_.size() : end + 2;
            } else {
                break;
            }
        }
    }
    std::string read_string() {
        std::string s;
        pos_++;  // opening quote
        while (!at_end() && text_[pos_] != '"') {
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
                s += text_[pos_ + 1];
                pos_ += 2;
            } else {
                s += text_[pos_++];
            }
        }
        pos_++;
        return s;
    }
    /* Skips one value; iterative, so that any nesting depth (comment keys may hold anything)
     * is passed over. */
    void skip_value() {
        skip_space();
        if (at_end()) return;
        char c = text_[pos_];
        if (c == '"') {
            read_string();
            return;
        }
        if (c != '{' && c != '[') {
            while (!at_end() && std::strchr(",]} \t\r\n/", text_[pos_]) == nullptr) pos_++;
            return;
        }
        size_t depth = 0;
        while (!at_end()) {
            c = text_[pos_];
            if (c == '"') {
                read_string();
                continue;
            }
            if (c == '/' && (text_.substr(pos_, 2) == "//" || text_.substr(pos_, 2) == "/*")) {
                skip_space();
                continue;
            }
            pos_++;
            if (c == '{' || c == '[') {
                depth++;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return;
            }
        }
    }
    // Past the value at pos_ and the comma after it; false when no member follows.
    bool skip_to_next() {
        skip_value();
        skip_space();
        if (at_end() || text_[pos_] != ',') return false;
        pos_++;
        return true;
    }
    // The value of path[i] starts at pos_: the best place so far; on to path[i + 1].
    void enter(const Path &path, size_t i) {
        best_ = pos_;
        descend(path, i + 1);
    }
    void descend(const Path &path, size_t i) {
        if (i == path.size()) return;
        skip_space();
        if (at_end()) return;
        if (!path[i].is_index) {
            const std::string &key = path[i].key;
            if (text_[pos_] != '{') return;
            pos_++;
            while (true) {
                skip_space();
                if (at_end() || text_[pos_] != '"') return;
                std::string k = read_string();
                skip_space();
                if (!at_end() && text_[pos_] == ':') pos_++;
                skip_space();
                if (k == key) return enter(path, i);
                if (!skip_to_next()) return;
            }
        } else {
            size_t want = path[i].index;
            if (text_[pos_] != '[') return;
            pos_++;
            for (size_t n = 0;; n++) {
                skip_space();
                if (at_end() || text_[pos_] == ']') return;
                if (n == want) return enter(path, i);
                if (!skip_to_next()) return;
            }
        }
    }
};

}  // namespace

size_t line_of(std::string_view text, const Path &path) {
    return Locator(text).line_of(path);
}

}  // namespace ducolib_sim::reading
