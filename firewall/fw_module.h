/*
 * fw_module.h: every area's header of the module, for its tests and benchmarks.
 */
#ifndef TARVO_FIREWALL_FW_MODULE_H
#define TARVO_FIREWALL_FW_MODULE_H

#include "fw_init.h"

#endif
