/*
 * fw_refresh.cpp: start-up, the full refresh walk and the delayed refresh.
 *
 * fw_init runs when the forwarding plane comes up: it empties the store and the template
 * maps, opens fw_cookie, registers the statistics response handler and refreshes. A refresh
 * empties the store and walks the kernel's filter headers by ascending index, learning the
 * filters of four index blocks:
 *
 *   0 .. 56492                 low block
 *   0xFE00 .. 0xFEFF           65024 .. 65279
 *   index >> 22 == 14          0x3800000 .. 0x3BFFFFF
 *   index >> 22 == 35          0x8C00000 .. 0x8FFFFFF
 *
 * The gaps 56493..65023 and 65280..58720255 are skipped with one fetch each; the first index
 * above block 14 outside block 35 ends the walk. The periodic check is a one-shot timer that
 * refreshes ten seconds after its latest arming. fw_learn_release clears it at teardown; the
 * refresh is also what a fetch that failed for good asks for, through fw_cache_hook.
 *
 * Invariants: fw_cookie is null until the first fw_init (fw_refresh then only traces); every
 * fw_init releases the store and maps it finds (an earlier start's, or what notifications
 * entered before the first start) and the earlier handle before starting anew;
 * periodic_check_timer_on is true exactly while periodic_check_timer is set.
 */
#include <cerrno>
#include <cstring>

#include "fw_learn.h"

char fw_refresh_name[FW_NAME_MAX + 1];
uint8_t periodic_check_timer_on = 0;
evTimerID periodic_check_timer;

namespace {

constexpr uint32_t fw_block_shift = 22;
constexpr uint32_t fw_block_14 = 14;
constexpr uint32_t fw_block_35 = 35;
constexpr uint32_t fw_low_static_first = 17000;
constexpr uint32_t fw_low_last = 56492;                  /* 0xDCAC */
constexpr uint32_t fw_fe00_first = 65024;                /* 0xFE00 */
constexpr uint32_t fw_fe00_last = 65279;                 /* 0xFEFF */
constexpr uint32_t fw_walk_end_above = 62914558;         /* 0x3BFFFFE */
constexpr uint32_t fw_cursor_before_block_14 = 58720255; /* 0x37FFFFF */
constexpr uint32_t fw_cursor_before_fe00 = 65023;        /* 0xFDFF */
constexpr time_t fw_periodic_check_delay_s = 10;

static_assert((fw_cursor_before_block_14 + 1) >> fw_block_shift == fw_block_14);
static_assert(fw_walk_end_above + 1 == ((fw_block_14 + 1) << fw_block_shift) - 1);
static_assert(fw_cursor_before_fe00 + 1 == fw_fe00_first);

enum class fw_walk_step { learn, end, jump_block_14, jump_fe00 };

/* What the walk does with a filter of this index. */
constexpr fw_walk_step fw_walk_decide(uint32_t index) {
    uint32_t block = index >> fw_block_shift;
    if (block == fw_block_14 || (index >= fw_low_static_first && index <= fw_low_last) ||
        block == fw_block_35 || (index >= fw_fe00_first && index <= fw_fe00_last)) {
        return fw_walk_step::learn;
    }
    if (index > fw_walk_end_above) return fw_walk_step::end;
    if (index > fw_fe00_last) return fw_walk_step::jump_block_14;
    if (index > fw_low_last - 1) return fw_walk_step::jump_fe00;
    return fw_walk_step::learn;
}

static_assert(fw_walk_decide(100) == fw_walk_step::learn);
static_assert(fw_walk_decide(56492) == fw_walk_step::learn);
static_assert(fw_walk_decide(56493) == fw_walk_step::jump_fe00);
static_assert(fw_walk_decide(65024) == fw_walk_step::learn);
static_assert(fw_walk_decide(70000) == fw_walk_step::jump_block_14);
static_assert(fw_walk_decide(62914559) == fw_walk_step::learn);
static_assert(fw_walk_decide(62914560) == fw_walk_step::end);
static_assert(fw_walk_decide(147000000) == fw_walk_step::learn);

void fw_store_release_all() {
    for (fw_filter_entry *f = fw_filter_first(); f != nullptr; f = fw_filter_first()) {
        fw_filter_delete(f);
    }
}

void fw_refresh_name_set(const char *name) {
    if (name == nullptr) name = "";
    size_t n = strnlen(name, FW_NAME_MAX);
    memcpy(fw_refresh_name, name, n);
    fw_refresh_name[n] = '\0';
}

}  // namespace

uint8_t fw_filter_avail(const uint8_t *header) {
    const char *name = dfw_fhdr_name(header);
    if (name == nullptr) name = "";
    uint32_t index = dfw_fhdr_index(header);
    if (dfw_fhdr_is_enhanced(header)) {
        daemon_trace(serkad_dtf_options, 4, 0,
                     "%s: enhanced-mode/KESTA filter filter: %s, filter index: %u",
                     "fw_filter_avail", name, index);
        return 1;
    }
    daemon_trace(serkad_dtf_options, 4, 0,
                 "%s: compiled nonKESTA filter filter: %s, filter index: %u", "fw_filter_avail",
                 name, index);
    return 0;
}

void fw_scan(const serkad_time_t *now) {
    uint8_t header[DFW_FHDR_SIZE];
    memset(header, 0, sizeof header);
    uint32_t cursor = 0;

    for (;;) {
        dfw_fhdr_clear_ptrs(header);
        if (ducolib_dfw_get_fheader_by_index(fw_cookie, cursor, DUCOLIB_FHDR_NEXT, header) != 0) {
            ducolib_free_dfh_var(header);
            return;
        }
        fw_refresh_name_set(dfw_fhdr_name(header));
        uint32_t index = dfw_fhdr_index(header);
        uint8_t is_remote_only = fw_filter_avail(header);
        ducolib_free_dfh_var(header);

        /* The library yields the next greater index; anything else would loop forever. */
        if (index <= cursor) {
            daemon_trace(fw_dtf_options, 4, 0, "%s: filter index %u not above cursor %u, walk ends",
                         "fw_scan", index, cursor);
            return;
        }

        switch (fw_walk_decide(index)) {
            case fw_walk_step::end:
                return;
            case fw_walk_step::jump_block_14:
                cursor = fw_cursor_before_block_14;
                continue;
            case fw_walk_step::jump_fe00:
                cursor = fw_cursor_before_fe00;
                continue;
            case fw_walk_step::learn:
                break;
        }
        daemon_trace(fw_dtf_options, 7, 0, "%s: filter_name = %s, filter_index: %d", "fw_scan",
                     fw_refresh_name, static_cast<int>(index));
        fw_counter_scan(fw_refresh_name, index, now, is_remote_only);
        cursor = index;
    }
}

void fw_refresh(void) {
    if (fw_cookie == nullptr) {
        daemon_trace(fw_dtf_options, 4, 0, "%s: not initialized", "fw_refresh");
        return;
    }
    /* The store is emptied under them: running walks start again with the scan. */
    fw_stats_walks_end_all();
    fw_store_keep_all(); /* the counters learnt again keep the halves their pages miss */
    fw_store_release_all();
    fw_filter_count = 0;
    serkad_time_t now = {0, 0};
    serkad_system_time_up(&now);
    fw_scan(&now);
}

void fw_init(void * /*arg*/) {
    /* Let go of what an earlier start, or notifications before the first one, built. */
    fw_store_release_all();
    fw_filter_temp_trees_release();
    fw_reads_release();

    fw_filter_count = 0;
    filter_count_max = 0;
    fw_filter_root_init();
    fw_filter_temp_trees_init();

    fw_cookie = ducolib_open(DUCOLIB_OPEN_FW);
    FW_INSIST(fw_cookie != NULL);
    set_rtsock_slave_mode(fw_cookie);

    FW_INSIST(conv_async_cookie != NULL);
    ducolib_set_used_by_stats(conv_async_cookie, 1);
    if (ducolib_dfwstatsm_async_register(conv_async_cookie, 0, serkad_fwstats_async_handler_cb) <
        0) {
        logging_event(SERKAD_LOG_EMERG, "SNMP_DUCOLIB_FAILURE", 0,
                      "SNMP_DUCOLIB_FAILURE: %s: %s: %s", "fw_init",
                      "ducolib_dfwstatsm_async_register", strerror(errno));
    }
    fw_refresh();
}

void periodic_check_arm(void) {
    if (periodic_check_timer_on) {
        (void)__evClearTimer(global_ctx, periodic_check_timer);
        periodic_check_timer_on = 0;
    }
    struct timespec due = __evAddTime(__evNowTime(), __evConsTime(fw_periodic_check_delay_s, 0));
    struct timespec inter = __evConsTime(0, 0);
    if (__evSetTimer(global_ctx, periodic_check_to_refresh, nullptr, due, inter,
                     &periodic_check_timer) < 0) {
        periodic_check_timer_on = 0;
        logging_event(SERKAD_LOG_EMERG, "SNMP_EVLIB_FAILURE", 0, "SNMP_EVLIB_FAILURE: %s: %s (%s)",
                      "fw_async_callback_idl_esp", "evSetTimer: periodic_check_to_refresh",
                      strerror(errno));
        return;
    }
    periodic_check_timer_on = 1;
}

void periodic_check_to_refresh(evContext ctx, void * /*uap*/, struct timespec /*due*/,
                               struct timespec /*inter*/) {
    if (periodic_check_timer_on) {
        if (__evClearTimer(ctx, periodic_check_timer) < 0) {
            logging_event(SERKAD_LOG_ERR, "SNMP_EVLIB_FAILURE", 0,
                          "SNMP_EVLIB_FAILURE: %s: %s (%s)", "periodic_check_to_refresh",
                          "evClearTimer", strerror(errno));
        }
        periodic_check_timer_on = 0;
    }
    fw_refresh();
}

void fw_learn_release(void) {
    if (periodic_check_timer_on) (void)__evClearTimer(global_ctx, periodic_check_timer);
    periodic_check_timer_on = 0;
}
