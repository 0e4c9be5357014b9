/*
 * fw_insist.cpp: the module's assertion failures.
 *
 * An insist marks an impossible state (allocation failure, a required argument missing, a type
 * out of range): the condition goes to the system log at emergency priority and the daemon
 * stops. Input from the router, the agent or an operator never reaches an insist.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fw.h"

namespace {

/* The source unit's own name, without the directories of the build. */
const char *fw_insist_unit(const char *file) {
    if (file == nullptr) return "?";
    const char *slash = strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

}  // namespace

void fw_insist_failed(const char *file, int line, const char *cond) {
    int err = errno;
    logging(SERKAD_LOG_EMERG, "%s:%d: insist '%s' failed: %s", fw_insist_unit(file), line,
            cond != nullptr ? cond : "?", strerror(err));
    abort();
}

void fw_insist_failed_fn(const char *file, const char *func, int line, const char *cond) {
    logging(SERKAD_LOG_EMERG, "%s:%s:%d: insist '%s' failed", fw_insist_unit(file),
            func != nullptr ? func : "?", line, cond != nullptr ? cond : "?");
    abort();
}
