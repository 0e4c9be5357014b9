#!/usr/bin/env bash
# Checks libtarvo.so.1: its SONAME, and that its dynamic symbols are exactly the export map's
# names (entry point, callbacks, exported state), the build-version records 1860 bytes each.
set -u
lib=$1
map=$2
fail=0
err() { echo "FAIL: $*"; fail=1; }

soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libtarvo.so.1" ] || err "SONAME is '$soname', not libtarvo.so.1"

want=$(sed -n '/global:/,/local:/p' "$map" | grep -o '^ *[A-Za-z_][A-Za-z0-9_]*;' | tr -d ' ;' | sort)
have=$(nm -D --defined-only "$lib" | awk '$3 != "" && $2 != "A" {print $3}' | sed 's/@.*//' | sort -u)
[ -n "$want" ] || err "no names in $map"
extra=$(comm -13 <(echo "$want") <(echo "$have"))
missing=$(comm -23 <(echo "$want") <(echo "$have"))
[ -z "$extra" ] || err "exported beyond the map: $(echo $extra)"
[ -z "$missing" ] || err "not exported: $(echo $missing)"
for name in mib_fw_init fw_init fw_generic_req_impl fw_stats_delete_all_entries fw_dtf_options \
            mib_fw_params filter_count_max fw_cookie fw_gencfg_cookie fw_stats_request_count \
            fw_stats_queue_count fw_counter_index_old_oid_config fw_counter_index_oid_config; do
    echo "$have" | grep -qx "$name" || err "$name is not exported"
done
for internal in fw_filter_add fw_counter_scan get_fw_data qirFirewallsEntry_get fw_refresh; do
    echo "$have" | grep -qx "$internal" && err "internal function $internal is exported"
done
for rec in fw_build_version fw_build_version_ext; do
    size=$(nm -D --defined-only -S "$lib" | awk -v n="$rec" '{sub(/@.*/, "", $4)} $4 == n {print $2}')
    [ "$((16#${size:-0}))" -eq 1860 ] || err "$rec is ${size:-absent} bytes, not 1860"
done
undefined=$(nm -D --undefined-only "$lib" | awk '{print $2}' | grep -c . || true)
[ "$fail" -eq 0 ] && echo "libtarvo.so.1: $(echo "$have" | wc -l) exports as mapped, $undefined imports"
exit $fail
