/*
 * sim_filter_expr.h: the message-filter expression language of rts_filter_parse.
 *
 * An expression compares message fields with numbers and combines the comparisons:
 *   expr    := and ('||' and)*        and := unary ('&&' unary)*
 *   unary   := '!' unary | '(' expr ')' | operand cmp operand
 *   operand := field | number (decimal or 0x hex, 32 bits)     cmp := == != < <= > >=
 * Fields: gencfg_t->gencfg_major_type, gencfg_t->gencfg_minor_type, gencfg_t->gencfg_op,
 * gencfg_t->gencfg_filter_index, idl_t->idl_kind.
 * The compiled form is postfix code behind an 8-byte head ("RFX1", code length, stack depth),
 * checked again when a registration hands it back.
 */
#ifndef TARVO_ROUTER_SIM_FILTER_EXPR_H
#define TARVO_ROUTER_SIM_FILTER_EXPR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ducolib_sim::detail {

struct MessageFields {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t op = 0;
    uint32_t filter_index = 0;
    uint32_t kind = 0;
};

/* Compiles `text` into `out` (`size` bytes, zero-filled first). 0, or EINVAL (syntax, `error`
 * says where), ENOSPC (too long for `size`). */
int compile_filter(std::string_view text, uint8_t *out, size_t size, std::string &error);
/* Length of the compiled filter at `code` (head included), or 0 when it is not well formed. */
size_t check_compiled(const uint8_t *code, size_t size);
/* Evaluates a checked filter. */
bool eval_filter(const std::vector<uint8_t> &code, const MessageFields &fields);

}  // namespace ducolib_sim::detail

#endif
