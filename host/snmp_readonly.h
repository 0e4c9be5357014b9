/*
 * snmp_readonly.h: what serkad's read-only net-snmp handlers (the discontinuity table, the
 * agent statistics group) answer to anything but GET and GET-NEXT. Include after net-snmp's
 * agent headers.
 */
#ifndef TARVO_HOST_SNMP_READONLY_H
#define TARVO_HOST_SNMP_READONLY_H

namespace serkad::snmp {

/* Marks every varbind of a request that is not a GET or GET-NEXT notWritable; true when it
 * did, and the handler then returns SNMP_ERR_NOERROR without answering. */
inline bool refuse_writes(netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests) {
    if (reqinfo->mode == MODE_GET || reqinfo->mode == MODE_GETNEXT) return false;
    for (netsnmp_request_info *r = requests; r; r = r->next)
        netsnmp_set_request_error(reqinfo, r, SNMP_ERR_NOTWRITABLE);
    return true;
}

}  // namespace serkad::snmp

#endif
