/*
 * fw_generic.cpp: the host's generic request 11 and the choice of learning mode.
 *
 * Request 11 hands over a routing-socket handle; the module registers exactly one notification
 * callback, chosen by platform: consistency mode (switch line or fw_idl_esp_models) on the
 * host's conv_async_cookie, generic-configuration mode (fw_gencfg_models, or the database
 * value on fw_db_configured_model) on a handle of its own with a message filter, otherwise
 * dynamic-firewall mode on the request's handle. The message filter is written to a private
 * file that exists only while the request is handled.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fw_notify.h"

extern "C" {
ducolib_handle_t *fw_gencfg_cookie = nullptr;
}

namespace {

constexpr uint32_t kGenRequestRegister = 11;
constexpr char kIfstate[] = "fw_register_ifstate_cb";
constexpr char kTrack[] = "fw_track_gencfg_filters";
constexpr char kLearnGencfgKey[] = "serkad.fw_learn_gencfg_msg";
constexpr char kFilterFileName[] = "serkadfilterfile.txt";

constexpr char kFilterFileDir[] = "/var/tmp"; /* unless the host gives a runtime directory */

void ducolib_failure(const char *op) {
    logging_event(SERKAD_LOG_EMERG, "SNMP_DUCOLIB_FAILURE", 0, "SNMP_DUCOLIB_FAILURE: %s: %s: %s",
                  kIfstate, op, strerror(errno));
}

void gencfg_close() {
    if (fw_gencfg_cookie != nullptr) ducolib_close(fw_gencfg_cookie);
    fw_gencfg_cookie = nullptr;
}

/* A handle that could not be set up for notifications is closed, never left half-configured. */
int gencfg_failed(const char *op) {
    ducolib_failure(op);
    gencfg_close();
    return 1;
}

/* The database value that turns on generic-configuration learning; 0 when absent. */
int32_t learn_gencfg_value() {
    int32_t value = 0;
    int rc = omvadb_get_value(kLearnGencfgKey, &value, sizeof value);
    if (rc == OMVADB_OK) return value;
    if (rc == OMVADB_NOT_PRESENT) {
        logging(SERKAD_LOG_DEBUG, "OMVADB: Attribute '%s' not present in Db\n", kLearnGencfgKey);
    } else if (rc != OMVADB_MISSING) {
        logging(SERKAD_LOG_CRIT, "OMVADB: Error retrieving '%s' variable value\n", kLearnGencfgKey);
    }
    return 0;
}

/*
 * Creates the filter file as a new private file. A regular file left at the path is removed
 * first; a symbolic link is never followed nor removed beforehand, so exclusive creation fails.
 */
int create_filter_file(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISLNK(st.st_mode)) unlink(path);
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

extern "C" {

void fw_notify_release(void) {
    fw_filter_temp_trees_release();
    gencfg_close();
}

uint8_t fw_generic_req_impl(serkad_gen_request_t *request) {
    if (request == nullptr || request->handle == nullptr || request->code != kGenRequestRegister) {
        return 1;
    }
    return static_cast<uint8_t>(
        fw_register_ifstate_cb(static_cast<ducolib_handle_t *>(request->handle)));
}

int fw_register_ifstate_cb(ducolib_handle_t *handle) {
    int32_t learn_gencfg = 0;
    if (product_is_velseries() || fw_model_in_idl_esp()) {
        if (ducolib_gencfg_async_register(conv_async_cookie, 0, fw_async_callback_idl_esp) < 0) {
            ducolib_failure("ducolib_gencfg_async_register");
            return 1;
        }
        return 0;
    }
    if (fw_model_is_db_configured()) learn_gencfg = learn_gencfg_value();
    if (fw_model_in_gencfg() || learn_gencfg != 0) {
        /* A repeated request replaces the handle of the one before, and its registration. */
        gencfg_close();
        fw_gencfg_cookie = ducolib_open(DUCOLIB_OPEN_FW);
        FW_INSIST(fw_gencfg_cookie != NULL);
        evContext context = global_ctx;
        if (ducolib_set_async_context(fw_gencfg_cookie, context) < 0) {
            return gencfg_failed("ducolib_set_async_context");
        }
        if (ducolib_set_async_mode(fw_gencfg_cookie, DUCOLIB_ASYNC_MODE_IDL) < 0) {
            return gencfg_failed("ducolib_set_async_mode");
        }
        if (ducolib_gencfg_async_register(fw_gencfg_cookie, 0, fw_async_callback_gencfg) < 0) {
            return gencfg_failed("ducolib_gencfg_async_register");
        }
        return fw_track_gencfg_filters();
    }
    if (ducolib_dfwm_async_register(handle, 0, fw_async_callback_idl) < 0) {
        ducolib_failure("ducolib_dfwm_async_register");
        return 1;
    }
    return 0;
}

int fw_track_gencfg_filters(void) {
    const char *dir = serkad_runtime_dir();
    const std::string path =
        std::string(dir != nullptr ? dir : kFilterFileDir) + "/" + kFilterFileName;
    int fd = create_filter_file(path.c_str());
    if (fd < 0) {
        daemon_trace(serkad_dtf_options, 7, 0, "%s: Unable to create file %s, %s", kTrack,
                     path.c_str(), strerror(errno));
        unlink(path.c_str());
        return 1;
    }
    FILE *file = fdopen(fd, "w");
    if (file == nullptr) {
        daemon_trace(serkad_dtf_options, 7, 0, "%s: Unable to create file %s, %s", kTrack,
                     path.c_str(), strerror(errno));
        close(fd);
        unlink(path.c_str());
        return 1;
    }
    /* A short write must not reach the parser as a filter that merely reads differently. */
    bool written = fprintf(file, "((gencfg_t->gencfg_major_type == %d)", IDL_MAJOR_FIREWALL) > 0;
    written =
        written && fprintf(file, " && ((gencfg_t->gencfg_minor_type == %d)", IDL_MINOR_FILTER) > 0;
    written = written && fprintf(file, " || (gencfg_t->gencfg_minor_type == %d)))",
                                 IDL_MINOR_FILTER_STATE) > 0;
    const int write_errno = errno;
    if (fclose(file) != 0 || !written) {
        daemon_trace(serkad_dtf_options, 7, 0, "%s: Unable to write file %s, %s", kTrack,
                     path.c_str(), strerror(written ? errno : write_errno));
        unlink(path.c_str());
        return 1;
    }

    auto *tlv_buffer =
        static_cast<uint8_t *>(zurn_malloc(2, 0, 1, RTS_FILTER_BUF_SIZE, __FILE__, __LINE__));
    FW_INSIST(tlv_buffer != NULL);
    if (rts_filter_parse(path.c_str(), tlv_buffer, RTS_FILTER_BUF_SIZE) != 0) {
        daemon_trace(serkad_dtf_options, 7, 0, "%s : Failed to parse filter", kTrack);
        zurn_free(tlv_buffer, 1);
        unlink(path.c_str());
        return 1;
    }
    uint8_t registration[FILTER_REG_SIZE] = {};
    rec_put32(registration, FILTER_REG_FLAGS_OFF, FILTER_REG_FLAG_PARSED);
    rec_put32(registration, FILTER_REG_TLV_OFF, zurn_ptr32(tlv_buffer));
    int rc = ducolib_async_register_filters(fw_gencfg_cookie, registration);
    if (rc != 0) daemon_trace(serkad_dtf_options, 7, 0, "%s : Error registering filter", kTrack);
    zurn_free(tlv_buffer, 1);
    unlink(path.c_str());
    return rc != 0 ? 1 : 0;
}

}  // extern "C"
