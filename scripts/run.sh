#!/usr/bin/env bash
# Builds zeld and runs it in the foreground on a safe default: FTP on
# 127.0.0.1:2121 only, anonymous, read-only, serving build/zeld-files (as
# nobody when started as root), debug services on loopback.
# Stop it with Ctrl-C (or SIGTERM).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zeld
conf="$PWD/build/zeld-local.ini"
# what the server serves: a folder of its own, never the whole file system
served="$PWD/build/zeld-files"
if [ ! -f "$conf" ]; then
    mkdir -p "$served"
    [ -e "$served/README.txt" ] || echo "Files served by scripts/run.sh (build/zeld-files)." > "$served/README.txt"
    {
        sed -n '1,/^\[zeld\]$/p' etc/zeld-local.ini
        echo "root_dir=$served"
        # started as root, the sessions serve as nobody, when nobody can
        # reach the folder (a checkout under /root is out of its reach: the
        # folder is then served confined and read-only by root)
        if [ "$(id -u)" -eq 0 ] && runuser -u nobody -- test -r "$served" 2>/dev/null; then
            echo "run_as_user=nobody"
        fi
        sed -n '/^\[zeld\]$/,$p' etc/zeld-local.ini | tail -n +2
    } > "$conf"
    chmod 600 "$conf"
fi
exec build/zeld -c "$conf" "$@"
