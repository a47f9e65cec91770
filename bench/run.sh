#!/usr/bin/env bash
# Benchmarks zeld side by side with vsftpd and pure-ftpd on loopback.
#
#   bench/run.sh [--quick] [--rounds N] [--only scenario,...] [--servers a,b]
#                [--big-mib N] [--sessions N] [--sessions-peers] [--scale N] [--tls-ciphers LIST]
#                [--handshake-clients N] [--handshake-tls any|1.2|1.3] [--spread]
#                [--build DIR] [--baseline DIR] [--keep]
#
# Builds DIR/zeld (DIR: build unless --build says otherwise) if needed and
# the benchmark client (DIR/bench/ftpbench), unpacks the peers' Debian
# packages into DIR/bench/root without installing them, makes sure the
# benchmark account exists, then runs bench/bench.py. --baseline names the
# build directory of an earlier zeld (built already), which runs beside the
# first as zeld-base in the same rounds.
# Run it as root (it adds the account and reads the servers' memory maps).
# Never part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "bench/run.sh: run it as root (sudo bench/run.sh ...)" >&2
    exit 1
fi

# The build directory (relative to the source tree), from --build.
build=build
prev=
for arg in "$@"; do
    case "$arg" in
        --build=*) build=${arg#--build=} ;;
        *) [ "$prev" = --build ] && build=$arg ;;
    esac
    prev=$arg
done
build=${build%/}
case $build in
    /*) ;;
    *) build=$PWD/$build ;;
esac
bench=$build/bench
mkdir -p "$bench"

# --- zeld: an optimised build, without tests when the build tree is new ---
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELD_TESTS=OFF >/dev/null
fi
if grep -qE '^CMAKE_BUILD_TYPE:[A-Z]+=(Debug|)$' "$build/CMakeCache.txt" ||
   grep -qE '^ZELD_SANITIZE:[A-Z]+=.+' "$build/CMakeCache.txt"; then
    echo "bench/run.sh: $build/ is a debug or sanitizer build; its numbers would mean little" >&2
fi
cmake --build "$build" --target zeld >/dev/null

# --- the benchmark client, built on its own (not part of the test build) ---
command -v curl >/dev/null || apt-get install -y curl >/dev/null
command -v openssl >/dev/null || apt-get install -y openssl >/dev/null
[ -f /usr/include/openssl/ssl.h ] || apt-get install -y libssl-dev >/dev/null
if [ ! -x "$bench/ftpbench" ] || [ bench/ftpbench.cpp -nt "$bench/ftpbench" ]; then
    g++ -std=c++20 -O2 -g -Wall -Wextra -Wshadow -pthread bench/ftpbench.cpp -o "$bench/ftpbench" -lssl -lcrypto
fi

# --- the peers: Debian's packages unpacked into a private directory ---
debs="vsftpd pure-ftpd iperf3 libiperf0 libwrap0 libsctp1"
root="$bench/root"
if [ ! -x "$root/usr/sbin/vsftpd" ] || [ ! -x "$root/usr/sbin/pure-ftpd" ] || [ ! -x "$root/usr/bin/iperf3" ]; then
    mkdir -p "$bench/debs"
    (
        cd "$bench/debs"
        # shellcheck disable=SC2086
        apt-get download -o APT::Sandbox::User=root $debs >/dev/null 2>&1 ||
            { apt-get update >/dev/null && apt-get download -o APT::Sandbox::User=root $debs >/dev/null; }
    )
    rm -rf "$root"
    for deb in "$bench"/debs/*.deb; do
        dpkg-deb -x "$deb" "$root"
    done
fi
libs="$root/usr/lib/x86_64-linux-gnu:$root/lib/x86_64-linux-gnu"
for bin in usr/sbin/vsftpd usr/sbin/pure-ftpd usr/bin/iperf3; do
    if LD_LIBRARY_PATH=$libs ldd "$root/$bin" | grep -q 'not found'; then
        echo "bench/run.sh: $bin lacks libraries:" >&2
        LD_LIBRARY_PATH=$libs ldd "$root/$bin" | grep 'not found' >&2
        exit 1
    fi
done

# --- the account every server logs in with ---
# A dedicated system account without a shell or home of its own; its
# password is hashed with SHA-512 crypt so that a login costs the peers what
# it usually does rather than a slow key-derivation function.
if ! getent passwd zbench >/dev/null; then
    useradd --system --no-create-home --home-dir / --shell /usr/sbin/nologin \
        --comment "zeld benchmark" zbench
fi
if [ "$(getent passwd zbench | cut -d: -f5)" != "zeld benchmark" ]; then
    echo "bench/run.sh: an account zbench exists that is not the benchmark's; not touching it" >&2
    exit 1
fi
echo 'zbench:zbench-pw42' | chpasswd -c SHA512

exec python3 bench/bench.py "$@"
