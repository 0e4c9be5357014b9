/*
 * sim_profile_reader.cpp: a profile's parse and its document.
 *
 * The fast reader goes first; only when it gives up is the text parsed again by nlohmann-json,
 * whose words then describe a syntax fault. The first fault among the filters is reported
 * where a whole-tree reading would have reported it: after syntax, the top level, platform and
 * engine.
 */
#include "sim_profile_reader.h"

#include <algorithm>

#include "sim_profile_direct.h"
#include "sim_profile_plain.h"

namespace ducolib_sim::reading {

ParseResult ProfileReader::run() {
    ParseResult out;
    if (fast_) {
        TreeBuilder fast([this](const Value *filter) { take_filter(filter); });
        fast.set_direct_filter(
            [this](std::string_view text, size_t &pos) { return take_direct_filter(text, pos); });
        if (PlainJson<TreeBuilder>(text_, fast).parse()) return read(fast.root);
        take_filter(nullptr);
    }
    TreeBuilder tree([this](const Value *filter) { take_filter(filter); });
    try {
        json::sax_parse(text_.begin(), text_.end(), &tree, nlohmann::detail::input_format_t::json,
                        true, true);
    } catch (const json::parse_error &e) {
        out.error = syntax_error(e);
        return out;
    } catch (const json::exception &e) {  // e.g. a number too large for any number type
        out.error = value_error(e);
        return out;
    }
    return read(tree.root);
}

ParseResult ProfileReader::read(const Value &doc) {
    ParseResult out;
    try {
        Profile p;
        read_profile(doc, p);
        out.profile = std::move(p);
    } catch (const ProfileError &e) {
        out.error = std::string(source_) + ":" + std::to_string(line_of(text_, e.path)) + ": " +
                    path_text(e.path) + ": " + e.what;
    }
    return out;
}

/* An element of the top-level filters array, complete; null: a new array starts. */
void ProfileReader::take_filter(const Value *value) {
    if (!value) {
        next_filter_ = 0;
        filters_.clear();
        if (sink_) sink_->restart();
        filter_indices_.clear();
        filter_names_.clear();
        filters_error_.reset();
        return;
    }
    add_filter(value, Filter{});
}

/* An element of the top-level filters array at `pos`, when the direct reading takes it. */
bool ProfileReader::take_direct_filter(std::string_view text, size_t &pos) {
    Filter f;
    if (!read_filter_direct(text, pos, f, scratch_)) return false;
    add_filter(nullptr, std::move(f));
    return true;
}

/* The next element of the filters array: read from `tree`, or (null) `f` as read directly;
 * refused when its index or name is taken. Only the first refusal is kept. */
void ProfileReader::add_filter(const Value *tree, Filter &&f) {
    const size_t i = next_filter_++;
    if (filters_error_) return;
    Path outer = std::exchange(path_, Path{"filters"});
    try {
        Scope s(*this, i);
        if (tree) read_filter(*tree, f);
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
        if (sink_)
            sink_->take(std::move(f));
        else
            filters_.push_back(std::move(f));
    } catch (const ProfileError &e) {
        filters_error_ = e;
    }
    path_ = std::move(outer);
}

std::string ProfileReader::syntax_error(const json::parse_error &e) {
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
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (size_t p = what.find(": "); p != std::string::npos && what.rfind("[json", 0) == 0)
        what = what.substr(p + 2);
    return std::string(source_) + ":" + std::to_string(line) + ":" + std::to_string(col) +
           ": JSON syntax: " + what;
}

// An error without a position ("... parsing '1E999'"): the line of the quoted text.
std::string ProfileReader::value_error(const json::exception &e) {
    std::string what = e.what();
    if (size_t p = what.find("] "); p != std::string::npos && what.rfind("[json", 0) == 0)
        what = what.substr(p + 2);
    size_t line = 1;
    const size_t open = what.find('\'');
    const size_t close = open == std::string::npos ? open : what.find('\'', open + 1);
    if (close != std::string::npos && close > open + 1) {
        const size_t at = text_.find(std::string_view(what).substr(open + 1, close - open - 1));
        if (at != std::string_view::npos)
            line += static_cast<size_t>(std::count(text_.begin(), text_.begin() + at, '\n'));
    }
    return std::string(source_) + ":" + std::to_string(line) + ": JSON value: " + what;
}

void ProfileReader::read_profile(const Value &doc, Profile &p) {
    expect_object(doc, {"platform", "engine", "filters", "faults"});
    optional_key(doc, "platform", [&](const Value &v) { read_platform(v, p.platform); });
    optional_key(doc, "engine", [&](const Value &v) { read_engine(v, p.engine); });
    optional_key(doc, "filters", [&](const Value &v) { read_filters(v, p.filters); });
    optional_key(doc, "faults", [&](const Value &v) { p.faults = read_faults(v); });
}

}  // namespace ducolib_sim::reading
