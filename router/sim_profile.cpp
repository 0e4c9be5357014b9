/*
 * sim_profile.cpp: the router profile (JSON) into a Profile, with errors an operator can act on.
 *
 * Every refusal reads "SOURCE:LINE: PATH: what is wrong", PATH in the form
 * filters[2].counters[0].type. nlohmann-json gives no positions for values, so a small scanner
 * walks the text again along the path to find the line. Keys starting with '_' are comments;
 * any other unknown key is refused, so that a misspelt key is not silently ignored.
 * The filters of the top-level array are read one by one as the parser completes them and
 * dropped from the parse tree, so that a large router never has its whole tree in memory; the
 * first fault among them is reported where a whole-tree reading would have reported it (after
 * syntax, the top level, platform and engine).
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "ducolib_sim.h"
#include "sim_internal.h"

namespace ducolib_sim {
namespace {

using json = nlohmann::json;
/* One step of a JSON path: an object key, or an array position when `is_index`. */
struct PathPart {
    // For an array step the key stays empty, and for a key step the index stays 0; is_index alone
    // tells which of the two counts. An empty key is therefore still a valid object key.
    std::string key;
    size_t index = 0;
    bool is_index = false;
    // The constructors are not explicit, so that Path{"filters"} and Scope(*this, i) can turn a
    // string or a size_t loop counter into a step by themselves.
    PathPart(std::string k) : key(std::move(k)) {}
    PathPart(const char *k) : key(k) {}
    PathPart(std::string_view k) : key(k) {}
    PathPart(size_t i) : index(i), is_index(true) {}
};
using Path = std::vector<PathPart>;

// A dot goes only in front of a key that follows something, while array positions are attached
// directly. The steps "engine", "latency_ms" give engine.latency_ms, and a path that starts with a
// position gives [3] without a leading dot.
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

/* Finds the line of the value at `path` by scanning the text; the deepest part found counts. */
class Locator {
  public:
    // Keeps a view, not a copy: the text must outlive the Locator and be the same text that was
    // parsed, since the offsets found are counted in it.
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
    // The scan position. It can run ahead of best_ while members are skipped, which is why the
    // offset of the best match so far is kept apart from it.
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
    // Expects pos_ on the opening quote and leaves it after the closing one. Escapes are not
    // decoded: the backslash is dropped and the next character taken as it is, so that an escaped
    // quote does not end the string.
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
        // In a text that ends inside the string this steps one past the end; at_end() compares
        // with >=, so it still holds.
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
        // Numbers, true, false and null have no closing mark. They run up to a comma, a closing
        // bracket, a blank or the slash that starts a comment, and pos_ stays on that character
        // for the caller.
        if (c != '{' && c != '[') {
            while (!at_end() && std::strchr(",]} \t\r\n/", text_[pos_]) == nullptr) pos_++;
            return;
        }
        // Braces and brackets share one counter, which is enough because the parser has already
        // accepted their pairing. For [[1],2] it goes 1, 2, 1, 0, and the value ends where it
        // returns to 0.
        size_t depth = 0;
        while (!at_end()) {
            c = text_[pos_];
            // Strings are read whole here, and comments are skipped below, so that brackets inside
            // them do not change the depth.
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
        // A deeper value starts later in the text than the one around it, so overwriting best_ at
        // each level leaves the deepest match once the descent stops.
        best_ = pos_;
        descend(path, i + 1);
    }
    void descend(const Path &path, size_t i) {
        if (i == path.size()) return;
        skip_space();
        if (at_end()) return;
        if (!path[i].is_index) {
            const std::string &key = path[i].key;
            // The step asks for a key but the value is no object. The search ends here with best_
            // still on this value, which is the closest place to report.
            if (text_[pos_] != '{') return;
            pos_++;
            while (true) {
                skip_space();
                if (at_end() || text_[pos_] != '"') return;
                std::string k = read_string();
                skip_space();
                if (!at_end() && text_[pos_] == ':') pos_++;
                skip_space();
                // descend and enter call each other once per path step, so the recursion is as
                // deep as the path and not as deep as the text. Values beside the path go through
                // skip_value, which does not recurse.
                if (k == key) return enter(path, i);
                if (!skip_to_next()) return;
            }
        } else {
            size_t want = path[i].index;
            if (text_[pos_] != '[') return;
            pos_++;
            // Position n starts at pos_ on each turn. For index 2, two elements are skipped with
            // their commas and the third is entered; an array that is too short ends at its
            // bracket or at the missing comma.
            for (size_t n = 0;; n++) {
                skip_space();
                if (at_end() || text_[pos_] == ']') return;
                if (n == want) return enter(path, i);
                if (!skip_to_next()) return;
            }
        }
    }
};

// What fail() throws. The path is a copy of the reader's current path, because the Scope
// destructors shorten that one while the exception travels up. It is caught inside Reader and does
// not reach the caller of parse_profile.
struct ProfileError {
    Path path;
    std::string what;
};

/* A parsed JSON value: the part of nlohmann-json's interface the reader uses, over flat
 * vectors. An object's members are sorted by key (the order in which nlohmann's objects are
 * walked); of a repeated key the last value counts. */
struct Value {
    using value_t = json::value_t;
    // Declared here and defined after Value, since a Member holds a Value by value. std::vector
    // may be declared with the incomplete type, but operations that need its size must wait for
    // the definition.
    struct Member;

    Value() = default;
    Value(Value &&) = default;
    Value &operator=(Value &&) = default;
    // Trees are moved, not copied. A move hands over the child vectors, so the values in them keep
    // their addresses.
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    ~Value() = default; /* deep trees are emptied by release() first */

    // The kind decides which of the fields below is meaningful; the others keep their defaults.
    // Read a field only after checking the kind, because get() does not check it.
    value_t kind = value_t::null;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsigned_integer = 0;
    double fraction = 0;
    std::string text;
    std::vector<Value> elements;
    std::vector<Member> members;

    value_t type() const { return kind; }
    bool is_null() const { return kind == value_t::null; }
    bool is_object() const { return kind == value_t::object; }
    bool is_array() const { return kind == value_t::array; }
    bool is_string() const { return kind == value_t::string; }
    bool is_boolean() const { return kind == value_t::boolean; }
    bool is_number_unsigned() const { return kind == value_t::number_unsigned; }
    // Both parsers give a number without a minus sign as number_unsigned and one with it as
    // number_integer. Code that must tell the two apart has to ask is_number_unsigned() first, as
    // this test accepts both.
    bool is_number_integer() const {
        return kind == value_t::number_integer || kind == value_t::number_unsigned;
    }
    bool is_number_float() const { return kind == value_t::number_float; }

    template <typename T>
    T get() const {
        if constexpr (std::is_same_v<T, bool>) {
            return boolean;
        } else if constexpr (std::is_same_v<T, std::string>) {
            return text;
        } else if constexpr (std::is_same_v<T, double>) {
            return kind == value_t::number_float      ? fraction
                   : kind == value_t::number_unsigned ? static_cast<double>(unsigned_integer)
                                                      : static_cast<double>(integer);
        } else {
            // A plain cast without a range check: an unsigned number above the int64_t range would
            // come out negative as int64_t. signed_value() caps the number before that can happen.
            return kind == value_t::number_unsigned ? static_cast<T>(unsigned_integer)
                                                    : static_cast<T>(integer);
        }
    }
    template <typename T>
    const std::string &get_ref() const {
        return text;
    }

    size_t size() const; /* after Member: a vector of an incomplete type has no size yet */
    // No bounds check: the index must be below size(), and the value must be an array.
    const Value &operator[](size_t i) const { return elements[i]; }
    const std::vector<Member> &items() const { return members; }
    const Value *find(std::string_view key) const;
    // find() returns a pointer and null stands for the end, so the usual pattern of find, compare
    // with end() and dereference works as with nlohmann's iterators.
    const Value *end() const { return nullptr; }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
};

struct Value::Member {
    std::string first;
    Value second;
};

// A scalar gives 0, because its element vector is empty.
size_t Value::size() const {
    return is_object() ? members.size() : elements.size();
}

/* Empties a value's children bottom-up: recursively near the top, iteratively below, so that
 * any nesting depth is released without deep recursion. */
void release(Value &v, int depth = 0) {
    // Near the top plain recursion is enough and needs no extra memory. From depth 64 on the
    // subtree is emptied through a list on the heap, so the call stack stays bounded for any
    // input.
    if (depth < 64) {
        for (Value &e : v.elements) release(e, depth + 1);
        for (Value::Member &m : v.members) release(m.second, depth + 1);
    } else {
        // Values whose children have not been taken yet. Each one gives its children to this list
        // before it is destroyed, so its destructor finds empty vectors and does not descend.
        std::vector<Value> pending;
        auto take = [&pending](Value &from) {
            for (Value &e : from.elements) pending.push_back(std::move(e));
            for (Value::Member &m : from.members) pending.push_back(std::move(m.second));
            from.elements.clear();
            from.members.clear();
        };
        take(v);
        while (!pending.empty()) {
            // The value must leave the list before take() runs: take() appends to the same vector,
            // which may move its storage and would invalidate a reference to the last element.
            Value next = std::move(pending.back());
            pending.pop_back();
            take(next);
        }
    }
    // By now the children have no children of their own, so clearing is shallow. clear() also
    // keeps the vector's capacity, which lets the filters array reuse the same storage for one
    // filter after another.
    v.elements.clear();
    v.members.clear();
}

// A linear search that works on the members in place. After end_object() the keys are unique, so
// the first match is the only one.
const Value *Value::find(std::string_view key) const {
    for (const Member &m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

/* Builds Values from nlohmann-json's SAX events. Each element of the top-level "filters"
 * array goes to `on_filter` as soon as it is complete and is then dropped, so that the tree
 * never holds more than one filter; `on_filter(nullptr)` announces the start of such an array
 * (a repeated key replaces the earlier one). Syntax errors are thrown as nlohmann's
 * exceptions. */
class TreeBuilder {
  public:
    template <typename F>
    explicit TreeBuilder(F &&on_filter) : on_filter_(std::forward<F>(on_filter)) {}
    // Needed after a failed parse as well as after a good one: the default destructor would
    // recurse once per nesting level of whatever was built so far.
    ~TreeBuilder() { release(root); }
    // stack_ and filters_ point into this object's own tree; a copy would point into the tree of
    // the original.
    TreeBuilder(const TreeBuilder &) = delete;
    TreeBuilder &operator=(const TreeBuilder &) = delete;

    // Complete once the parse has succeeded, except that the top-level filters array is left
    // empty. Its kind is still array, and Reader::read_filters relies on that.
    Value root;

    // The events return true to tell the parser to go on. None of them returns false; faults in
    // the content are left to the Reader.
    bool null() { return scalar(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = json::value_t::boolean;
        v.boolean = b;
        return scalar(std::move(v));
    }
    bool number_integer(int64_t n) {
        Value v;
        v.kind = json::value_t::number_integer;
        v.integer = n;
        return scalar(std::move(v));
    }
    bool number_unsigned(uint64_t n) {
        Value v;
        v.kind = json::value_t::number_unsigned;
        v.unsigned_integer = n;
        return scalar(std::move(v));
    }
    bool number_float(double d, const std::string &) {
        Value v;
        v.kind = json::value_t::number_float;
        v.fraction = d;
        return scalar(std::move(v));
    }
    // The text is moved out of the parser's buffer. PlainJson allows for that by clearing its
    // buffer before it reads the next token.
    bool string(std::string &s) {
        Value v;
        v.kind = json::value_t::string;
        v.text = std::move(s);
        return scalar(std::move(v));
    }
    bool binary(json::binary_t &) { return true; }  // not in JSON text
    bool start_object(size_t) {
        Value &v = open();
        v.kind = json::value_t::object;
        // Room for the few members an object usually has, which saves the first reallocations.
        v.members.reserve(4);
        return true;
    }
    bool key(std::string &k) {
        key_ = std::move(k);
        // With one container open, the key belongs to the top-level object. Keys deeper down leave
        // the flag alone, so a "filters" inside "engine" is not taken for the real one.
        if (stack_.size() == 1) filters_key_ = key_ == "filters";
        return true;
    }
    // Puts the members in the form the readers expect, sorted by key and without repeats. This
    // must happen before close(), because close() may hand the object to on_filter_ at once.
    bool end_object() {
        auto &m = stack_.back()->members;
        auto before = [](const Value::Member &x, const Value::Member &y) {
            return x.first < y.first;
        };
        // The sort has to be stable: repeated keys must keep their text order, or the last of a
        // run would no longer be the last one written.
        if (m.size() > 16) {
            std::stable_sort(m.begin(), m.end(), before);
        } else {  // the usual few members: in place, without the merge buffer
            // An insertion sort that swaps only when the key is strictly smaller, so equal keys
            // stay in order here too.
            for (size_t i = 1; i < m.size(); i++)
                for (size_t j = i; j > 0 && before(m[j], m[j - 1]); j--) std::swap(m[j], m[j - 1]);
        }
        // Of a repeated key the last value counts: keep the last of each run.
        auto same = [](const Value::Member &x, const Value::Member &y) {
            return x.first == y.first;
        };
        // std::unique keeps the first of each run, and seen backwards that is the last one
        // written. The kept members gather at the end of the vector, and base() points to the
        // first of them. With a=1, a=2, b=3, the survivors are a=2, b=3 and one leftover in front
        // is erased. The search beforehand spares objects without repeats this work.
        if (std::adjacent_find(m.begin(), m.end(), same) != m.end())
            m.erase(m.begin(), std::unique(m.rbegin(), m.rend(), same).base());
        return close();
    }
    bool start_array(size_t) {
        // Must be worked out before open(), which pushes the new array and so changes the stack
        // size tested here.
        const bool filters = stack_.size() == 1 && filters_key_ && root.is_object();
        Value &v = open();
        v.kind = json::value_t::array;
        if (filters) {
            filters_ = &v;
            // Told before the first element arrives. When the key is repeated, this makes the
            // Reader forget the filters of the earlier array.
            on_filter_(nullptr);
        }
        return true;
    }
    bool end_array() {
        // Only the filters array itself matches; arrays inside a filter, such as its counters,
        // have other addresses. The pointer must be dropped now, because the array can move in
        // memory when further top-level members are added.
        if (stack_.back() == filters_) filters_ = nullptr;
        return close();
    }
    bool parse_error(size_t, const std::string &, const nlohmann::detail::exception &e) {
        // Each exception is thrown again as its own type, since throwing the base reference would
        // cut it down to the base class. Reader::run needs parse_error itself for its byte
        // position.
        if (const auto *pe = dynamic_cast<const json::parse_error *>(&e)) throw *pe;
        if (const auto *oe = dynamic_cast<const json::out_of_range *>(&e)) throw *oe;
        throw json::other_error::create(599, e.what(), nullptr);
    }

  private:
    std::function<void(const Value *)> on_filter_;
    // The open containers, outermost first. While one of them is open nothing is appended to its
    // parent, so the parent's vector does not reallocate and the pointers stay valid.
    std::vector<Value *> stack_;
    // The name of the member whose value comes next. slot() moves it out, so one key() event
    // serves exactly one value.
    std::string key_;
    bool filters_key_ = false;
    Value *filters_ = nullptr; /* the top-level filters array while it is parsed */

    /* Where the next value goes: the root, the open array, or the open object under key_. */
    Value &slot() {
        // The reference returned is good until the next value is appended to the same parent. An
        // open array or object gets its parent from the top of the stack, so slot() must run
        // before the new container is pushed.
        if (stack_.empty()) return root;
        Value *parent = stack_.back();
        if (parent->is_array()) return parent->elements.emplace_back();
        return parent->members.emplace_back(Value::Member{std::move(key_), Value{}}).second;
    }
    Value &open() {
        Value &v = slot();
        stack_.push_back(&v);
        return v;
    }
    bool close() {
        // The pop comes first, so that filter_done() sees the parent of the finished container on
        // top and can tell whether the container was an element of the filters array.
        stack_.pop_back();
        filter_done();
        return true;
    }
    bool scalar(Value v) {
        // A scalar in the filters array, such as the 5 in "filters": [5], is handed on as well;
        // the Reader then refuses it because it is not an object.
        slot() = std::move(v);
        filter_done();
        return true;
    }
    /* After a value: when it completed an element of the filters array, hand it on. */
    void filter_done() {
        // The order of the tests matters: after the root has closed the stack is empty, and the
        // null filters_ keeps back() from being called on it.
        if (!filters_ || stack_.back() != filters_ || filters_->elements.empty()) return;
        // The pointer is valid only during this call, as the element is released right after it.
        // The receiver must take over what it wants to keep.
        on_filter_(&filters_->elements.back());
        release(*filters_);
    }
};

/* A reader of plain JSON text (ASCII strings without \u escapes, comments allowed) that gives
 * the same SAX events as nlohmann-json's parser, several times faster. It gives up (false) at
 * anything else, syntax errors included; the caller then reads the text with nlohmann-json,
 * which reports the fault in its words. */
template <typename Sax>
class PlainJson {
  public:
    PlainJson(std::string_view text, Sax &sax) : t_(text), sax_(sax) {}

    // A loop with two states instead of recursion, so nesting does not use the call stack. For
    // [1,2] it opens the array, reads 1, sees the comma and wants a value again, reads 2, closes
    // the array and ends with nothing open. Events already sent when it gives up are not taken
    // back, so the caller must discard what they built.
    bool parse() {
        std::vector<char> open; /* '{' or '[' of each open container */
        // True at the start, after an opening bracket, after a colon and after a comma; false once
        // a value is complete, when only a comma, a closing bracket or the end may follow.
        bool want_value = true;
        while (true) {
            if (!space()) return false;
            if (want_value) {
                if (at_end()) return false;
                const char c = t_[p_];
                if (c == '{' || c == '[') {
                    p_++;
                    open.push_back(c);
                    if (c == '{' ? !sax_.start_object(kUnknown) : !sax_.start_array(kUnknown))
                        return false;
                    if (!space()) return false;
                    // A closing bracket is accepted directly after the opening one only here.
                    // After a comma a value or key is required, so [1,] and {"a":1,} make the
                    // reader give up.
                    if (!at_end() && t_[p_] == (c == '{' ? '}' : ']')) {
                        p_++;
                        open.pop_back();
                        if (c == '{' ? !sax_.end_object() : !sax_.end_array()) return false;
                        want_value = false;
                        continue;
                    }
                    // The first key of an object is read here and later ones after their comma.
                    // want_value stays true, as the value after the colon comes next.
                    if (c == '{' && !member_key()) return false;
                    continue;
                }
                if (!scalar()) return false;
                want_value = false;
                continue;
            }
            // The top-level value is complete. Anything after it other than blanks and comments
            // makes the reader give up.
            if (open.empty()) return at_end();
            if (at_end()) return false;
            const char c = t_[p_++];
            if (c == ',') {
                if (open.back() == '{' && (!space() || !member_key())) return false;
                want_value = true;
            } else if (c == (open.back() == '{' ? '}' : ']')) {
                // Noted before the pop, because the event to send depends on which bracket was
                // open.
                const bool object = open.back() == '{';
                open.pop_back();
                if (object ? !sax_.end_object() : !sax_.end_array()) return false;
            } else {
                return false;
            }
        }
    }

  private:
    // The element count passed with the start events when it is not known in advance, as in
    // nlohmann-json's own text parser.
    static constexpr size_t kUnknown = static_cast<size_t>(-1);
    std::string_view t_;
    Sax &sax_;
    size_t p_ = 0;
    // Shared by keys, strings and the text of fractions. The event may move its content away, so
    // nothing may rely on it after the event was sent.
    std::string buf_;

    bool at_end() const { return p_ >= t_.size(); }

    /* Skips blanks and comments; false on a malformed comment. */
    bool space() {
        while (!at_end()) {
            const char c = t_[p_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                p_++;
            } else if (c == '/') {
                if (p_ + 1 >= t_.size()) return false;
                if (t_[p_ + 1] == '/') {
                    // A line comment may also end with the text, without a newline; a block
                    // comment must be closed, or this is a failure.
                    const size_t end = t_.find('\n', p_ + 2);
                    p_ = end == std::string_view::npos ? t_.size() : end + 1;
                } else if (t_[p_ + 1] == '*') {
                    const size_t end = t_.find("*/", p_ + 2);
                    if (end == std::string_view::npos) return false;
                    p_ = end + 2;
                } else {
                    return false;
                }
            } else {
                return true;
            }
        }
        return true;
    }

    /* A string at p_ into buf_. */
    bool string_token() {
        // On success p_ is after the closing quote. On failure it stays on the opening one and
        // buf_ may hold part of the string, which does not matter because the whole reading is
        // then given up.
        if (at_end() || t_[p_] != '"') return false;
        buf_.clear();
        for (size_t i = p_ + 1; i < t_.size(); i++) {
            const auto c = static_cast<unsigned char>(t_[i]);
            if (c == '"') {
                p_ = i + 1;
                return true;
            }
            // Raw control characters are not allowed in JSON strings, and bytes from 0x80 on would
            // need a UTF-8 check. Both are left to nlohmann-json.
            if (c < 0x20 || c >= 0x80) return false;
            if (c != '\\') {
                // The run is appended in one piece rather than character by character, which is
                // where most of a string's time is saved.
                size_t run = i + 1;  // plain characters up to the next quote or escape
                while (run < t_.size() && t_[run] != '"' && t_[run] != '\\' &&
                       static_cast<unsigned char>(t_[run]) >= 0x20 &&
                       static_cast<unsigned char>(t_[run]) < 0x80)
                    run++;
                buf_.append(t_.substr(i, run - i));
                // The loop adds 1 before the next turn, so i has to stop on the last character of
                // the run.
                i = run - 1;
                continue;
            }
            // Moves from the backslash to the character it escapes; a text ending after the
            // backslash is refused.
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
        // The key event goes out before the colon is checked. That is harmless, since a failure
        // here drops the tree. On success p_ is just after the colon.
        if (!string_token() || !sax_.key(buf_) || !space() || at_end() || t_[p_] != ':')
            return false;
        p_++;
        return true;
    }

    bool literal(std::string_view word) {
        // substr shortens itself at the end of the text, so a cut-off word simply compares
        // unequal. What follows the word is not tested here: in "truex" the parse loop then finds
        // the x where a comma or bracket belongs.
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
        // A leading zero stands alone. For 01 this reads 0, and the loop in parse() then stops at
        // the 1, so the number is not accepted.
        if (t_[p_] == '0') {
            p_++;
        } else {
            while (!at_end() && digit(t_[p_])) p_++;
        }
        bool integral = true;
        if (!at_end() && t_[p_] == '.') {
            integral = false;
            // JSON wants at least one digit after the point, so "1." is refused here although
            // strtod would take it.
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
                // Tests before multiplying whether n * 10 + d still fits. The largest value is
                // 18446744073709551615: with n = 1844674407370955161 a last digit 5 fits exactly,
                // while for 6 the limit drops to 1844674407370955160 and the flag is set. It stays
                // set, so the wrapped n is not used.
                overflow = overflow || n > (std::numeric_limits<uint64_t>::max() - d) / 10;
                n = n * 10 + d;
            }
            if (!negative && !overflow) return sax_.number_unsigned(n);
            // The smallest int64_t has the magnitude 2^63, one more than the largest positive
            // value. It is given directly, as negating it after the cast would overflow.
            if (negative && !overflow && n <= uint64_t{1} << 63)
                return sax_.number_integer(n == uint64_t{1} << 63
                                               ? std::numeric_limits<int64_t>::min()
                                               : -static_cast<int64_t>(n));
        }
        // Reached by fractions, exponents and integers too large for 64 bits: 18446744073709551616
        // becomes a fraction here, and Reader::beyond_integers() recognises it later. strtod needs
        // a terminated string, hence the copy.
        buf_.assign(token);
        char *end = nullptr;
        const double d = std::strtod(buf_.c_str(), &end);
        // strtod must have used the whole token. It follows the C locale, and with a decimal comma
        // it would stop at the point; the text then goes to nlohmann-json. So does 1E999, which is
        // infinite as a double and deserves an error message.
        if (end != buf_.c_str() + buf_.size() || !std::isfinite(d)) return false;
        return sax_.number_float(d, buf_);
    }

    bool scalar() {
        // The first character decides the type. The caller has made sure that there is one.
        const char c = t_[p_];
        if (c == '"') return string_token() && sax_.string(buf_);
        if (c == '-' || digit(c)) return number();
        if (c == 't') return literal("true") && sax_.boolean(true);
        if (c == 'f') return literal("false") && sax_.boolean(false);
        if (c == 'n') return literal("null") && sax_.null();
        return false;
    }
};

class Reader {
  public:
    // Both views must stay valid during run(). The object collects filters as it goes and hands
    // them out at the end, so one Reader serves one run.
    Reader(std::string_view text, std::string_view source) : text_(text), source_(source) {}

    ParseResult run() {
        ParseResult out;
        // The callback feeds this Reader while the text is still being parsed, so take_filter()
        // runs before read() does.
        TreeBuilder fast([this](const Value *filter) { take_filter(filter); });
        if (PlainJson<TreeBuilder>(text_, fast).parse()) return read(fast.root);
        // The fast reading may have passed on some filters before it gave up, for instance at a
        // non-ASCII name. They are forgotten, so that the second reading starts from nothing and
        // does not take them for duplicates.
        take_filter(nullptr);
        TreeBuilder tree([this](const Value *filter) { take_filter(filter); });
        try {
            // The last two arguments ask for the whole text to be consumed and for comments to be
            // ignored, which matches what PlainJson accepts.
            json::sax_parse(text_.begin(), text_.end(), &tree,
                            nlohmann::detail::input_format_t::json, true, true);
        } catch (const json::parse_error &e) {
            // This handler must stand before the general one: parse_error derives from
            // json::exception, and only parse_error carries a byte position.
            out.error = syntax_error(e);
            return out;
        } catch (const json::exception &e) {  // e.g. a number too large for any number type
            out.error = value_error(e);
            return out;
        }
        return read(tree.root);
    }

  private:
    ParseResult read(const Value &doc) {
        ParseResult out;
        try {
            // Filled locally and moved into the result only when all of it was accepted, so an
            // error is not accompanied by a half-read profile.
            Profile p;
            read_profile(doc, p);
            out.profile = std::move(p);
        } catch (const ProfileError &e) {
            // The text is scanned for the line only now, so a profile without faults does not pay
            // for it.
            out.error = std::string(source_) + ":" +
                        std::to_string(Locator(text_).line_of(e.path)) + ": " + path_text(e.path) +
                        ": " + e.what;
        }
        return out;
    }

    std::string_view text_;
    std::string_view source_;
    // Where the reader is at the moment; Scope extends and shortens it, and fail() copies it into
    // the error.
    Path path_;
    /* The top-level filters array, read as it is parsed. */
    size_t next_filter_ = 0;
    std::vector<Filter> filters_;
    std::map<uint32_t, size_t> filter_indices_; /* index -> position, for duplicates */
    std::map<std::string, size_t> filter_names_;
    // The first fault in the array, with its full path. It is kept instead of thrown, because the
    // parser is still running and a later syntax error or a fault in platform or engine goes
    // first.
    std::optional<ProfileError> filters_error_;

    /* An element of the top-level filters array, complete; null: a new array starts. */
    void take_filter(const Value *value) {
        if (!value) {
            next_filter_ = 0;
            filters_.clear();
            filter_indices_.clear();
            filter_names_.clear();
            filters_error_.reset();
            return;
        }
        // Counted for each element, so that the position in messages is the one in the text.
        const size_t i = next_filter_++;
        if (filters_error_) return;
        // No Scope is open while parsing, so the path is set to what it would be if read_profile()
        // had come down to the array. The fault is caught below, and the old path is put back in
        // both cases.
        Path outer = std::exchange(path_, Path{"filters"});
        try {
            Scope s(*this, i);
            Filter f;
            read_filter(*value, f);
            // emplace leaves the entry of the first owner in place when the index is taken. If
            // filters 0 and 3 both have index 7, the error stands at filters[3].index and names
            // filters[0] as the other one.
            if (auto [it, fresh] = filter_indices_.emplace(f.index, i); !fresh) {
                Scope k(*this, std::string("index"));
                fail("duplicate filter index " + std::to_string(f.index) + " (also filters[" +
                     std::to_string(it->second) + "])");
            }
            if (auto [it, fresh] = filter_names_.emplace(f.name, i); !fresh) {
                Scope k(*this, std::string("name"));
                fail("duplicate filter name \"" + f.name + "\" (also filters[" +
                     std::to_string(it->second) + "])");
            }
            filters_.push_back(std::move(f));
        } catch (const ProfileError &e) {
            // From here on elements are only counted. The names and indices collected so far are
            // no longer looked at, so the missing entry of this filter causes no follow-up errors.
            filters_error_ = e;
        }
        path_ = std::move(outer);
    }

    std::string syntax_error(const json::parse_error &e) {
        size_t byte = e.byte == 0 ? 0 : e.byte - 1;
        size_t line = 1, col = 1;
        for (size_t i = 0; i < byte && i < text_.size(); i++) {
            if (text_[i] == '\n') {
                line++;
                col = 1;
            } else {
                col++;
            }
        }
        // The library's prefix is cut off up to the first colon and blank. It repeats the
        // position, which this message already puts in front in its own form.
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        if (size_t p = what.find(": "); p != std::string::npos && what.rfind("[json", 0) == 0)
            what = what.substr(p + 2);
        return std::string(source_) + ":" + std::to_string(line) + ":" + std::to_string(col) +
               ": JSON syntax: " + what;
    }

    // An error without a position ("... parsing '1E999'"): the line of the quoted text.
    std::string value_error(const json::exception &e) {
        std::string what = e.what();
        if (size_t p = what.find("] "); p != std::string::npos && what.rfind("[json", 0) == 0)
            what = what.substr(p + 2);
        // Stays 1 when the message quotes nothing or the quoted text is not found. Otherwise the
        // first place where that text occurs decides the line.
        size_t line = 1;
        const size_t open = what.find('\'');
        // Without an opening quote the second search is skipped, because npos + 1 would wrap to 0
        // and search from the start.
        const size_t close = open == std::string::npos ? open : what.find('\'', open + 1);
        if (close != std::string::npos && close > open + 1) {
            const size_t at = text_.find(std::string_view(what).substr(open + 1, close - open - 1));
            if (at != std::string_view::npos)
                line += static_cast<size_t>(std::count(text_.begin(), text_.begin() + at, '\n'));
        }
        return std::string(source_) + ":" + std::to_string(line) + ": JSON value: " + what;
    }

    [[noreturn]] void fail(const std::string &what) { throw ProfileError{path_, what}; }

    // Adds a step to the path for the length of a block. The destructor removes it on an exception
    // too, which is why nested Scopes need no clean-up code and the path is right again for the
    // next value.
    struct Scope {
        Reader &r;
        Scope(Reader &reader, PathPart part) : r(reader) { r.path_.push_back(std::move(part)); }
        ~Scope() { r.path_.pop_back(); }
    };

    static const char *type_name(const Value &v) {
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

    void expect_object(const Value &v, std::initializer_list<std::string_view> keys) {
        if (!v.is_object()) fail(std::string("must be an object, not ") + type_name(v));
        for (const auto &[k, _] : v.items()) {
            // Comment keys are passed over before the comparison, and their values are not looked
            // at, so they may hold anything.
            if (!k.empty() && k[0] == '_') continue;
            bool known = false;
            for (auto key : keys) known = known || key == k;
            if (!known) {
                // The unknown key is added to the path, so that the error points at the key itself
                // and not at its object. Members are sorted, so among several unknown keys the
                // first by name is reported.
                Scope s(*this, k);
                std::string list;
                for (auto key : keys) list += (list.empty() ? "" : ", ") + std::string(key);
                fail("unknown key (expected one of: " + list + ")");
            }
        }
    }

    /* A whole number beyond every integer type (2^64, 1e30): the JSON reader keeps it as a
     * fraction, but it is an integer out of the field's range. */
    static bool beyond_integers(const Value &v) {
        if (!v.is_number_float()) return false;
        const double d = v.get<double>();
        // The bounds are 2^64 and -2^63, where the integer types end. 1e30 passes the test and is
        // reported as out of range; 1.5 does not, and neither does 1e3, so a small number written
        // with an exponent is refused as a fraction.
        return std::isfinite(d) && d == std::floor(d) && (d >= 0x1p64 || d < -0x1p63);
    }

    uint64_t unsigned_value(const Value &v, uint64_t max) {
        // Unsigned numbers are settled first, so any integer that reaches the later test was
        // written with a minus sign. With max 65535, the number 65536 gives "must be at most
        // 65535", -1 gives "must not be negative" and 1.5 is called a fraction. As the result is
        // at most max, the callers can narrow it without loss.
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
    static int64_t signed_value(const Value &v) {
        if (v.is_number_unsigned())
            return static_cast<int64_t>(std::min<uint64_t>(
                v.get<uint64_t>(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
        return v.get<int64_t>();
    }

    bool bool_value(const Value &v) {
        if (!v.is_boolean()) fail(std::string("must be true or false, not ") + type_name(v));
        return v.get<bool>();
    }

    template <typename F>
    void optional_key(const Value &obj, const char *key, F &&f) {
        // An absent key leaves the caller's default untouched. A key with the value null is not
        // absent: f gets the null and decides. f runs at once and under the key's Scope, so the
        // order of these calls is the order of reading, whatever the order in the text.
        auto it = obj.find(key);
        if (it == obj.end()) return;
        Scope s(*this, std::string(key));
        f(*it);
    }

    void read_profile(const Value &doc, Profile &p) {
        // The order below decides which of several faults is reported: unknown top-level keys,
        // then platform, engine, filters and faults.
        expect_object(doc, {"platform", "engine", "filters", "faults"});
        optional_key(doc, "platform", [&](const Value &v) { read_platform(v, p.platform); });
        optional_key(doc, "engine", [&](const Value &v) { read_engine(v, p.engine); });
        optional_key(doc, "filters", [&](const Value &v) { read_filters(v, p.filters); });
        optional_key(doc, "faults", [&](const Value &v) { p.faults = read_faults(v); });
    }

    /* [{"op": "page_async", "kind": "duplicate", "late_ms": 3000, "every": 4}, ...] */
    std::vector<Fault> read_faults(const Value &v) {
        if (!v.is_array()) fail(std::string("must be an array, not ") + type_name(v));
        std::vector<Fault> out;
        for (size_t i = 0; i < v.size(); i++) {
            Scope s(*this, i);
            out.push_back(read_fault(v[i]));
        }
        return out;
    }

    Fault read_fault(const Value &v) {
        expect_object(
            v, {"op", "kind", "code", "every", "times", "status", "late_ms", "filter", "who"});
        Fault f;
        // Required keys are checked before any value is read, and the error stands at the fault
        // entry because there is no member to point at.
        for (const char *key : {"op", "kind"})
            if (!v.contains(key)) fail(std::string("missing key \"") + key + "\"");
        // "op" must be read before "kind", because the check below compares the kind with f.op.
        optional_key(v, "op", [&](const Value &n) {
            if (!n.is_string()) fail(std::string("must be a string, not ") + type_name(n));
            auto op = op_from_name(n.get<std::string>());
            if (!op) fail("unknown operation '" + n.get<std::string>() + "'");
            f.op = *op;
        });
        optional_key(v, "kind", [&](const Value &n) {
            if (!n.is_string()) fail(std::string("must be a string, not ") + type_name(n));
            auto kind = fault_kind_from_name(n.get<std::string>());
            if (!kind) fail("unknown fault kind '" + n.get<std::string>() + "'");
            f.kind = *kind;
            // The two error kinds go with any operation; the others only make sense where a reply
            // arrives later. So "kind": "drop" is accepted with "page_async" and refused with
            // "page".
            const bool async_only =
                f.kind != FaultKind::error_at_send && f.kind != FaultKind::error_at_read;
            if (async_only && f.op != Op::page_async && f.op != Op::name_async)
                fail("a " + n.get<std::string>() +
                     " fault is one of an asynchronous read (page_async or name_async)");
        });
        optional_key(v, "code", [&](const Value &n) {
            f.code = static_cast<int>(unsigned_value(n, 4095));
            if (f.code == 0) fail("must be an errno value, not 0");
        });
        optional_key(v, "every", [&](const Value &n) {
            f.every = static_cast<uint32_t>(unsigned_value(n, 0xffffffffu));
            if (f.every == 0) fail("must be at least 1");
        });
        optional_key(v, "times", [&](const Value &n) {
            // Unlike "every", 0 is allowed here.
            f.times = static_cast<uint32_t>(unsigned_value(n, 0xffffffffu));
        });
        optional_key(v, "status", [&](const Value &n) {
            f.status = static_cast<uint16_t>(unsigned_value(n, 65535));
            if (f.status == 0) fail("must not be 0");
        });
        optional_key(v, "late_ms", [&](const Value &n) {
            f.late_ms = static_cast<uint32_t>(unsigned_value(n, 3600000));
        });
        optional_key(v, "filter", [&](const Value &n) {
            f.filter_index = static_cast<uint32_t>(unsigned_value(n, 0xffffffffu));
        });
        optional_key(v, "who", [&](const Value &n) {
            uint64_t who = unsigned_value(n, 2);
            if (who == 0) fail("must be 1 (local) or 2 (remote)");
            f.who = static_cast<uint8_t>(who);
        });
        return f;
    }

    void read_platform(const Value &v, Platform &p) {
        expect_object(v, {"model", "velseries", "routing_sub_model", "enhanced_policer_configured",
                          "sync_counter_names_from_kernel", "hooks", "db"});
        // null clears the model, whereas leaving the key out keeps the default of Platform.
        optional_key(v, "model", [&](const Value &m) {
            if (m.is_null())
                p.model.reset();
            else
                p.model = static_cast<uint16_t>(unsigned_value(m, 65535));
        });
        optional_key(v, "velseries", [&](const Value &b) { p.velseries = bool_value(b); });
        optional_key(v, "routing_sub_model",
                     [&](const Value &b) { p.routing_sub_model = bool_value(b); });
        optional_key(v, "enhanced_policer_configured",
                     [&](const Value &b) { p.enhanced_policer_configured = bool_value(b); });
        // Takes true, false, 0 or 1; a 2 is refused by the limit of 1.
        optional_key(v, "sync_counter_names_from_kernel", [&](const Value &s) {
            p.sync_counter_names_from_kernel =
                s.is_boolean() ? s.get<bool>() : static_cast<int>(unsigned_value(s, 1));
        });
        optional_key(v, "hooks", [&](const Value &h) {
            // Hook names are free, so there is no list of known keys to check against, and a name
            // starting with '_' is stored like the others.
            if (!h.is_object()) fail(std::string("must be an object, not ") + type_name(h));
            for (const auto &[name, val] : h.items()) {
                Scope s(*this, name);
                if (name.empty() || name.size() > 255) fail("hook names have 1 to 255 characters");
                if (val.is_boolean()) {
                    p.hooks[name] = val.get<bool>();
                } else if (beyond_integers(val)) {
                    fail("hook result out of range");
                } else if (val.is_number_integer()) {
                    // signed_value() caps 2^63 and above at the largest int64_t, which the range
                    // check on the next line then refuses.
                    int64_t n = signed_value(val);
                    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
                        fail("hook result out of range");
                    p.hooks[name] = static_cast<int>(n);
                } else {
                    fail(std::string("a hook result is an integer, not ") + type_name(val));
                }
            }
        });
        optional_key(v, "db", [&](const Value &d) {
            if (!d.is_object()) fail(std::string("must be an object, not ") + type_name(d));
            for (const auto &[key, val] : d.items()) {
                Scope s(*this, key);
                if (key.empty() || key.size() > 255) fail("database keys have 1 to 255 characters");
                p.db[key] = db_value(val);
            }
        });
    }

    // The JSON type chooses what is stored: an integer becomes four bytes, a boolean one byte and
    // a string its characters, while null and {"result": N} store a result code instead of bytes.
    DbValue db_value(const Value &v) {
        DbValue out;
        if (v.is_null()) {
            out.result = OMVADB_MISSING;
        } else if (v.is_boolean()) {
            out.bytes = {static_cast<uint8_t>(v.get<bool>() ? 1 : 0)};
        } else if (beyond_integers(v)) {
            fail("database integers are 32-bit");
        } else if (v.is_number_integer()) {
            // Signed and unsigned 32-bit values are both welcome, so the range runs from
            // -2147483648 to 4294967295.
            int64_t n = signed_value(v);
            if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<uint32_t>::max())
                fail("database integers are 32-bit");
            // The two ranges share one bit pattern: 4294967295 and -1 both end up as four bytes
            // 0xff.
            int32_t i = static_cast<int32_t>(static_cast<uint32_t>(n));
            out.bytes.resize(sizeof i);
            std::memcpy(out.bytes.data(), &i, sizeof i);  // the host's byte order
        } else if (v.is_string()) {
            const auto &s = v.get_ref<const std::string &>();
            if (s.size() > 4096) fail("database strings have at most 4096 characters");
            // The characters only; no terminating NUL is added.
            out.bytes.assign(s.begin(), s.end());
        } else if (v.is_object()) {
            expect_object(v, {"result"});
            auto it = v.find("result");
            if (it == v.end()) fail("missing key \"result\"");
            Scope s(*this, std::string("result"));
            // At most 255, and 0 is refused below, so a result given this way is a failure code
            // from 1 to 255.
            uint64_t r = unsigned_value(*it, 255);
            if (r == 0) fail("a result of 0 is a stored value: give the value instead");
            out.result = static_cast<int>(r);
        } else {
            fail(std::string("a database value is an integer, boolean, string, null or "
                             "{\"result\": N}, not ") +
                 type_name(v));
        }
        return out;
    }

    void read_engine(const Value &v, Engine &e) {
        expect_object(v, {"latency_ms", "page_objects", "entries_per_message", "slow_read_ms",
                          "sync_read_ms"});
        optional_key(v, "latency_ms",
                     [&](const Value &n) { e.latency_ms = unsigned_value(n, 3600000); });
        optional_key(v, "page_objects", [&](const Value &n) {
            // Zero is refused separately, because unsigned_value() checks only the upper bound.
            e.page_objects = unsigned_value(n, 100000);
            if (e.page_objects == 0) fail("must be at least 1");
        });
        optional_key(v, "entries_per_message", [&](const Value &n) {
            e.entries_per_message = unsigned_value(n, 100000);
            if (e.entries_per_message == 0) fail("must be at least 1");
        });
        optional_key(v, "slow_read_ms",
                     [&](const Value &n) { e.slow_read_ms = unsigned_value(n, 3600000); });
        optional_key(v, "sync_read_ms",
                     [&](const Value &n) { e.sync_read_ms = unsigned_value(n, 3600000); });
    }

    /* The array's elements were read while parsing (on_event). */
    void read_filters(const Value &v, std::vector<Filter> &filters) {
        // By now the array is empty, so only its type is left to check. A value of another type
        // fails here, even if an earlier "filters" array in the same text had a fault of its own.
        if (!v.is_array()) fail(std::string("must be an array, not ") + type_name(v));
        // The stored error already carries its full path, so it is thrown as it is and not through
        // fail(), which would put the current path in its place.
        if (filters_error_) throw *filters_error_;
        filters = std::move(filters_);
    }

    // The text in what opens the messages, as in "a filter name must not be empty". Lengths are in
    // bytes, so a non-ASCII character counts more than once.
    std::string name_value(const Value &v, size_t max, const char *what) {
        if (!v.is_string()) fail(std::string("must be a string, not ") + type_name(v));
        const auto &s = v.get_ref<const std::string &>();
        if (s.empty()) fail(std::string(what) + " must not be empty");
        if (s.size() > max)
            fail(std::string(what) + " has " + std::to_string(s.size()) + " characters, at most " +
                 std::to_string(max) + " are allowed");
        if (s.find('\0') != std::string::npos) fail(std::string(what) + " contains a NUL");
        return s;
    }

    void read_filter(const Value &v, Filter &f) {
        expect_object(v, {"name", "index", "enhanced", "template_index", "counters"});
        // Both keys are required. Their absence is reported at the filter, before the values
        // present are looked at.
        if (!v.contains("name")) fail("missing key \"name\"");
        if (!v.contains("index")) fail("missing key \"index\"");
        optional_key(v, "name", [&](const Value &n) {
            f.name = name_value(n, detail::kMaxFilterName, "a filter name");
        });
        optional_key(v, "index", [&](const Value &n) {
            f.index = static_cast<uint32_t>(unsigned_value(n, 0xffffffffu));
            if (f.index == 0) fail("filter index 0 is reserved");
        });
        optional_key(v, "enhanced", [&](const Value &e) {
            // true stands for kEnhancedA20 and false for 0; a number from 0 to 15 is stored as
            // given. This has to be read before the counters, which are treated differently when
            // the value is not 0.
            if (e.is_boolean())
                f.enhanced = e.get<bool>() ? kEnhancedA20 : 0;
            else
                f.enhanced = static_cast<uint8_t>(unsigned_value(e, 15));
        });
        optional_key(v, "template_index", [&](const Value &n) {
            f.template_index = static_cast<uint32_t>(unsigned_value(n, 0xffffffffu));
        });
        optional_key(v, "counters", [&](const Value &c) {
            if (!c.is_array()) fail(std::string("must be an array, not ") + type_name(c));
            // Lives for one filter, so two filters may use the same counter names. What makes two
            // counters equal is decided by detail::counter_key().
            std::map<detail::CounterKey, size_t> seen;
            f.counters.reserve(c.size());  // the router keeps this vector as it is
            for (size_t i = 0; i < c.size(); i++) {
                Scope s(*this, i);
                Counter counter;
                read_counter(c[i], counter, f.enhanced != 0);
                // The key is taken after read_counter() has filled the counter, and before the
                // counter is moved into the vector, where its name would be gone from this
                // variable.
                if (auto [it, fresh] = seen.emplace(detail::counter_key(counter), i); !fresh) {
                    Scope k(*this, std::string("name"));
                    fail("duplicate counter name \"" + counter.name + "\" (also counters[" +
                         std::to_string(it->second) + "])");
                }
                f.counters.push_back(std::move(counter));
            }
        });
    }

    // The words accepted for "type". A new kind needs an entry here, its entry names below and its
    // word in the error message of read_counter().
    static constexpr std::pair<std::string_view, Kind> kKinds[] = {
        {"counter", Kind::counter},
        {"policer", Kind::policer},
        {"hierarchical-policer", Kind::hpolicer},
        {"type4", Kind::type4},
    };

    // The position of a name is the position of its Count in the half: "transmitted" is slot 2 of
    // a policer. Reordering a list would move the values. Plain counters have no named entries,
    // and read_half() handles them before asking.
    static std::vector<std::string_view> entry_names(Kind k) {
        switch (k) {
            case Kind::policer:
                return {"out_of_spec", "offered", "transmitted"};
            case Kind::hpolicer:
                return {"aggregate", "premium"};
            case Kind::type4:
                return {"first", "second"};
            default:
                return {};
        }
    }

    void read_counter(const Value &v, Counter &c, bool enhanced) {
        expect_object(v, {"name", "type", "local", "remote"});
        if (!v.contains("name")) fail("missing key \"name\"");
        if (!v.contains("type")) fail("missing key \"type\"");
        optional_key(v, "name", [&](const Value &n) {
            c.name = name_value(n, detail::kMaxCounterName, "a counter name");
        });
        // Must come before "local" and "remote", because c.kind decides which entries these two
        // may have.
        optional_key(v, "type", [&](const Value &t) {
            if (!t.is_string()) fail(std::string("must be a string, not ") + type_name(t));
            const auto &s = t.get_ref<const std::string &>();
            for (const auto &[name, kind] : kKinds) {
                if (name == s) {
                    c.kind = kind;
                    // Leaves only the lambda; the search is over and the failure below is not
                    // reached.
                    return;
                }
            }
            fail("unknown counter type \"" + s +
                 "\" (expected counter, policer, hierarchical-policer or type4)");
        });
        optional_key(v, "local", [&](const Value &h) {
            read_half(h, c.kind, c.local);
            // For an enhanced filter the local half is still read, so that its faults are
            // reported, and is then set back to its default. Only the remote values count.
            if (enhanced) c.local = {};
        });
        optional_key(v, "remote", [&](const Value &h) { read_half(h, c.kind, c.remote); });
    }

    void read_half(const Value &v, Kind kind, std::array<Count, 3> &half) {
        // A plain counter has its packets and bytes directly in the object, without an entry name
        // around them, and uses slot 0 alone.
        if (kind == Kind::counter) {
            half[0] = read_count(v);
            return;
        }
        auto names = entry_names(kind);
        std::string keys;
        // Built before the checks, so that the error can name the entries of this kind, such as
        // "aggregate, premium".
        for (auto n : names) keys += (keys.empty() ? "" : ", ") + std::string(n);
        if (!v.is_object()) fail(std::string("must be an object, not ") + type_name(v));
        for (const auto &[k, _] : v.items()) {
            if (!k.empty() && k[0] == '_') continue;
            bool known = false;
            for (auto n : names) known = known || n == k;
            if (!known) {
                Scope s(*this, k);
                fail("unknown entry (this kind has: " + keys + ")");
            }
        }
        // An entry that is missing leaves its slot as it was. For a policer with nothing but
        // "offered", only slot 1 is written.
        for (size_t i = 0; i < names.size(); i++) {
            optional_key(v, std::string(names[i]).c_str(),
                         [&](const Value &e) { half[i] = read_count(e); });
        }
    }

    Count read_count(const Value &v) {
        expect_object(v, {"packets", "bytes", "pps", "bps"});
        Count c;
        // Packets and bytes may use the full 64-bit range, so for them only negative numbers,
        // fractions and larger integers are refused. The two rates stop at 10^12.
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        optional_key(v, "packets", [&](const Value &n) { c.packets = unsigned_value(n, kMax); });
        optional_key(v, "bytes", [&](const Value &n) { c.bytes = unsigned_value(n, kMax); });
        optional_key(v, "pps",
                     [&](const Value &n) { c.pps = unsigned_value(n, 1000000000000ull); });
        optional_key(v, "bps",
                     [&](const Value &n) { c.bps = unsigned_value(n, 1000000000000ull); });
        return c;
    }
};

}  // namespace

ParseResult parse_profile(std::string_view text, std::string_view source) {
    // The Reader lives only for this call, while text and source belong to the caller. source is
    // used just as the first part of error messages.
    return Reader(text, source).run();
}

namespace {
// Shared by the whole process and not guarded by a lock. It concerns files only; text given
// straight to parse_profile() has no size limit.
uint64_t g_profile_limit = kDefaultProfileLimit;
}

void set_profile_limit(uint64_t bytes) {
    g_profile_limit = bytes;
}

uint64_t profile_limit() {
    return g_profile_limit;
}

ParseResult parse_profile_file(const std::string &path) {
    ParseResult out;
    // Only a regular file of bounded size: a device or pipe would block or never end.
    std::error_code ec;
    // status() follows symbolic links, so a link to a regular file is accepted and a link to a
    // device is not.
    auto status = std::filesystem::status(path, ec);
    if (ec) {
        out.error = path + ": cannot open: " + ec.message();
        return out;
    }
    if (!std::filesystem::is_regular_file(status)) {
        out.error = path + ": not a regular file";
        return out;
    }
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // A file of exactly the limit is still accepted. The check comes before the string is
    // allocated, so the limit bounds the memory used for the text.
    if (size > g_profile_limit) {
        out.error = path + ": larger than " + std::to_string(g_profile_limit) +
                    " bytes (the profile size limit)";
        return out;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        out.error = path + ": cannot open: " + std::strerror(errno);
        return out;
    }
    // At most the size checked, in one piece.
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // If the file has become shorter since its size was taken, the unread tail of zero bytes is
    // cut off. If it has grown, the new part is not read.
    text.resize(static_cast<size_t>(in.gcount()));
    // A short read sets the end and fail bits but not bad(), so a file that shrank is parsed as it
    // is and only a real read error stops here.
    if (in.bad()) {
        out.error = path + ": cannot read: " + std::strerror(errno);
        return out;
    }
    return parse_profile(text, path);
}

Counter counter(std::string name, Count local, Count remote) {
    // The remaining members start from their defaults, and slots 1 and 2 stay unused, as in
    // read_half().
    Counter c{std::move(name), Kind::counter};
    c.local[0] = local;
    c.remote[0] = remote;
    return c;
}

Counter policer(std::string name, std::array<Count, 3> local, std::array<Count, 3> remote) {
    // The arrays are in the order of entry_names(): out_of_spec, offered, transmitted.
    return Counter{std::move(name), Kind::policer, local, remote};
}

namespace {
Counter two_entry(std::string name, Kind k, std::array<Count, 2> local,
                  std::array<Count, 2> remote) {
    Counter c{std::move(name), k};
    // Kinds with two entries fill slots 0 and 1; the third is set to an empty Count, so that all
    // kinds can share the same array of three.
    c.local = {local[0], local[1], {}};
    c.remote = {remote[0], remote[1], {}};
    return c;
}
}  // namespace

Counter hpolicer(std::string name, std::array<Count, 2> local, std::array<Count, 2> remote) {
    // Entry 0 is the aggregate and entry 1 the premium count, as in a profile.
    return two_entry(std::move(name), Kind::hpolicer, local, remote);
}

Counter type4(std::string name, std::array<Count, 2> local, std::array<Count, 2> remote) {
    return two_entry(std::move(name), Kind::type4, local, remote);
}

/* ---- Names of operations and fault kinds (profiles, fwctl, descriptions) ---- */

namespace {
// Indexed by the numeric value of Op, so the order must follow the enumeration. The names are also
// what profiles accept in "op", and changing one breaks existing profiles.
constexpr std::string_view kOpNames[] = {
    "open",
    "fheader",
    "page",
    "page_async",
    "name",
    "name_async",
    "list_counters",
    "fhm_decode",
    "fsm_decode",
    "register_stats",
    "register_dfwm",
    "register_gencfg",
    "register_filters",
    "set_context",
    "set_mode",
    "filter_parse",
};
// Catches an operation added without a name, but not two names in the wrong order.
static_assert(std::size(kOpNames) == kOpCount, "a name per operation");
// Follows the order of FaultKind in the same way, without a check of the count.
constexpr std::string_view kFaultKindNames[] = {"error_at_send", "error_at_read", "drop",   "late",
                                                "status",        "duplicate",     "reorder"};
}  // namespace

std::string_view op_name(Op op) {
    // A value outside the enumeration, for instance from a cast, gives "?" instead of reading past
    // the table.
    size_t i = static_cast<size_t>(op);
    return i < kOpCount ? kOpNames[i] : "?";
}

std::optional<Op> op_from_name(std::string_view name) {
    // The reverse of op_name(): the position of the matching name is the value. The comparison is
    // exact, including case, and an unknown name gives nullopt, which the Reader turns into an
    // error with the path.
    for (size_t i = 0; i < kOpCount; i++)
        if (kOpNames[i] == name) return static_cast<Op>(i);
    return std::nullopt;
}

std::string_view fault_kind_name(FaultKind kind) {
    size_t i = static_cast<size_t>(kind);
    return i < std::size(kFaultKindNames) ? kFaultKindNames[i] : "?";
}

std::optional<FaultKind> fault_kind_from_name(std::string_view name) {
    // Runs over the table itself, so a name added there is accepted at once; its position must
    // then be a valid FaultKind.
    for (size_t i = 0; i < std::size(kFaultKindNames); i++)
        if (kFaultKindNames[i] == name) return static_cast<FaultKind>(i);
    return std::nullopt;
}

}  // namespace ducolib_sim
