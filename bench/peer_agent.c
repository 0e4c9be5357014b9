/*
 * peer_agent.c: the counter table served by net-snmp alone, for comparison walks.
 *
 *   peer_agent container|raw PORT COUNTERS [PER_FILTER] [RUNDIR]
 *
 * Serves columns 4 to 8 of the counter table on udp:127.0.0.1:PORT (community "public") for
 * the rows of a generated router (bench/gen_profile.py: filters "bench-NNNNNN" of PER_FILTER
 * plain counters "c-NNNN", default 20), with the counts of the generator's full form.
 *   container: net-snmp's table_container helper over a table_container of rows, as an
 *              engineer would write it with net-snmp alone;
 *   raw:       one handler over a sorted array of rows, finding the next row by binary
 *              search; GETBULK goes through net-snmp's bulk_to_next.
 * Ends on SIGTERM or SIGINT.
 */
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* net-snmp's agent library has it, its headers do not declare it (rocommunity lines). */
void init_vacm_conf(void);

#define ENTRY_LEN 10
static const oid kEntry[ENTRY_LEN] = {1, 3, 6, 1, 4, 1, 32473, 7, 2, 1};
// An index made by make_rows() takes 21 places: 1 + 12 for the filter name, 1 + 6 for the counter
// name and 1 for the type. Names that outgrow their padded width use up the three places left.
#define MAX_INDEX 24

// `idx` comes first because the container compares its entries as netsnmp_index, through the
// pointer to the row. It also points into the same row's `index`, so a row must stay where
// make_rows() built it.
typedef struct row {
    netsnmp_index idx; /* container mode: the row's index */
    oid index[MAX_INDEX];
    size_t index_len;
    char filter[32];
    char counter[32];
    struct counter64 pkts, bytes;
} row;

static row *g_rows;
static size_t g_nrows;
// The signal handler does nothing but set this flag, which is what volatile sig_atomic_t permits;
// the main loop does the shutdown.
static volatile sig_atomic_t g_quit;

static void on_signal(int sig) {
    (void)sig;
    g_quit = 1;
}

// Writes a string index as its length followed by one number per byte and returns the places used,
// so the caller can append the next part. "ab" becomes 2, 97, 98 and returns 3. The cast keeps
// bytes above 127 from turning negative.
static size_t put_string(oid *out, const char *s) {
    size_t n = strlen(s);
    out[0] = n;
    for (size_t i = 0; i < n; i++) out[1 + i] = (unsigned char)s[i];
    return n + 1;
}

/* Rows in index order: filter names and counter names are of fixed length, so the generated
 * order is the OID order. */
static void make_rows(size_t counters, size_t per_filter) {
    g_rows = calloc(counters, sizeof(row));
    g_nrows = counters;
    for (size_t k = 0; k < counters; k++) {
        row *r = &g_rows[k];
        // With 20 counters per filter, row 45 is "bench-000002" and "c-0005". `per_filter` must
        // not be 0; main() puts 20 in its place.
        snprintf(r->filter, sizeof r->filter, "bench-%06zu", k / per_filter);
        snprintf(r->counter, sizeof r->counter, "c-%04zu", k % per_filter);
        size_t n = put_string(r->index, r->filter);
        n += put_string(r->index + n, r->counter);
        r->index[n++] = 2; /* counter */
        r->index_len = n;
        r->idx.oids = r->index;
        r->idx.len = n;
        // Only the low halves are set, since calloc left the high ones 0. Row 45 counts 45 packets
        // and 2,880 bytes.
        r->pkts.low = (u_long)k;
        r->bytes.low = (u_long)(k * 64);
    }
}

// Leaves the varbind untouched for a column outside 4 to 8, so callers check the range first.
static void set_column(netsnmp_variable_list *vb, const row *r, int column) {
    // The same value as the last part of each row's index.
    static const long kind = 2;
    switch (column) {
        case 4:
            snmp_set_var_typed_value(vb, ASN_COUNTER64, &r->pkts, sizeof r->pkts);
            break;
        case 5:
            snmp_set_var_typed_value(vb, ASN_COUNTER64, &r->bytes, sizeof r->bytes);
            break;
        case 6:
            snmp_set_var_typed_value(vb, ASN_OCTET_STR, r->filter, strlen(r->filter));
            break;
        case 7:
            snmp_set_var_typed_value(vb, ASN_OCTET_STR, r->counter, strlen(r->counter));
            break;
        case 8:
            snmp_set_var_typed_value(vb, ASN_INTEGER, &kind, sizeof kind);
            break;
    }
}

/* ---- container ---- */

static int container_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reg,
                             netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    (void)handler;
    (void)reg;
    // The table_container helper has already turned a GETNEXT into the row it found and passes it
    // on as a GET, so this one mode also serves walks.
    if (reqinfo->mode != MODE_GET) return SNMP_ERR_NOERROR;
    for (netsnmp_request_info *req = requests; req; req = req->next) {
        row *r = (row *)netsnmp_container_table_row_extract(req);
        netsnmp_table_request_info *ti = netsnmp_extract_table_info(req);
        // Only this varbind gets the error; the other requests in the list are still answered.
        if (!r || !ti) {
            netsnmp_set_request_error(reqinfo, req, SNMP_NOSUCHINSTANCE);
            continue;
        }
        set_column(req->requestvb, r, (int)ti->colnum);
    }
    return SNMP_ERR_NOERROR;
}

static void register_container(void) {
    netsnmp_table_registration_info *ti = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
    // The index types in the order make_rows() lays them out: filter name, counter name, type. The
    // 0 ends the argument list.
    netsnmp_table_helper_add_indexes(ti, ASN_OCTET_STR, ASN_OCTET_STR, ASN_INTEGER, 0);
    ti->min_column = 4;
    ti->max_column = 8;
    // The names are tried from left to right, so the general table_container type is used unless
    // one is registered for "peerTable".
    netsnmp_container *c = netsnmp_container_find("peerTable:table_container");
    // The container stores pointers, so g_rows must outlive it.
    for (size_t k = 0; k < g_nrows; k++) CONTAINER_INSERT(c, &g_rows[k]);
    // Registered at the table's OID, one number shorter than kEntry, because the table helper
    // matches the entry number itself.
    netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
        "peerTable", container_handler, kEntry, ENTRY_LEN - 1, HANDLER_CAN_RONLY);
    netsnmp_container_table_register(reg, ti, c, TABLE_CONTAINER_KEY_NETSNMP_INDEX);
}

/* ---- raw ---- */

/* First row whose index is greater than (or equal to, when `inclusive`) `idx`. */
static size_t row_after(const oid *idx, size_t len, int inclusive) {
    // Rows below `lo` come too early and rows from `hi` on qualify, until the two meet. If the
    // second of four rows equals `idx`, the result is 1 when inclusive and 2 otherwise. With no
    // row left it is g_nrows, which callers must test before indexing.
    size_t lo = 0, hi = g_nrows;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = snmp_oid_compare(g_rows[mid].index, g_rows[mid].index_len, idx, len);
        if (c < 0 || (c == 0 && !inclusive))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static int raw_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *reg,
                       netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    (void)handler;
    (void)reg;
    for (netsnmp_request_info *req = requests; req; req = req->next) {
        netsnmp_variable_list *vb = req->requestvb;
        const oid *name = vb->name;
        size_t len = vb->name_length;
        int column = 0;
        const oid *idx = NULL;
        size_t idx_len = 0;
        // Compares at most the entry's own length, so a name that stops short of it sorts before
        // the table, and cmp == 0 means the name lies at or under the entry. At exactly the entry,
        // `column` stays 0.
        int cmp = snmp_oid_compare(name, len < ENTRY_LEN ? len : ENTRY_LEN, kEntry, ENTRY_LEN);
        if (len > ENTRY_LEN && cmp == 0) {
            column = (int)name[ENTRY_LEN];
            idx = name + ENTRY_LEN + 1;
            idx_len = len - ENTRY_LEN - 1;
        }
        if (reqinfo->mode == MODE_GET) {
            // The inclusive search gives the first row not below the index, so equality still has
            // to be checked. A column out of range takes g_nrows and ends in the same error as a
            // missing row.
            size_t at = column >= 4 && column <= 8 ? row_after(idx, idx_len, 1) : g_nrows;
            if (at < g_nrows &&
                snmp_oid_compare(g_rows[at].index, g_rows[at].index_len, idx, idx_len) == 0)
                set_column(vb, &g_rows[at], column);
            else
                netsnmp_set_request_error(reqinfo, req, SNMP_NOSUCHINSTANCE);
            continue;
        }
        if (reqinfo->mode != MODE_GETNEXT) continue;
        size_t at = 0;
        // A name before the first served column starts at the first row of column 4.
        if (cmp < 0 || column < 4) {
            column = 4;
        } else {
            // A name that ends at its column has an empty index, which sorts before each row, so
            // the search gives row 0. After the last row the walk moves to the first row of the
            // next column: the end of column 4 leads to column 5, and the end of column 8 to 9,
            // which is not answered.
            at = row_after(idx, idx_len, 0);
            if (at == g_nrows) {
                column++;
                at = 0;
            }
        }
        if (column > 8 || g_nrows == 0) continue; /* past the table: the agent goes on */
        oid out[ENTRY_LEN + 1 + MAX_INDEX];
        memcpy(out, kEntry, sizeof kEntry);
        out[ENTRY_LEN] = (oid)column;
        memcpy(out + ENTRY_LEN + 1, g_rows[at].index, g_rows[at].index_len * sizeof(oid));
        // GETNEXT must return the name of the instance it found, so the varbind is renamed as well
        // as filled.
        snmp_set_var_objid(vb, out, ENTRY_LEN + 1 + g_rows[at].index_len);
        set_column(vb, &g_rows[at], column);
    }
    return SNMP_ERR_NOERROR;
}

static void register_raw(void) {
    // The read-only modes do not include GETBULK, which makes net-snmp put its bulk_to_next helper
    // in front; raw_handler() then sees plain GETNEXT requests.
    netsnmp_handler_registration *reg = netsnmp_create_handler_registration(
        "peerTable", raw_handler, kEntry, ENTRY_LEN - 1, HANDLER_CAN_RONLY);
    netsnmp_register_handler(reg);
}

int main(int argc, char **argv) {
    if (argc < 4 || (strcmp(argv[1], "container") != 0 && strcmp(argv[1], "raw") != 0)) {
        fprintf(stderr, "usage: peer_agent container|raw PORT COUNTERS [PER_FILTER] [RUNDIR]\n");
        return 2;
    }
    const size_t counters = strtoul(argv[3], NULL, 10);
    const size_t per_filter = argc > 4 ? strtoul(argv[4], NULL, 10) : 20;
    const char *dir = argc > 5 ? argv[5] : "/tmp";
    char ports[64];
    snprintf(ports, sizeof ports, "udp:127.0.0.1:%s", argv[2]);
    make_rows(counters, per_filter ? per_filter : 20);

    // These settings must precede init_agent() and init_snmp(), which read them. They keep MIB
    // files, configuration files and saved state of the machine out of the comparison.
    setenv("MIBS", "", 1);
    setenv("MIBDIRS", "", 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, dir);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, dir);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, ports);
    // A leading minus excludes a module; the list is consulted while init_agent() runs, so the
    // entry has to be made before it.
    add_to_init_list("-smux");
    snmp_enable_stderrlog();
    init_agent("peer_agent");
    // Registers the parser for rocommunity lines; the netsnmp_config() call below depends on it.
    init_vacm_conf();
    char community[] = "rocommunity public 127.0.0.1";
    netsnmp_config(community);
    if (strcmp(argv[1], "container") == 0)
        register_container();
    else
        register_raw();
    init_snmp("peer_agent");
    // Opens the port named in the agent settings, so the table is registered before the first
    // request can arrive.
    if (init_master_agent() != 0) {
        fprintf(stderr, "peer_agent: cannot listen on %s\n", ports);
        return 1;
    }
    // A signal interrupts the blocking wait in the loop below, which then sees g_quit and leaves
    // for the orderly shutdown.
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    fprintf(stderr, "peer_agent: serving %s\n", ports);
    while (!g_quit) agent_check_and_process(1);
    snmp_shutdown("peer_agent");
    return 0;
}
