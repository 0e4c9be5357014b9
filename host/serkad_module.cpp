/*
 * serkad_module.cpp: loading the firewall-statistics module and reading its walk figures.
 *
 * The module is dlopened with RTLD_NOW | RTLD_LOCAL and started by its mib_fw_init, the only
 * symbol looked up. Its figures reach the host through the platform (serkad_engine_now): a
 * module that reports none reads as having no page walk left.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "agent_stats.h"
#include "serkad_daemon.h"

namespace serkad::daemon {

namespace fs = std::filesystem;

/* The module of this serkad's installation (SERKAD_MODULE_DIR_FROM_EXE, e.g.
 * ../lib/x86_64-linux-gnu/tarvo from sbin/), or of its build tree (../firewall from host/). */
std::string default_module_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "libtarvo.so.1";
    buf[n] = '\0';
    fs::path dir = fs::path(buf).parent_path();
    fs::path installed = (dir / SERKAD_MODULE_DIR_FROM_EXE / "libtarvo.so.1").lexically_normal();
    fs::path built = (dir.parent_path() / "firewall" / "libtarvo.so.1").lexically_normal();
    std::error_code ec;
    return (!fs::exists(installed, ec) && fs::exists(built, ec) ? built : installed).string();
}

bool load_module(Daemon &d, std::string *error) {
    Module &m = d.module;
    m.handle = ::dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) {
        const char *e = ::dlerror();
        *error = "cannot load the module " + m.path + ": " + (e ? e : "unknown error");
        return false;
    }
    auto init = reinterpret_cast<void (*)(void)>(::dlsym(m.handle, "mib_fw_init"));
    if (!init) {
        *error = "the module " + m.path + " has no mib_fw_init";
        return false;
    }
    /* The files the module writes (its filter-tracking file) stay in the runtime directory. */
    serkad_set_runtime_dir(d.rundir.c_str());
    init();
    return true;
}

uint32_t pages_pending() {
    return serkad::stats::current().engine.pending_pages;
}

uint32_t pages_queued() {
    return serkad::stats::current().engine.queued;
}

}  // namespace serkad::daemon
