/*
 * sim_profile_tree.h: the parse tree of a router profile and its builder.
 *
 * Value holds the part of nlohmann-json's interface the reader uses, over flat vectors.
 * TreeBuilder makes Values from SAX events (nlohmann-json's parser or PlainJson) and hands on
 * each element of the top-level filters array as soon as it is complete, so that the tree
 * never holds more than one filter.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ducolib_sim::reading {

using json = nlohmann::json;

/* A parsed JSON value: the part of nlohmann-json's interface the reader uses, over flat
 * vectors. An object's members are sorted by key (the order in which nlohmann's objects are
 * walked); of a repeated key the last value counts. */
struct Value {
    using value_t = json::value_t;
    struct Member;

    Value() = default;
    Value(Value &&) = default;
    Value &operator=(Value &&) = default;
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    ~Value() = default; /* deep trees are emptied by release() first */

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
            return kind == value_t::number_unsigned ? static_cast<T>(unsigned_integer)
                                                    : static_cast<T>(integer);
        }
    }
    template <typename T>
    const std::string &get_ref() const {
        return text;
    }

    size_t size() const; /* after Member: a vector of an incomplete type has no size yet */
    const Value &operator[](size_t i) const { return elements[i]; }
    const std::vector<Member> &items() const { return members; }
    const Value *find(std::string_view key) const;
    const Value *end() const { return nullptr; }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
};

struct Value::Member {
    std::string first;
    Value second;
};

/* Empties a value's children bottom-up: recursively near the top, iteratively below, so that
 * any nesting depth is released without deep recursion. */
void release(Value &v, int depth = 0);

/* Builds Values from nlohmann-json's SAX events. Each element of the top-level "filters"
 * array goes to `on_filter` as soon as it is complete and is then dropped, so that the tree
 * never holds more than one filter; `on_filter(nullptr)` announces the start of such an array
 * (a repeated key replaces the earlier one). Syntax errors are thrown as nlohmann's
 * exceptions. */
class TreeBuilder {
  public:
    template <typename F>
    explicit TreeBuilder(F &&on_filter) : on_filter_(std::forward<F>(on_filter)) {}
    ~TreeBuilder() { release(root); }
    TreeBuilder(const TreeBuilder &) = delete;
    TreeBuilder &operator=(const TreeBuilder &) = delete;

    Value root;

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
        v.members.reserve(4);
        return true;
    }
    bool key(std::string &k) {
        key_ = std::move(k);
        if (stack_.size() == 1) filters_key_ = key_ == "filters";
        return true;
    }
    bool end_object() {
        auto &m = stack_.back()->members;
        auto before = [](const Value::Member &x, const Value::Member &y) {
            return x.first < y.first;
        };
        if (m.size() > 16) {
            std::stable_sort(m.begin(), m.end(), before);
        } else {  // the usual few members: in place, without the merge buffer
            for (size_t i = 1; i < m.size(); i++)
                for (size_t j = i; j > 0 && before(m[j], m[j - 1]); j--) std::swap(m[j], m[j - 1]);
        }
        // Of a repeated key the last value counts: keep the last of each run.
        auto same = [](const Value::Member &x, const Value::Member &y) {
            return x.first == y.first;
        };
        if (std::adjacent_find(m.begin(), m.end(), same) != m.end())
            m.erase(m.begin(), std::unique(m.rbegin(), m.rend(), same).base());
        return close();
    }
    bool start_array(size_t) {
        const bool filters = stack_.size() == 1 && filters_key_ && root.is_object();
        Value &v = open();
        v.kind = json::value_t::array;
        if (filters) {
            filters_ = &v;
            on_filter_(nullptr);
        }
        return true;
    }
    bool end_array() {
        if (stack_.back() == filters_) filters_ = nullptr;
        return close();
    }
    /* Given to PlainJson: an element of the top-level filters array may be taken from the
     * text by `direct` (true: taken, pos past it) instead of being built as a Value. */
    template <typename F>
    void set_direct_filter(F &&direct) {
        direct_ = std::forward<F>(direct);
    }
    bool direct_value(std::string_view text, size_t &pos) {
        return direct_ && filters_ && stack_.back() == filters_ && direct_(text, pos);
    }
    bool parse_error(size_t, const std::string &, const nlohmann::detail::exception &e) {
        if (const auto *pe = dynamic_cast<const json::parse_error *>(&e)) throw *pe;
        if (const auto *oe = dynamic_cast<const json::out_of_range *>(&e)) throw *oe;
        throw json::other_error::create(599, e.what(), nullptr);
    }

  private:
    std::function<void(const Value *)> on_filter_;
    std::function<bool(std::string_view, size_t &)> direct_;
    std::vector<Value *> stack_;
    std::string key_;
    bool filters_key_ = false;
    Value *filters_ = nullptr; /* the top-level filters array while it is parsed */

    /* Where the next value goes: the root, the open array, or the open object under key_. */
    Value &slot() {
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
        stack_.pop_back();
        filter_done();
        return true;
    }
    bool scalar(Value v) {
        slot() = std::move(v);
        filter_done();
        return true;
    }
    /* After a value: when it completed an element of the filters array, hand it on. */
    void filter_done() {
        if (!filters_ || stack_.back() != filters_ || filters_->elements.empty()) return;
        on_filter_(&filters_->elements.back());
        release(*filters_);
    }
};

}  // namespace ducolib_sim::reading
