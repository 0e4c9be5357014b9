#!/usr/bin/env bash
# Installs the Debian packages the build, the daemon and the tests need; quiet when all are there.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
      libsnmp-dev snmp snmpd python3-pysnmp4 smitools libclang-rt-14-dev
      prometheus-snmp-exporter help2man dpkg-dev man-db libmnl-dev libnftnl-dev nftables iproute2
      lintian collectd-core mrtg)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: missing packages: ${missing[*]}" >&2
  echo "deps.sh: run as root, or: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
cleanup=("$log")
# The packaged daemons (snmpd, the exporter on every address) are not started on install: the
# tests start their own on loopback. A policy that refuses starts, for this run only.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  cleanup+=(/usr/sbin/policy-rc.d)
fi
trap 'rm -f "${cleanup[@]}"' EXIT
# Package lists on a fresh machine are empty or stale: refresh them before installing.
if ! apt-get update -qq >"$log" 2>&1 ||
   ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
  cat "$log" >&2
  echo "deps.sh: could not install: ${missing[*]}" >&2
  exit 1
fi
