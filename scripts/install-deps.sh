#!/usr/bin/env bash
# Installs with apt-get whatever the build and the tests need and is missing.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libssl-dev zlib1g-dev libphysfs-dev libgtest-dev googletest
      python3 python3-cryptography curl lftp openssl sslscan netcat-openbsd groff-base chromium nodejs
      libcrypt-dev whois rclone webalizer fail2ban logrotate prometheus haproxy
      clang libclang-rt-dev)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# the browser test runs npm; a nodejs that brings its own npm (NodeSource)
# conflicts with Debian's npm package, so that one only when npm is missing
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    # Some test tools are daemons (haproxy, fail2ban, prometheus): the tests
    # run their own instances, so the packages' system services are neither
    # started by the install nor left enabled for the next boot.
    services=()
    for p in haproxy fail2ban prometheus; do
        [[ " ${missing[*]} " == *" $p "* ]] && services+=("$p")
    done
    policy=/usr/sbin/policy-rc.d
    own_policy=0
    if ((${#services[@]})) && [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
        own_policy=1
        # an interrupted install must not leave every later one unable to
        # start services
        trap '$SUDO rm -f "$policy"' EXIT
        $SUDO chmod 755 "$policy"
    fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
    ((own_policy)) && $SUDO rm -f "$policy"
    [ "${rc:-0}" -eq 0 ] || exit "$rc"
    if ((${#services[@]})) && command -v systemctl >/dev/null 2>&1; then
        $SUDO systemctl disable --now "${services[@]}" >/dev/null 2>&1 || true
    fi
fi
