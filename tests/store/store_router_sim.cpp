// Router edge of the store tests over the simulated router library.
#include "ducolib_sim.h"
#include "store_router.h"

namespace store_router {

void start() {
    ducolib_sim::reset();
    ducolib_sim::start_empty();
}

std::string check_released() {
    return ducolib_sim::check_released();
}

void stop() {
    ducolib_sim::reset();
}

ducolib_msg_list_t *make_list(uint32_t filter_index, std::span<const uint8_t> entries) {
    return ducolib_sim::make_list_raw(filter_index, entries);
}

ducolib_msg_list_t *make_failing_list(uint32_t filter_index, int code) {
    return ducolib_sim::make_failing_list(filter_index, code);
}

}  // namespace store_router
