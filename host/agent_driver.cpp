/*
 * agent_driver.cpp: the in-process agent: synchronous GET, GET-NEXT and walks over the
 * dispatch core, running the host's loop and clock until held answers are in.
 */
#include "agent_driver.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent_internal.h"
#include "serkad_host.h"

namespace serkad::agent::driver {
namespace {

// Runs the loop until the request completes. On the virtual clock time jumps to each next
// timer; a request that can make no progress (no timer, nothing deferred) is cancelled and
// answered genErr.
template <typename Submit>
std::vector<VarResult> run(Submit submit_fn, std::span<const Oid> oids,
                           std::span<const uint32_t> counts = {}) {
    std::optional<std::vector<VarResult>> out;
    RequestId id = submit_fn([&](RequestId, std::vector<VarResult> &&r) { out = std::move(r); });
    while (!out) {
        serkad_run_due_timers();
        if (out) break;
        if (serkad_clock_is_virtual()) {
            uint64_t due = 0;
            if (serkad_loop_deferred_count() > 0) continue;
            if (serkad_next_timer_due(&due) == 0) break;
            uint64_t now = serkad_clock_now_usec();
            serkad_clock_advance(due > now ? due - now : 0);
        } else if (serkad_loop_run_once(100) < 0) {
            break;
        }
    }
    if (!out) {
        cancel(id);
        std::vector<VarResult> failed;  // GenErr for every slot
        for (size_t i = 0; i < oids.size(); ++i) {
            const uint32_t n = i < counts.size() && counts[i] > 1 ? counts[i] : 1;
            for (uint32_t k = 0; k < n; ++k) failed.emplace_back().oid = oids[i];
        }
        return failed;
    }
    return std::move(*out);
}

std::vector<VarResult> run_request(PduKind kind, std::span<const Oid> oids) {
    return run([&](Completion done) { return submit(kind, oids, std::move(done)); }, oids);
}

}  // namespace

std::vector<VarResult> get(std::span<const Oid> oids) {
    return run_request(PduKind::Get, oids);
}

std::vector<VarResult> get_next(std::span<const Oid> oids) {
    return run_request(PduKind::GetNext, oids);
}

VarResult get(const Oid &oid) {
    return std::move(get(std::span<const Oid>(&oid, 1)).front());
}

VarResult get_next(const Oid &oid) {
    return std::move(get_next(std::span<const Oid>(&oid, 1)).front());
}

std::vector<VarResult> get_bulk(std::span<const Oid> oids, uint32_t non_repeaters,
                                uint32_t max_repetitions) {
    const size_t nr = std::min<size_t>(non_repeaters, oids.size());
    const size_t repeaters = oids.size() - nr;
    const uint32_t reps = repeaters > 0 ? max_repetitions : 0;
    std::vector<uint32_t> counts(nr, 1);
    counts.resize(nr + (reps > 0 ? repeaters : 0), reps);
    std::vector<VarResult> walks = run(
        [&](Completion done) {
            return submit_walks(oids.subspan(0, counts.size()), counts, std::move(done));
        },
        oids.subspan(0, counts.size()), counts);
    // Walk order (each OID's rows in turn) to the PDU's: non-repeaters, then by repetition.
    std::vector<VarResult> out;
    out.reserve(walks.size());
    for (size_t i = 0; i < nr; ++i) out.push_back(std::move(walks[i]));
    for (uint32_t k = 0; k < reps; ++k)
        for (size_t j = 0; j < repeaters; ++j) out.push_back(std::move(walks[nr + j * reps + k]));
    return out;
}

std::vector<VarResult> walk(const Oid &root) {
    std::vector<VarResult> rows;
    Oid at = root;
    for (;;) {
        VarResult r = get_next(at);
        if (r.type == VarType::EndOfTable || !detail::is_prefix(root, r.oid)) break;
        bool stop = r.type == VarType::GenErr || r.type == VarType::NoSuchObject ||
                    r.type == VarType::NoSuchInstance;
        at = r.oid;
        rows.push_back(std::move(r));
        if (stop) break;
    }
    return rows;
}

std::string to_string(const VarResult &r) {
    std::string s = oid_to_string(r.oid) + " = " + var_type_name(r.type);
    switch (r.type) {
        case VarType::Integer:
            s += ": " + std::to_string(r.integer);
            break;
        case VarType::Counter64:
            s += ": " + std::to_string(r.counter64);
            break;
        case VarType::OctetString:
            s += ": \"" + r.octets + "\"";
            break;
        default:
            break;
    }
    return s;
}

}  // namespace serkad::agent::driver
