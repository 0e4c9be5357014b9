// filter_expr_fuzz.cpp: the message-filter expression compiler and evaluator over arbitrary
// text. A text compiles into a filter that check_compiled accepts, or is refused with a
// reason; a compiled filter evaluates on any message fields, and a compiled buffer whose bytes
// are then damaged is either refused by check_compiled or still evaluates safely.
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "sim_filter_expr.h"

namespace detail = ducolib_sim::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    fuzz::Input in(data, 6);
    const detail::MessageFields fields{in.byte(), in.byte(), in.byte(), in.byte(), in.byte()};
    const uint8_t damage = in.byte();
    const std::string_view text(reinterpret_cast<const char *>(data) + 6, size - 6);

    constexpr size_t kBuf = 2048;
    std::vector<uint8_t> buf(kBuf);
    std::string error;
    const int rc = detail::compile_filter(text, buf.data(), buf.size(), error);
    if (rc != 0) {
        FUZZ_CHECK(!error.empty() || rc == ENOSPC);
        return 0;
    }
    const size_t len = detail::check_compiled(buf.data(), buf.size());
    FUZZ_CHECK(len > 0 && len <= kBuf);
    detail::eval_filter(std::vector<uint8_t>(buf.begin(), buf.begin() + len), fields);

    /* One damaged byte inside the compiled code. */
    buf[damage % len] ^= 0x5a;
    const size_t damaged = detail::check_compiled(buf.data(), buf.size());
    if (damaged > 0) {
        FUZZ_CHECK(damaged <= kBuf);
        detail::eval_filter(std::vector<uint8_t>(buf.begin(), buf.begin() + damaged), fields);
    }
    return 0;
}
