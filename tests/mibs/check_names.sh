#!/bin/sh
# Every object name the module registers maps, through the MIB in mibs/, to the OID the agent
# framework serves it under (table .1 legacy, .2 counter, .3 policer extension, .5 counter
# discontinuities; entry .1).
set -eu
translate=$1 mibs=$2
fail=0
# net-snmp keeps a MIB index cache in its persistent directory (and reads ~/.snmp): one of our
# own, so that runs side by side never share it.
state=$(mktemp -d "${TMPDIR:-/tmp}/mib-names-XXXXXX")
trap 'rm -rf "$state"' EXIT
mkdir "$state/cert_indexes" # else net-snmp says it created it, on stderr
export SNMP_PERSISTENT_DIR="$state" HOME="$state"
while read -r name oid; do
    got=$(MIBS=QIR-FIREWALL-MIB MIBDIRS=$mibs SNMPCONFPATH=/nonexistent "$translate" -On \
          "QIR-FIREWALL-MIB::$name" 2>&1) || true
    if [ "$got" != ".$oid" ]; then
        echo "$name: expected .$oid, got $got"
        fail=1
    fi
done <<'LIST'
qirFWFilter 1.3.6.1.4.1.32473.7.1.1.1
qirFWCounter 1.3.6.1.4.1.32473.7.1.1.2
qirFWType 1.3.6.1.4.1.32473.7.1.1.3
qirFWPackets 1.3.6.1.4.1.32473.7.1.1.4
qirFWBytes 1.3.6.1.4.1.32473.7.1.1.5
qirFWCounterPacketCount 1.3.6.1.4.1.32473.7.2.1.4
qirFWCounterByteCount 1.3.6.1.4.1.32473.7.2.1.5
qirFWCounterDisplayFilterName 1.3.6.1.4.1.32473.7.2.1.6
qirFWCounterDisplayName 1.3.6.1.4.1.32473.7.2.1.7
qirFWCounterDisplayType 1.3.6.1.4.1.32473.7.2.1.8
qirFWCntrPolicerOfferedPktCount 1.3.6.1.4.1.32473.7.3.1.1
qirFWCntrPolicerOfferedByteCount 1.3.6.1.4.1.32473.7.3.1.2
qirFWCntrPolicerOutSpecPktCount 1.3.6.1.4.1.32473.7.3.1.3
qirFWCntrPolicerOutSpecByteCount 1.3.6.1.4.1.32473.7.3.1.4
qirFWCntrPolicerTxPktCount 1.3.6.1.4.1.32473.7.3.1.5
qirFWCntrPolicerTxByteCount 1.3.6.1.4.1.32473.7.3.1.6
qirFWCounterDiscontinuityTime 1.3.6.1.4.1.32473.7.5.1.1
LIST
exit $fail
