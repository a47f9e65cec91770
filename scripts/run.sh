#!/usr/bin/env bash
# Builds zeld and runs it in the foreground on a safe default: FTP on
# 127.0.0.1:2121 only, anonymous, read-only, debug services on loopback.
# Stop it with Ctrl-C (or SIGTERM).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zeld
conf="$PWD/build/zeld-local.ini"
if [ ! -f "$conf" ]; then
    cp etc/zeld-local.ini "$conf"
fi
exec build/zeld -c "$conf" "$@"
