/*
 * sim_profile_settings.cpp: a profile's platform settings, engine settings and faults.
 */
#include <cstring>
#include <limits>

#include "sim_profile_reader.h"

namespace ducolib_sim::reading {

// A key that is absent leaves its field in p as the caller set it, since optional_key then returns
// without calling the lambda. Each lambda runs inside that key's Scope, so a refusal names the
// key, as in platform.model.
void ProfileReader::read_platform(const Value &v, Platform &p) {
    expect_object(v, {"model", "velseries", "routing_sub_model", "enhanced_policer_configured",
                      "sync_counter_names_from_kernel", "hooks", "db"});
    // Null clears the model, whereas a missing key leaves it alone. The limit of 65535 is the
    // largest uint16_t, so the cast loses nothing.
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
    // Both arms of the conditional become int, so true and 1 store the same value.
    optional_key(v, "sync_counter_names_from_kernel", [&](const Value &s) {
        p.sync_counter_names_from_kernel =
            s.is_boolean() ? s.get<bool>() : static_cast<int>(unsigned_value(s, 1));
    });
    optional_key(v, "hooks", [&](const Value &h) {
        if (!h.is_object()) fail(std::string("must be an object, not ") + type_name(h));
        for (const auto &[name, val] : h.items()) {
            Scope s(*this, name);
            if (name.empty() || name.size() > 255) fail("hook names have 1 to 255 characters");
            if (val.is_boolean()) {
                p.hooks[name] = val.get<bool>();
            } else if (beyond_integers(val)) {
                // PlainJson passes an integer too large for 64 bits on as a float, which
                // is_number_integer does not match; this branch gives it the range message instead
                // of the type message below.
                fail("hook result out of range");
            } else if (val.is_number_integer()) {
                int64_t n = signed_value(val);
                // Compared in 64 bits before narrowing: 2147483648 is refused here instead of
                // wrapping to a negative int.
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
            // The entry's Scope is still open during this call, so a refusal in db_value points at
            // the entry.
            p.db[key] = db_value(val);
        }
    });
}

DbValue ProfileReader::db_value(const Value &v) {
    DbValue out;
    if (v.is_null()) {
        out.result = OMVADB_MISSING;
    } else if (v.is_boolean()) {
        // A boolean is stored as one byte and an integer as four, so true and 1 give different
        // contents.
        out.bytes = {static_cast<uint8_t>(v.get<bool>() ? 1 : 0)};
    } else if (beyond_integers(v)) {
        fail("database integers are 32-bit");
    } else if (v.is_number_integer()) {
        int64_t n = signed_value(v);
        // Signed and unsigned 32-bit values are both accepted, from -2147483648 to 4294967295.
        if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<uint32_t>::max())
            fail("database integers are 32-bit");
        // Going through uint32_t keeps the low 32 bits, so -1 and 4294967295 store the same four
        // bytes.
        int32_t i = static_cast<int32_t>(static_cast<uint32_t>(n));
        out.bytes.resize(sizeof i);
        std::memcpy(out.bytes.data(), &i, sizeof i);  // the host's byte order
    } else if (v.is_string()) {
        const auto &s = v.get_ref<const std::string &>();
        if (s.size() > 4096) fail("database strings have at most 4096 characters");
        // Only the string's own characters are copied; no terminating zero is added.
        out.bytes.assign(s.begin(), s.end());
    } else if (v.is_object()) {
        expect_object(v, {"result"});
        auto it = v.find("result");
        // Raised before the Scope below, so a missing result is reported at the entry, while a bad
        // one is reported at its result key.
        if (it == v.end()) fail("missing key \"result\"");
        Scope s(*this, std::string("result"));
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

// Absent keys keep the values already in e. A zero refused below has already been assigned, but
// read() moves the Profile out only after read_profile returns, so it never reaches the result.
void ProfileReader::read_engine(const Value &v, Engine &e) {
    expect_object(
        v, {"latency_ms", "page_objects", "entries_per_message", "slow_read_ms", "sync_read_ms"});
    optional_key(v, "latency_ms",
                 [&](const Value &n) { e.latency_ms = unsigned_value(n, 3600000); });
    optional_key(v, "page_objects", [&](const Value &n) {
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

/* [{"op": "page_async", "kind": "duplicate", "late_ms": 3000, "every": 4}, ...] */
std::vector<Fault> ProfileReader::read_faults(const Value &v) {
    if (!v.is_array()) fail(std::string("must be an array, not ") + type_name(v));
    std::vector<Fault> out;
    for (size_t i = 0; i < v.size(); i++) {
        // A size_t makes an array step of the path, so the third fault is reported as faults[2].
        Scope s(*this, i);
        out.push_back(read_fault(v[i]));
    }
    return out;
}

// Keys are looked up by name in a fixed order, whatever their order in the text: op, kind, the
// numeric settings, then a check of the finished fault.
Fault ProfileReader::read_fault(const Value &v) {
    expect_object(v,
                  {"op", "kind", "code", "every", "times", "status", "late_ms", "filter", "who"});
    Fault f;
    // Tested before any key's Scope opens, so the path is that of the fault itself; with both
    // missing, op is the one reported.
    for (const char *key : {"op", "kind"})
        if (!v.contains(key)) fail(std::string("missing key \"") + key + "\"");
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
        // Needs f.op, so op has to be read before kind. A mismatch of the two is reported at kind.
        if (std::string e = check_fault(f); !e.empty()) fail(e); /* a kind the op has not */
    });
    // The temporary string supplies the terminated text that optional_key takes, and lives until
    // that call ends. With several bad settings, the first in this list is reported.
    for (std::string_view key : {"code", "every", "times", "status", "late_ms", "filter", "who"})
        optional_key(v, std::string(key).c_str(), [&](const Value &n) {
            // The full 64-bit range is let through here; set_fault_setting decides what each key
            // accepts.
            const uint64_t value = unsigned_value(n, std::numeric_limits<uint64_t>::max());
            if (std::string e = set_fault_setting(f, key, value); !e.empty()) fail(e);
        });
    std::string key;
    // Runs once all settings are in f; the key that check_fault writes becomes the last step of
    // the reported path.
    if (std::string e = check_fault(f, &key); !e.empty()) {
        Scope s(*this, key);
        fail(e);
    }
    return f;
}

}  // namespace ducolib_sim::reading
