/*
 * sim_filter_expr.cpp: parser, compiler and evaluator of message-filter expressions.
 *
 * Recursive descent with a nesting limit; code is emitted in postfix order into a bounded
 * buffer. The checker replays the code's stack effect, so a registration can only install code
 * that evaluates without underflow and leaves exactly one value.
 */
#include "sim_filter_expr.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ducolib_sim::detail {
namespace {

// Turns filter text into a small stack program and runs such programs against a message's fields.
// compile_filter drives one Compiler, whose parsing methods call each other in order of
// precedence, share the read position, output buffer and stack count, and emit an operator after
// its operands. The head is written last, once the code's length and depth are known. A program
// must pass check_compiled before eval_filter runs it, because the evaluator does no bounds checks
// of its own. The opcode numbers, field ids and kMaxStack have to agree across all three.
constexpr uint8_t kMagic[4] = {'R', 'F', 'X', '1'};
constexpr size_t kHead = 8;
constexpr int kMaxNesting = 32;
constexpr uint16_t kMaxStack = 64;

// These values are stored in the compiled bytes, so renumbering one changes the meaning of filters
// compiled earlier. Operand sizes must match in operand(), check_compiled and eval_filter.
enum Code : uint8_t {
    kConst = 0x01,  // + 4 bytes
    kField = 0x02,  // + 1 byte
    kEq = 0x10,
    kNe,
    kLt,
    kLe,
    kGt,
    kGe,
    kAnd = 0x20,
    kOr,
    kNot,
};

struct FieldName {
    std::string_view name;
    uint8_t id;
};
// The id is an index into field_values in eval_filter, so both lists keep the same order, and
// kFieldCount has to grow with them.
constexpr FieldName kFields[] = {
    {"gencfg_t->gencfg_major_type", 0},
    {"gencfg_t->gencfg_minor_type", 1},
    {"gencfg_t->gencfg_op", 2},
    {"gencfg_t->gencfg_filter_index", 3},
    {"idl_t->idl_kind", 4},
};
constexpr uint8_t kFieldCount = 5;

// Member order matters: compile_filter initialises this aggregate by position.
struct Compiler {
    std::string_view text;
    size_t pos = 0;
    uint8_t *out;
    size_t size;
    size_t len = kHead;
    int depth = 0;
    int stack = 0;
    int max_stack = 0;
    bool overflow = false;
    std::string error;

    // Keeps the first error only, so outer rules cannot replace the innermost message. It returns
    // false so that callers can report and give up in one statement. Columns count from 1.
    bool fail(const std::string &what) {
        if (error.empty()) error = "column " + std::to_string(pos + 1) + ": " + what;
        return false;
    }
    void skip_space() {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) pos++;
    }
    // On a mismatch the token is left unread, though leading space is consumed. pos never passes
    // text.size(), which substr needs in order not to throw.
    bool eat(std::string_view token) {
        skip_space();
        if (text.substr(pos, token.size()) != token) return false;
        pos += token.size();
        return true;
    }
    // A full buffer only sets a flag and parsing goes on, so a syntax error later in the text is
    // still reported in preference to the lack of room.
    void emit(uint8_t b) {
        if (len >= size) {
            overflow = true;
            return;
        }
        out[len++] = b;
    }
    // Tracks the depth the code will reach when evaluated: +1 per operand, -1 per binary operator.
    // For "a == 1 && b == 2" style input it runs 1, 2, 1, 2, 3, 2, 1, so max_stack is 3.
    void push(int n) {
        stack += n;
        if (stack > max_stack) max_stack = stack;
    }

    bool operand() {
        skip_space();
        if (pos >= text.size()) return fail("expected a field or a number");
        char c = text[pos];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            int base = 10;
            size_t start = pos;
            if (c == '0' && pos + 1 < text.size() &&
                (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
                base = 16;
                pos += 2;
                start = pos;
            }
            uint64_t v = 0;
            while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) {
                int d = std::isdigit(static_cast<unsigned char>(text[pos]))
                            ? text[pos] - '0'
                            : std::tolower(static_cast<unsigned char>(text[pos])) - 'a' + 10;
                // A hex letter in a decimal number stops the loop here and is then refused as a
                // bad number: "12a" fails instead of being read as 12.
                if (d >= base) break;
                v = v * base + d;
                // Checked after each digit, so v is at most 32 bits wide before the next
                // multiplication and cannot overflow its 64 bits.
                if (v > 0xffffffffu) return fail("number out of range");
                pos++;
            }
            if (pos == start) return fail("expected digits");
            if (pos < text.size() &&
                (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_'))
                return fail("bad number");
            emit(kConst);
            // Most significant byte first, the order in which eval_filter puts the constant
            // together again.
            for (int s = 24; s >= 0; s -= 8) emit(static_cast<uint8_t>(v >> s));
            push(1);
            return true;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t start = pos;
            auto ident = [&] {
                while (pos < text.size() &&
                       (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_'))
                    pos++;
            };
            ident();
            if (text.substr(pos, 2) == "->") {
                pos += 2;
                size_t field_start = pos;
                ident();
                if (pos == field_start) return fail("expected a field name after '->'");
            }
            // The name is compared whole, arrow included, so spaces around "->" make the field
            // unknown.
            std::string_view name = text.substr(start, pos - start);
            for (const auto &f : kFields) {
                if (f.name == name) {
                    emit(kField);
                    emit(f.id);
                    push(1);
                    return true;
                }
            }
            // Moves back to the start of the name so that the reported column points at it.
            pos = start;
            return fail("unknown field '" + std::string(name) + "'");
        }
        return fail(std::string("unexpected '") + c + "'");
    }

    bool comparison() {
        if (!operand()) return false;
        skip_space();
        // The two-character operators come first: with "<" ahead of "<=", the text "<= 5" would
        // lose its "<" and fail on "=".
        static constexpr std::pair<std::string_view, Code> ops[] = {
            {"==", kEq}, {"!=", kNe}, {"<=", kLe}, {">=", kGe}, {"<", kLt}, {">", kGt}};
        for (const auto &[tok, code] : ops) {
            if (eat(tok)) {
                if (!operand()) return false;
                emit(code);
                push(-1);
                return true;
            }
        }
        return fail("expected a comparison operator");
    }

    bool unary() {
        skip_space();
        // Each '!' and '(' takes a level and so does the comparison inside, so 31 parentheses
        // around one comparison are accepted and 32 are not. This bounds the recursion. The
        // failing paths need not restore depth, since a failure ends the parse.
        if (++depth > kMaxNesting) return fail("expression nested too deeply");
        bool ok;
        // '!' covers the whole comparison after it: "!x == 2" means not (x == 2). A leading "!="
        // is left for comparison() to reject as a missing operand.
        if (text.substr(pos, 2) != "!=" && eat("!")) {
            ok = unary();
            if (ok) emit(kNot);
        } else if (eat("(")) {
            ok = expr();
            if (ok && !eat(")")) ok = fail("expected ')'");
        } else {
            ok = comparison();
        }
        depth--;
        return ok;
    }

    // Emitting kAnd after each right-hand side makes chains group to the left, which holds the
    // stack depth steady however long the chain is.
    bool conjunction() {
        if (!unary()) return false;
        while (eat("&&")) {
            if (!unary()) return false;
            emit(kAnd);
            push(-1);
        }
        return true;
    }

    bool expr() {
        if (!conjunction()) return false;
        while (eat("||")) {
            if (!conjunction()) return false;
            emit(kOr);
            push(-1);
        }
        return true;
    }
};

}  // namespace

// For "gencfg_t->gencfg_op == 2" the code is kField 2, kConst 0 0 0 2, kEq: 8 bytes, 16 with the
// head. Apart from the too-small case, which leaves the buffer untouched, a failure zeroes it
// again, so no partial program remains.
int compile_filter(std::string_view text, uint8_t *out, size_t size, std::string &error) {
    if (size < kHead + 2) {
        error = "buffer too small";
        return ENOSPC;
    }
    std::memset(out, 0, size);
    Compiler c{text, 0, out, size, kHead, 0, 0, 0, false, {}};
    bool ok = c.expr();
    if (ok) {
        c.skip_space();
        // Catches what the grammar leaves over, such as a second comparison in "a == b == c" or a
        // stray ")".
        if (c.pos != text.size()) ok = c.fail("unexpected text after the expression");
    }
    if (!ok) {
        error = c.error;
        std::memset(out, 0, size);
        return EINVAL;
    }
    if (c.overflow || c.len - kHead > 0xffff || c.max_stack > kMaxStack) {
        error = "expression too long for the filter buffer";
        std::memset(out, 0, size);
        return ENOSPC;
    }
    std::memcpy(out, kMagic, 4);
    size_t code_len = c.len - kHead;
    out[4] = static_cast<uint8_t>(code_len >> 8);
    out[5] = static_cast<uint8_t>(code_len);
    out[6] = 0;
    out[7] = static_cast<uint8_t>(c.max_stack);
    return 0;
}

// Bytes past the coded length are ignored, so a whole fixed-size buffer may be passed. The depth
// stored in the head is not consulted; it is worked out again here.
size_t check_compiled(const uint8_t *code, size_t size) {
    if (code == nullptr || size < kHead || std::memcmp(code, kMagic, 4) != 0) return 0;
    size_t code_len = static_cast<size_t>(code[4]) << 8 | code[5];
    if (code_len == 0 || kHead + code_len > size) return 0;
    int stack = 0;
    for (size_t i = kHead; i < kHead + code_len;) {
        uint8_t op = code[i++];
        switch (op) {
            case kConst:
                // Operands must end within the coded length, not merely within the buffer.
                if (i + 4 > kHead + code_len) return 0;
                i += 4;
                stack++;
                break;
            case kField:
                if (i + 1 > kHead + code_len || code[i] >= kFieldCount) return 0;
                i++;
                stack++;
                break;
            case kEq:
            case kNe:
            case kLt:
            case kLe:
            case kGt:
            case kGe:
            case kAnd:
            case kOr:
                if (stack < 2) return 0;
                stack--;
                break;
            case kNot:
                if (stack < 1) return 0;
                break;
            default:
                return 0;
        }
        if (stack > kMaxStack) return 0;
    }
    return stack == 1 ? kHead + code_len : 0;
}

// Expects an empty vector, which passes every message, or code accepted by check_compiled.
bool eval_filter(const std::vector<uint8_t> &code, const MessageFields &fields) {
    if (code.empty()) return true;
    uint32_t stack[kMaxStack + 1];
    int sp = 0;
    size_t end = kHead + (static_cast<size_t>(code[4]) << 8 | code[5]);
    const uint32_t field_values[kFieldCount] = {fields.major, fields.minor, fields.op,
                                                fields.filter_index, fields.kind};
    for (size_t i = kHead; i < end;) {
        uint8_t op = code[i++];
        if (op == kConst) {
            stack[sp++] = static_cast<uint32_t>(code[i]) << 24 | code[i + 1] << 16 |
                          code[i + 2] << 8 | code[i + 3];
            i += 4;
            continue;
        }
        if (op == kField) {
            stack[sp++] = field_values[code[i++]];
            continue;
        }
        if (op == kNot) {
            stack[sp - 1] = !stack[sp - 1];
            continue;
        }
        // The right operand was pushed last, so it comes off first; swapping the two would reverse
        // the ordering comparisons. The result overwrites the left operand's slot.
        uint32_t b = stack[--sp];
        uint32_t a = stack[sp - 1];
        uint32_t r = 0;
        switch (op) {
            case kEq:
                r = a == b;
                break;
            case kNe:
                r = a != b;
                break;
            case kLt:
                r = a < b;
                break;
            case kLe:
                r = a <= b;
                break;
            case kGt:
                r = a > b;
                break;
            case kGe:
                r = a >= b;
                break;
            case kAnd:
                // Both sides have already been evaluated; nothing is skipped, which is harmless as
                // operands have no side effects.
                r = a && b;
                break;
            case kOr:
                r = a || b;
                break;
            default:
                break;
        }
        stack[sp - 1] = r;
    }
    return sp == 1 && stack[0] != 0;
}

}  // namespace ducolib_sim::detail
