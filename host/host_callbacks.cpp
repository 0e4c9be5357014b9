/*
 * host_callbacks.cpp: the callbacks modules register (forwarding plane up, agent disconnect,
 * generic request), and firing them. A module has at most one of each; registering again
 * replaces it. Modules are visited in ascending module identifier.
 */
#include <map>

#include "host_internal.h"
#include "serkad.h"
#include "serkad_host.h"

namespace {

struct ModuleCallbacks {
    serkad_pfeup_cb_t pfeup = nullptr;
    serkad_disconnect_cb_t disconnect = nullptr;
    serkad_gen_request_cb_t gen_request = nullptr;
};
std::map<int, ModuleCallbacks> &registry() {
    static auto *r = new std::map<int, ModuleCallbacks>();
    return *r;
}

// Firing works on a copy: a callback may register or replace callbacks.
template <typename F>
int for_each_module(F &&f) {
    const auto modules = registry();
    int n = 0;
    for (const auto &[module, cbs] : modules) n += f(cbs);
    return n;
}

}  // namespace

namespace serkad::internal {

void reset_callbacks() {
    registry().clear();
}

}  // namespace serkad::internal

extern "C" {

int serkad_register_pfeup_callback(int module, serkad_pfeup_cb_t cb) {
    if (!cb) return -1;
    registry()[module].pfeup = cb;
    return 0;
}

int serkad_register_disconnect_cb(int module, serkad_disconnect_cb_t cb) {
    if (!cb) return -1;
    registry()[module].disconnect = cb;
    return 0;
}

int serkad_register_gen_request_cb(int module, serkad_gen_request_cb_t cb) {
    if (!cb) return -1;
    registry()[module].gen_request = cb;
    return 0;
}

int serkad_fire_pfeup(void) {
    return for_each_module([](const ModuleCallbacks &c) {
        if (!c.pfeup) return 0;
        c.pfeup(nullptr);
        return 1;
    });
}

int serkad_fire_disconnect(void) {
    return for_each_module([](const ModuleCallbacks &c) {
        if (!c.disconnect) return 0;
        c.disconnect();
        return 1;
    });
}

int serkad_fire_gen_request(uint32_t code, void *handle) {
    int result = -1;
    for_each_module([&](const ModuleCallbacks &c) {
        if (!c.gen_request) return 0;
        serkad_gen_request_t req{code, handle};
        result = c.gen_request(&req);
        return 1;
    });
    return result;
}

void serkad_callbacks_reset(void) {
    registry().clear();
}

}  // extern "C"
