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
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
