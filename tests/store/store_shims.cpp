// Module state and platform model sets that live in units the store tests do not link
// (fw_init.cpp, fw_refresh.cpp). The descriptor and model ranges are the module's own.
#include "fw.h"

extern "C" {

trace_handle_t fw_dtf_options;
uint8_t mib_fw_params;
ducolib_handle_t *fw_cookie;

int fw_product_model(uint16_t *model) {
    const product_info_t *p = product_infop != nullptr ? product_infop : product_info_data();
    if (model != nullptr) *model = p != nullptr ? p->model : 0;
    return p != nullptr;
}

static int store_model_between(uint16_t lo, uint16_t hi) {
    uint16_t model = 0;
    return fw_product_model(&model) && model >= lo && model <= hi;
}

int fw_model_in_policer_stats(void) {
    return store_model_between(1000, 1019);
}
int fw_model_in_enhanced_policer(void) {
    return store_model_between(1100, 1104);
}
int fw_model_in_tc_counter(void) {
    return store_model_between(1300, 1307);
}

const uint32_t *fw_counter_oid(void) {
    static const uint32_t descriptor[12] = {1, 128, 0, 1, 128, 0, 2, 2, 0, 2, 0, 0};
    return descriptor;
}

}  // extern "C"
