/*
 * serkad_access.h: the source-address check of SNMP packets against hosts.allow and hosts.deny
 * (serkad_access.cpp), decided once per source and again when either file changes.
 */
#ifndef TARVO_HOST_SERKAD_ACCESS_H
#define TARVO_HOST_SERKAD_ACCESS_H

#include <cstdint>
#include <string>

namespace serkad::access {

struct Stats {
    uint64_t decided = 0;      /* questions handed to the wrappers */
    uint64_t cached = 0;       /* answered from a kept decision */
    uint64_t file_changes = 0; /* times a change of either file dropped the decisions */
};

/* The files the checks read; an empty path keeps the default (/etc/hosts.allow,
 * /etc/hosts.deny). false when paths are given but the process has no TCP wrappers. */
bool set_files(const std::string &allow, const std::string &deny);
Stats stats();

}  // namespace serkad::access

#endif
