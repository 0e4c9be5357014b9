# Writes OUT, a C++ source holding the bytes of IN as ducolib_sim::default_profile_text().
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       bytes "${bytes}")
file(WRITE ${OUT}.tmp
"// Generated from examples/default-router.json; do not edit.
#include \"ducolib_sim.h\"

namespace {
constexpr unsigned char kProfile[${size} + 1] = {
${bytes}0};
}  // namespace

std::string_view ducolib_sim::default_profile_text() {
    return {reinterpret_cast<const char *>(kProfile), ${size}};
}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
