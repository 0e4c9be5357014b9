/*
 * sim_state.cpp: the router's lifecycle, handles, delivery queue, faults and accounting.
 *
 * start() builds the model and opens conv_async_cookie; stop() closes every handle and drops
 * what is still queued; reload() diffs against the running model (sim_notify.cpp sends the
 * notifications). The queue holds answers and notifications by (due, sequence); one evlib timer
 * on global_ctx is armed for the earliest, and its handler runs what fell due before it
 * started, so work queued by a callback waits for the next firing.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "serkad_host.h"
#include "sim_internal.h"
#include "zurn.h"

// install() points this at the handle it opens on global_ctx in IDL mode. close_handle() nulls it
// when that handle is closed by any route, so that it does not dangle.
ducolib_handle_t *conv_async_cookie = nullptr;

namespace ducolib_sim::detail {

Router &router() {
    static Router *r = new Router;  // lives until exit; handles may be used from atexit paths
    return *r;
}

// Up time in microseconds: 2 s and 5 usec give 2000005. Due times in the queue and the origins of
// counters are both on this clock, so compare them only with other values from here. The cast
// comes before the multiplication so that the product is 64 bits wide.
uint64_t now_usec() {
    serkad_time_t t{};
    serkad_system_time_up(&t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + t.tv_usec;
}

void report(std::string text) {
    router().reports.push_back(std::move(text));
}

// Counts one operation against the faults it matches and returns the first, in list order, whose
// turn it is. With every 3 and times 2 a fault hits on its 3rd and 6th match and then no more. The
// loop goes on after a hit so that later faults still count their matches.
std::optional<Fault> fault_hit(Op op, std::optional<uint32_t> filter_index,
                               std::optional<uint8_t> who, bool) {
    std::optional<Fault> hit;
    for (auto &af : router().faults) {
        const Fault &f = af.fault;
        if (f.op != op) continue;
        // A fault bound to a filter needs a call that names that same filter. One bound to a who
        // is passed over only when the call names a different who.
        if (f.filter_index && filter_index && *f.filter_index != *filter_index) continue;
        if (f.filter_index && !filter_index) continue;
        if (f.who && who && *f.who != *who) continue;
        af.matches++;
        // A fault whose turn falls on a match already won by an earlier fault loses that turn: its
        // match is counted, its hit is not.
        if (hit) continue;
        uint32_t every = f.every ? f.every : 1;
        if (af.matches % every != 0) continue;
        if (f.times != 0 && af.hits >= f.times) continue;
        af.hits++;
        hit = f;
    }
    return hit;
}

// The pointer is looked up as a plain value and not dereferenced, so a handle that has already
// been closed can be passed in and yields null.
ducolib_handle *live_handle(const ducolib_handle *h) {
    Router &r = router();
    if (h == nullptr || r.live_handles.count(h) == 0) return nullptr;
    return const_cast<ducolib_handle *>(h);
}

ducolib_handle *open_handle(int client) {
    Router &r = router();
    auto *h = new ducolib_handle;
    h->id = r.next_handle_id++;
    h->client = client;
    // The handle is entered both by id and by pointer; close_handle() has to undo both, or
    // live_handle() would accept a deleted handle.
    r.handles[h->id] = h;
    r.live_handles.insert(h);
    return h;
}

// Deletes the handle, so h must be a live one: it is read without a check. The id is needed to
// erase the map entry, which is why that comes before the delete.
void close_handle(ducolib_handle *h) {
    Router &r = router();
    r.handles.erase(h->id);
    r.live_handles.erase(h);
    if (conv_async_cookie == h) conv_async_cookie = nullptr;
    h->magic = 0;
    delete h;
}

namespace {

void queue_timer(evContext, void *, struct timespec, struct timespec) {
    run_queue();
}

// Sets the single timer for the earliest entry of the queue. An empty queue needs no timer, and
// one that is already set is replaced, since new work may be due before it.
void arm() {
    Router &r = router();
    if (r.queue.empty()) return;
    uint64_t due = r.queue.begin()->first.first;
    // Re-armed every time: the host may have dropped the timer (serkad_host_reset), and its
    // timer ids are never reused, so clearing a dropped one does nothing.
    if (r.timer_armed) {
        __evClearTimer(global_ctx, r.timer);
        r.timer_armed = false;
    }
    uint64_t now = now_usec();
    // Overdue work gets a delay of 0; the plain unsigned subtraction would wrap to a huge one.
    uint64_t delay = due > now ? due - now : 0;
    // The due time is on the up-time clock and evlib wants its own, so only the difference is
    // carried over. A delay of 1250000 usec becomes 1 s and 250000000 ns.
    struct timespec when =
        __evAddTime(__evNowTime(), __evConsTime(static_cast<time_t>(delay / 1000000),
                                                static_cast<long>(delay % 1000000) * 1000));
    // The zero interval makes the timer fire once; run_queue() arms the next one. On failure the
    // work stays queued and the next enqueue() tries again.
    if (__evSetTimer(global_ctx, queue_timer, nullptr, when, __evConsTime(0, 0), &r.timer) < 0) {
        report("router: cannot set the delivery timer: " + std::string(std::strerror(errno)));
        return;
    }
    r.timer_armed = true;
    r.timer_due = due;
}

}  // namespace

void run_queue() {
    Router &r = router();
    // The one-shot timer has fired, so the flag goes down before any callback can reach arm() or
    // clear_queue().
    r.timer_armed = false;
    // Work queued from here on gets this sequence number or a higher one. If next_seq is 7, a
    // callback's enqueue() with delay 0 gets 7 and is left for the next firing, so callbacks that
    // queue more work cannot keep this loop going.
    uint64_t limit = r.next_seq;
    uint64_t now = now_usec();
    while (!r.queue.empty()) {
        auto it = r.queue.begin();
        if (it->first.first > now || it->first.second >= limit) break;
        // Taken out and erased before the call, because fn may itself queue work or clear the
        // queue through stop(). For the same reason begin() is fetched anew on each turn.
        std::function<void()> fn = std::move(it->second);
        r.queue.erase(it);
        fn();
    }
    arm();
}

// Runs fn from the timer, not from here, even with a delay of 0. The sequence number is the second
// part of the key, so entries due at the same microsecond run in the order they were queued.
void enqueue(uint64_t delay_usec, std::function<void()> fn) {
    Router &r = router();
    r.queue.emplace(std::make_pair(now_usec() + delay_usec, r.next_seq++), std::move(fn));
    arm();
}

// The queued functions are destroyed without being run. The count of waiting answers and the held
// reorder entry are reset with them, so that no state of the old queue carries over.
void clear_queue() {
    Router &r = router();
    r.queue.clear();
    r.answers_waiting = 0;
    r.reorder_held.reset();
    if (r.timer_armed) __evClearTimer(global_ctx, r.timer);
    r.timer_armed = false;
}

// Brings the host's settings from r.platform to p. Hooks and database keys that r.platform has and
// p lacks are removed; entries that neither of them names are left alone.
void apply_platform(const Platform &p) {
    Router &r = router();
    if (p.model)
        serkad_set_product(*p.model, "tarvo simulated router");
    else
        serkad_clear_product();
    serkad_set_velseries(p.velseries);
    serkad_set_routing_sub_model(p.routing_sub_model);
    serkad_set_enhanced_policer_configured(p.enhanced_policer_configured);
    for (const auto &[name, _] : r.platform.hooks)
        if (!p.hooks.count(name)) serkad_clear_platform_hook(name.c_str());
    for (const auto &[name, result] : p.hooks) serkad_set_platform_hook(name.c_str(), result);
    for (const auto &[key, _] : r.platform.db)
        if (!p.db.count(key)) serkad_omvadb_remove(key.c_str());
    for (const auto &[key, value] : p.db) {
        // Removed first, so that a key changing from a result to bytes, or the reverse, does not
        // start from its old entry. A non-zero result takes precedence over the bytes.
        serkad_omvadb_remove(key.c_str());
        if (value.result != 0)
            serkad_omvadb_set_result(key.c_str(), value.result);
        else
            serkad_omvadb_set(key.c_str(), value.bytes.data(), value.bytes.size());
    }
    // Must stay behind the loops above, which compare p with the previous platform.
    r.platform = p;
    r.sync_names = p.sync_counter_names_from_kernel;
}

size_t count_objects(const std::map<uint32_t, LiveFilter> &filters) {
    size_t n = 0;
    for (const auto &[_, lf] : filters) n += lf.size();
    return n;
}

}  // namespace ducolib_sim::detail

namespace ducolib_sim {

using namespace detail;

namespace {
/* "" when the engine settings can run, else what is wrong (a page of no objects would list
 * nothing of any filter). */
std::string validate_engine(const Engine &e) {
    if (e.page_objects == 0) return "engine: page_objects must be at least 1";
    if (e.entries_per_message == 0) return "engine: entries_per_message must be at least 1";
    return "";
}

/* True when every filter can be installed and no index, name or counter key repeats: sorted
 * copies of the keys, without a set node per key. */
bool filters_clean(const std::vector<Filter> &filters) {
    // The name and key views point into `filters`, which must stay unchanged while they are in
    // use. Sorting brings equal values together, so comparing neighbours is enough; `keys` is
    // reused so that its storage is not allocated for each filter.
    std::vector<uint32_t> indexes;
    std::vector<std::string_view> names;
    std::vector<std::pair<uint8_t, std::string_view>> keys;
    indexes.reserve(filters.size());
    names.reserve(filters.size());
    for (const Filter &f : filters) {
        if (!validate_filter(f).empty() || repeated_key(f, keys)) return false;
        indexes.push_back(f.index);
        names.push_back(f.name);
    }
    std::sort(indexes.begin(), indexes.end());
    std::sort(names.begin(), names.end());
    return std::adjacent_find(indexes.begin(), indexes.end()) == indexes.end() &&
           std::adjacent_find(names.begin(), names.end()) == names.end();
}

std::string filter_at_text(const Filter &f) {
    return "filter " + std::to_string(f.index) + ": ";
}

std::string repeated_key_text(const Filter &f, size_t i) {
    return filter_at_text(f) + "duplicate counter name \"" + f.counters[i].name + "\"";
}

/* "" when every filter of a profile can be installed, no two share an index or a name, and no
 * filter has two counters of one key. (Changes made in code may still give two filters one
 * name, as routers do for instances of one filter.) A profile that is not clean is checked
 * filter by filter, so that the first fault in profile order is the one named. */
std::string validate_filters(const std::vector<Filter> &filters) {
    if (filters_clean(filters)) return "";
    std::set<uint32_t> indexes;
    std::set<std::string_view> names;
    std::vector<std::pair<uint8_t, std::string_view>> keys;
    // Within a filter the order is its own validity, index, name, then counter keys. With indexes
    // 1, 2, 1 it is the third filter that is reported.
    for (const Filter &f : filters) {
        const std::string at = filter_at_text(f);
        if (std::string e = validate_filter(f); !e.empty()) return at + e;
        if (!indexes.insert(f.index).second) return at + "duplicate filter index";
        if (!names.insert(f.name).second) return at + "duplicate filter name \"" + f.name + "\"";
        if (auto i = repeated_key(f, keys)) return repeated_key_text(f, *i);
    }
    return "";
}

// The replacements get new ids and start with zero counts, so fault_hits() with an id from before
// returns 0.
void replace_faults(const std::vector<Fault> &faults) {
    clear_faults();
    for (const Fault &f : faults) add_fault(f);
}

/* Makes `filters` the running router's, stopping what runs first. */
void install(Profile &&profile, std::map<uint32_t, LiveFilter> &&filters, size_t objects) {
    // Comes first because stop() empties the filters and closes the handles; after the assignments
    // below it would undo them.
    stop();
    Router &r = router();
    r.filters = std::move(filters);
    r.counter_objects = objects;
    r.engine = profile.engine;
    // A profile without a fault list leaves the present faults in force, while one with an empty
    // list clears them.
    if (profile.faults) replace_faults(*profile.faults);
    if (profile.apply_platform) {
        apply_platform(profile.platform);
    } else {
        // The platform is only recorded here; the host's own settings are not touched.
        r.platform = profile.platform;
        r.sync_names = profile.platform.sync_counter_names_from_kernel;
    }
    ducolib_handle *h = open_handle(DUCOLIB_OPEN_FW);
    h->context = global_ctx;
    h->has_context = true;
    h->async_mode = DUCOLIB_ASYNC_MODE_IDL;
    conv_async_cookie = h;
    r.running = true;
}
}  // namespace

namespace detail {

// Returns the position of the first counter that repeats an earlier one's key: counters a, b, a of
// one kind give 2. The key pairs the name with counter_key_type(), so one name under two key types
// is no repeat. The cheap sorted check settles the usual case, and the set is built only to find
// the position. `scratch` is left holding views into f.
std::optional<size_t> repeated_key(const Filter &f,
                                   std::vector<std::pair<uint8_t, std::string_view>> &scratch) {
    scratch.clear();
    for (const Counter &c : f.counters) scratch.emplace_back(counter_key_type(c.kind), c.name);
    std::sort(scratch.begin(), scratch.end());
    if (std::adjacent_find(scratch.begin(), scratch.end()) == scratch.end()) return std::nullopt;
    std::set<std::pair<uint8_t, std::string_view>> seen;
    for (size_t i = 0; i < f.counters.size(); i++)
        if (!seen.emplace(counter_key_type(f.counters[i].kind), f.counters[i].name).second)
            return i;
    return std::nullopt;
}

void InstalledFilters::add(Filter &&f) {
    // Only the first error is kept, and later filters are then no longer checked. They are still
    // stored, so the caller must look at `error` before using the result.
    if (error.empty()) {
        std::vector<std::pair<uint8_t, std::string_view>> keys;
        if (std::string e = validate_filter(f); !e.empty())
            error = filter_at_text(f) + e;
        else if (auto i = repeated_key(f, keys))
            error = repeated_key_text(f, *i);
    }
    objects += f.counters.size();
    const uint32_t index = f.index;
    // The end hint makes this constant time when filters arrive by ascending index; another order
    // still works, but slower. The origin times are left at 0 until load_file() fills them in.
    filters.insert_or_assign(filters.end(), index,
                             LiveFilter(f, std::vector<uint64_t>(f.counters.size())));
}

}  // namespace detail

std::string start(const Profile &profile) {
    return start(Profile(profile));
}

// Both checks come before install(), so a refused profile leaves a running router as it was. The
// filters of the profile are consumed.
std::string start(Profile &&profile) {
    if (std::string e = validate_engine(profile.engine); !e.empty()) return e;
    if (std::string e = validate_filters(profile.filters); !e.empty()) return e;
    std::map<uint32_t, LiveFilter> filters;
    // Read once, so that the counters of a start share one origin.
    const uint64_t now = now_usec();
    for (Filter &f : profile.filters) {
        filters[f.index] = LiveFilter(f, std::vector<uint64_t>(f.counters.size(), now));
        f = Filter{};  // the configuration is kept compact only
    }
    const size_t objects = count_objects(filters);
    install(std::move(profile), std::move(filters), objects);
    return "";
}

// With apply_platform off, the host's platform settings stay as they are.
void start_empty() {
    Profile p;
    p.apply_platform = false;
    start(p);
}

bool running() {
    return router().running;
}

// Ends the run but keeps faults, engine, platform, recorded calls, reports and the blocks handed
// out; reset() deals with those.
void stop() {
    Router &r = router();
    clear_queue();
    // close_handle() erases from r.handles, which would invalidate the iterator of a loop over the
    // map itself, hence the copy.
    std::vector<ducolib_handle *> all;
    for (auto &[_, h] : r.handles) all.push_back(h);
    for (ducolib_handle *h : all) close_handle(h);
    conv_async_cookie = nullptr;
    r.filters.clear();
    r.counter_objects = 0;
    r.running = false;
}

// Stops the router and also frees the lists, arrays, names and messages it still tracks, so
// pointers to them held by a caller are dangling afterwards.
void reset() {
    stop();
    Router &r = router();
    // A copy of the set, since free_list() erases from r.lists.
    for (ducolib_msg_list *l : std::vector<ducolib_msg_list *>(r.lists.begin(), r.lists.end()))
        free_list(l);
    for (uint8_t *a : r.arrays) zurn_free(a, 1);
    r.arrays.clear();
    for (uint8_t *n : r.header_names) zurn_free(n, 1);
    r.header_names.clear();
    for (auto &[msg, d] : r.messages) {
        for (void *p : d.parts) zurn_free(p, 1);
        zurn_free(msg, 1);
    }
    r.messages.clear();
    for (AnswerMessage *a : r.answer_messages) delete a;
    r.answer_messages.clear();
    // Filter-state records are not tracked one by one. Moving the baseline to the present count
    // stops those still live from being reported as outstanding.
    r.fstates_base = serkad_zurn_live_blocks(kZurnFstate);
    r.faults.clear();
    r.calls.clear();
    r.reports.clear();
    r.stats = {};
    r.engine = {};
    r.platform = {};
    r.sync_names = 1;
}

// Parsing comes first, so a syntax error changes nothing. A running router is diffed and sends
// notifications; a stopped one just starts.
std::string load_text(std::string_view text, std::string_view source) {
    ParseResult p = parse_profile(text, source);
    if (!p.profile) return p.error;
    return running() ? reload(*p.profile) : start(std::move(*p.profile));
}

std::string load_file(const std::string &path) {
    // A reload compares whole Filter objects with the running ones, so the profile has to be read
    // in full here.
    if (running()) {
        ParseResult p = parse_profile_file(path);
        return p.profile ? reload(*p.profile) : p.error;
    }
    // A start takes the filters in the router's form as they are read.
    InstalledFilters installed;
    // The second function discards what was collected so far, a stored error included, so that
    // collecting can begin again from nothing.
    const FilterSink sink{[&installed](Filter &&f) { installed.add(std::move(f)); },
                          [&installed] { installed = {}; }};
    ParseResult p = parse_profile_file_into(path, &sink);
    if (!p.profile) return p.error;
    // The engine is judged before the filters, the same order as in start(), so both report the
    // same fault first.
    if (std::string e = validate_engine(p.profile->engine); !e.empty()) return e;
    if (!installed.error.empty()) return installed.error;
    const uint64_t now = now_usec();
    for (auto &[_, lf] : installed.filters)
        std::fill(lf.origin_usec.begin(), lf.origin_usec.end(), now);
    install(std::move(*p.profile), std::move(installed.filters), installed.objects);
    return "";
}

std::string load_default() {
    return load_text(default_profile_text(), "<default>");
}

// Sorts the filters into deleted, changed and added by index. A new name under an old index counts
// as a deletion and an addition; a filter with the same name and configuration causes no
// notification. Refused settings leave the running model untouched.
std::string reload(const Profile &profile) {
    Router &r = router();
    if (!r.running) return start(profile);
    if (std::string e = validate_engine(profile.engine); !e.empty()) return e;
    if (std::string e = validate_filters(profile.filters); !e.empty()) return e;
    std::map<uint32_t, const Filter *> next;
    // Holds pointers into profile.filters, so the profile must stay in place until the end of the
    // function.
    for (const Filter &f : profile.filters) next.emplace(f.index, &f);
    r.engine = profile.engine;
    if (profile.faults) replace_faults(*profile.faults);
    if (profile.apply_platform) apply_platform(profile.platform);
    uint64_t now = now_usec();

    std::vector<Filter> deleted, renamed_old;
    std::vector<std::pair<Filter, Filter>> changed;
    std::vector<Filter> added;
    std::map<uint32_t, LiveFilter> filters;
    for (auto &[index, lf] : r.filters) {
        auto it = next.find(index);
        if (it == next.end()) {
            deleted.push_back(lf.filter());
            continue;
        }
        const Filter &nf = *it->second;
        if (nf.name != lf.name) {
            deleted.push_back(lf.filter());
            added.push_back(nf);
            // To a client this is a different filter, so its counters start anew at `now`.
            filters[index] = LiveFilter(nf, std::vector<uint64_t>(nf.counters.size(), now));
            continue;
        }
        if (Filter before = lf.filter(); config_differs(before, nf))
            changed.emplace_back(std::move(before), nf);
        // Done for unchanged filters too, because the whole map is rebuilt. The old filter is
        // passed along so that origins can be carried over instead of all being set to `now`.
        filters[index] = LiveFilter(nf, carry_origins(&lf, nf, now));
    }
    for (const auto &[index, f] : next) {
        // r.filters must still be the old map here: it holds the renamed filters' indexes, which
        // the loop above has already dealt with.
        if (r.filters.count(index)) continue;
        added.push_back(*f);
        filters[index] = LiveFilter(*f, std::vector<uint64_t>(f->counters.size(), now));
    }
    r.filters = std::move(filters);
    r.counter_objects = count_objects(r.filters);
    // Sent after the new model is in place, so that whatever looks at the router from here on
    // finds the new filters. Deletions go first, then changes, then additions.
    for (const Filter &f : deleted) notify_change(&f, nullptr);
    for (const auto &[before, after] : changed) notify_change(&before, &after);
    // Renamed filters were added before the new ones. If 9 is renamed and 2 is new, the list reads
    // 9, 2 and has to become 2, 9.
    std::sort(added.begin(), added.end(),
              [](const Filter &a, const Filter &b) { return a.index < b.index; });
    for (const Filter &f : added) notify_change(nullptr, &f);
    return "";
}

size_t filter_count() {
    return router().filters.size();
}

size_t counter_count() {
    // A stored total, so no walk over the filters is needed. Code that replaces r.filters has to
    // set it as well, as install(), reload() and stop() do.
    return router().counter_objects;
}

Profile current() {
    const Router &r = router();
    Profile p;
    p.engine = r.engine;
    p.platform = r.platform;
    // set_sync_counter_names_from_kernel() changes r.sync_names alone, so the value in r.platform
    // may be out of date.
    p.platform.sync_counter_names_from_kernel = r.sync_names;
    p.filters.reserve(r.filters.size());
    for (const auto &[_, lf] : r.filters) p.filters.push_back(lf.filter());
    return p;
}

std::optional<Filter> filter_at(uint32_t filter_index) {
    const Router &r = router();
    auto it = r.filters.find(filter_index);
    if (it == r.filters.end()) return std::nullopt;
    return it->second.filter();
}

// Lists counters page by page; `next` is where the following call goes on, and is unset at the
// end. With filter 1 of 3 counters, filter 2 of 2 and max_counters 4, the first page has three and
// one, and next is {2, 1}. Calling again with from 2 and at 1 gives the last counter.
ListPage list_filters(uint32_t from, uint32_t at, size_t max_counters, size_t max_filters) {
    const Router &r = router();
    ListPage page;
    // A limit of 0 is taken as 1, as otherwise a page could make no progress.
    size_t budget = max_counters ? max_counters : 1;
    for (auto it = r.filters.lower_bound(from); it != r.filters.end(); ++it) {
        const LiveFilter &lf = it->second;
        // `at` counts only for the filter `from` itself. If that filter has gone since the last
        // page, the one after it begins at 0; if it has shrunk, the offset is cut to its size.
        const size_t first = it->first == from ? std::min<size_t>(at, lf.size()) : 0;
        if (budget == 0 || page.filters.size() >= max_filters) {
            page.next = {{it->first, static_cast<uint32_t>(first)}};
            break;
        }
        ListedFilter f{lf.name, lf.index, lf.enhanced, lf.template_index, lf.size(), first, {}};
        size_t i = first;
        for (; i < lf.size() && budget > 0; ++i, --budget)
            f.counters.push_back({std::string(lf.counter_name(i)), lf.kinds[i]});
        // A filter without counters costs one too, so that a long run of them also fills the page.
        // The check above guarantees that budget is at least 1 here.
        if (lf.size() == 0) --budget;
        page.filters.push_back(std::move(f));
        if (i < lf.size()) {
            page.next = {{it->first, static_cast<uint32_t>(i)}};
            break;
        }
    }
    return page;
}

void set_latency_ms(uint32_t ms) {
    router().engine.latency_ms = ms;
}
void set_page_objects(uint32_t objects) {
    // The setter bypasses validate_engine(), which refuses 0, so 0 is raised to 1 here.
    router().engine.page_objects = objects ? objects : 1;
}
void set_entries_per_message(uint32_t entries) {
    router().engine.entries_per_message = entries ? entries : 1;
}
void set_slow_read_ms(uint32_t ms) {
    router().engine.slow_read_ms = ms;
}
void set_sync_read_ms(uint32_t ms) {
    router().engine.sync_read_ms = ms;
}
void set_sync_counter_names_from_kernel(int value) {
    router().sync_names = value;
}

/* ---- Faults ---- */

int add_fault(const Fault &fault) {
    if (!check_fault(fault).empty()) return -1;
    Router &r = router();
    int id = r.next_fault_id++;
    r.faults.push_back(ActiveFault{id, fault});
    return id;
}

void clear_fault(int id) {
    // The remaining faults keep their order, which decides who wins in fault_hit(). An unknown id
    // changes nothing.
    auto &f = router().faults;
    f.erase(std::remove_if(f.begin(), f.end(), [id](const ActiveFault &a) { return a.id == id; }),
            f.end());
}

void clear_faults() {
    router().faults.clear();
}

uint64_t fault_hits(int id) {
    for (const auto &a : router().faults)
        if (a.id == id) return a.hits;
    // An unknown or cleared id looks the same as a fault that has not hit yet.
    return 0;
}

std::vector<std::string> describe_faults() {
    std::vector<std::string> out;
    for (const auto &a : router().faults) {
        const Fault &f = a.fault;
        std::string s = std::to_string(a.id) + ": " + std::string(op_name(f.op)) + " " +
                        std::string(fault_kind_name(f.kind));
        switch (f.kind) {
            case FaultKind::error_at_send:
            case FaultKind::error_at_read:
                s += " code " + std::to_string(f.code) + " (" + std::strerror(f.code) + ")";
                break;
            case FaultKind::late:
            case FaultKind::duplicate:
            case FaultKind::reorder:
                s += " " + std::to_string(f.late_ms) + " ms";
                break;
            case FaultKind::status:
                s += " status " + std::to_string(f.status);
                break;
            case FaultKind::drop:
                break;
        }
        // Limits that have no effect are left out: every 0 or 1 means each match, and times 0
        // means no limit. A full ending reads "every 2 times 4 filter 7 hits 1".
        if (f.every > 1) s += " every " + std::to_string(f.every);
        if (f.times) s += " times " + std::to_string(f.times);
        if (f.filter_index) s += " filter " + std::to_string(*f.filter_index);
        if (f.who) s += " who " + std::to_string(*f.who);
        s += " hits " + std::to_string(a.hits);
        out.push_back(std::move(s));
    }
    return out;
}

/* ---- Accounting ---- */

Outstanding outstanding() {
    Router &r = router();
    Outstanding o;
    o.lists = static_cast<int64_t>(r.lists.size());
    o.arrays = static_cast<int64_t>(r.arrays.size());
    o.headers = static_cast<int64_t>(r.header_names.size());
    // Counted against the baseline set by reset(), since the blocks are known only by their
    // number.
    o.fstates = serkad_zurn_live_blocks(kZurnFstate) - r.fstates_base;
    o.messages = static_cast<int64_t>(r.messages.size());
    o.answers = r.answers_waiting;
    return o;
}

// An empty string means nothing is outstanding and nothing was reported. Two lists and a report
// "x" give "2 message lists not released; x". Waiting answers are not mentioned, as they are not
// something the caller has to release.
std::string check_released() {
    Outstanding o = outstanding();
    std::string out;
    auto add = [&](int64_t n, const char *what) {
        if (n != 0) out += (out.empty() ? "" : "; ") + std::to_string(n) + " " + what;
    };
    add(o.lists, "message lists not released");
    add(o.arrays, "counter arrays not released");
    add(o.headers, "filter headers not released (ducolib_free_dfh_var)");
    add(o.fstates, "filter-state records not released (zurn_free)");
    add(o.messages, "notifications not released (ducolib_msg_idl_release)");
    for (const std::string &rep : router().reports) out += (out.empty() ? "" : "; ") + rep;
    return out;
}

std::vector<std::string> reports() {
    return router().reports;
}
void clear_reports() {
    router().reports.clear();
}
void record_calls(bool on) {
    router().record_calls = on;
    // Switching off also discards what was recorded, so read calls() first.
    if (!on) router().calls.clear();
}
// Returns the live record and not a copy: it changes as calls are recorded and is emptied by
// clear_calls(), reset() and record_calls(false).
const std::deque<Call> &calls() {
    return router().calls;
}
void clear_calls() {
    router().calls.clear();
}
Stats stats() {
    return router().stats;
}

}  // namespace ducolib_sim
