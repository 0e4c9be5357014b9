/*
 * sim_profile.cpp: router profiles (JSON) into Profiles, with errors an operator can act on;
 * the profile size limit; the builders of counters.
 *
 * Every refusal reads "SOURCE:LINE: PATH: what is wrong", PATH in the form
 * filters[2].counters[0].type (the reader: sim_profile_reader.h). The filters of the top-level
 * array are read one by one as the parser completes them and dropped from the parse tree, so
 * that a large router never has its whole tree in memory.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "ducolib_sim.h"
#include "sim_internal.h"
#include "sim_profile_reader.h"

namespace ducolib_sim {

ParseResult parse_profile(std::string_view text, std::string_view source) {
    return reading::ProfileReader(text, source).run();
}

ParseResult detail::parse_profile_into(std::string_view text, std::string_view source,
                                       const detail::FilterSink *sink) {
    return reading::ProfileReader(text, source, true, sink).run();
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
    return detail::parse_profile_file_into(path, nullptr);
}

ParseResult detail::parse_profile_file_into(const std::string &path,
                                            const detail::FilterSink *sink) {
    ParseResult out;
    // Only a regular file of bounded size: a device or pipe would block or never end.
    std::error_code ec;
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
    // At most the size checked, in one piece, into memory the read fills (not zeroed first).
    std::unique_ptr<char[]> text(new char[size == 0 ? 1 : static_cast<size_t>(size)]);
    in.read(text.get(), static_cast<std::streamsize>(size));
    if (in.bad()) {
        out.error = path + ": cannot read: " + std::strerror(errno);
        return out;
    }
    const std::string_view read(text.get(), static_cast<size_t>(in.gcount()));
    return parse_profile_into(read, path, sink);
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

}  // namespace ducolib_sim
