/*
 * serkad_rundir.cpp: the daemon's private runtime directory.
 *
 * The directory is --rundir, else $XDG_RUNTIME_DIR/serkad-PID when that is a private directory
 * of this user, else /tmp/serkad-UID-PID. It must end up a directory of this user with mode
 * 0700 whoever made it; only one serkad made is removed whole at the end, else only its snmp/.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "serkad_daemon.h"

namespace serkad::daemon {
namespace {

bool private_dir_ok(const std::string &path, std::string *error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        *error = path + ": not a directory of this user with mode 0700";
        return false;
    }
    return true;
}

}  // namespace

bool make_rundir(Daemon &d, std::string *error) {
    std::string path = d.opt.rundir;
    if (path.empty()) {
        const char *xdg = std::getenv("XDG_RUNTIME_DIR");
        std::string base;
        if (xdg && *xdg) {
            std::string why;
            if (private_dir_ok(xdg, &why)) base = xdg;
        }
        std::string pid = std::to_string(::getpid());
        path = base.empty() ? "/tmp/serkad-" + std::to_string(::geteuid()) + "-" + pid
                            : base + "/serkad-" + pid;
    }
    if (::mkdir(path.c_str(), 0700) == 0) {
        d.rundir_created = true;
    } else if (errno != EEXIST) {
        *error = "runtime directory " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!private_dir_ok(path, error)) {
        *error = "runtime directory " + *error;
        return false;
    }
    d.rundir = path;
    return true;
}

void remove_rundir(Daemon &d) {
    if (d.rundir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(d.rundir + "/snmp", ec);
    if (d.rundir_created) std::filesystem::remove_all(d.rundir, ec);
}

}  // namespace serkad::daemon
