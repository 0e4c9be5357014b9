// The router edge of the store tests: message lists built from statistics entries, and a check
// that every counter array the module unpacked was released. Two backends: the simulated
// router library when it is built (store_router_sim.cpp), else a small stand-in over the same
// byte records (store_router_fake.cpp).
#ifndef TARVO_TESTS_STORE_ROUTER_H
#define TARVO_TESTS_STORE_ROUTER_H

#include <cstdint>
#include <span>
#include <string>

#include "ducolib.h"

namespace store_router {

/* Starts the router with no filters; conv_async_cookie is open afterwards. */
void start();
/* "" when every array and list handed out was released exactly once, else what is wrong. */
std::string check_released();
/* Closes the handles and frees what is left. */
void stop();

/* A list for the filter index holding these whole 156-byte entries. */
ducolib_msg_list_t *make_list(uint32_t filter_index, std::span<const uint8_t> entries);
/* A list whose unpacking fails with `code`. */
ducolib_msg_list_t *make_failing_list(uint32_t filter_index, int code);

}  // namespace store_router

#endif
