// profile_fuzz.cpp: the router profile parser over arbitrary text. A profile is either
// accepted or refused with one error of the form "SOURCE:LINE: PATH: what is wrong", LINE a
// line of the text; nothing else may happen (no exception escapes, no crash, no overread).
// The fast reading and nlohmann-json's alone give the same profile or the same refusal.
#include <algorithm>
#include <string>
#include <string_view>

#include "ducolib_sim.h"
#include "fuzz_check.h"
#include "sim_profile_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), data ? size : 0);
    const ducolib_sim::ParseResult r = ducolib_sim::parse_profile(text, "fuzz");
    FUZZ_CHECK(r.profile.has_value() != !r.error.empty());
    const ducolib_sim::ParseResult general =
        ducolib_sim::reading::ProfileReader(text, "fuzz", false).run();
    FUZZ_CHECK(general.error == r.error);
    if (r.profile && general.profile) {
        FUZZ_CHECK(general.profile->platform == r.profile->platform);
        FUZZ_CHECK(general.profile->engine == r.profile->engine);
        FUZZ_CHECK(general.profile->filters == r.profile->filters);
    }
    if (r.profile) return 0;

    /* "fuzz:LINE: PATH: ..." or, for a syntax error, "fuzz:LINE:COLUMN: JSON syntax: ..." */
    std::string_view e = r.error;
    FUZZ_CHECK(e.substr(0, 5) == "fuzz:");
    e.remove_prefix(5);
    auto number = [&e]() {
        size_t n = 0;
        while (n < e.size() && e[n] >= '0' && e[n] <= '9') n++;
        FUZZ_CHECK(n > 0 && n <= 9 && n < e.size() && e[n] == ':');
        const unsigned long v = std::stoul(std::string(e.substr(0, n)));
        e.remove_prefix(n + 1);
        return v;
    };
    const unsigned long line = number();
    const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    FUZZ_CHECK(line >= 1 && line <= lines);
    if (!e.empty() && e[0] != ' ') FUZZ_CHECK(number() >= 1);
    FUZZ_CHECK(e.size() > 1 && e[0] == ' ');
    return 0;
}
