#!/usr/bin/env python3
"""Checks the layers of the source tree (src/) by its includes.

Two rules of the house:
  - only the platform layer's OS-facing parts (src/lib/libpal/os/ and
    src/lib/libpal/env/) include the operating system's headers that the
    platform layer wraps; everything else uses the os_* functions. The list
    of those headers is the fixed core below together with every host header
    that libpal/os/ itself includes (the ISO C and C++ headers do not count;
    signal.h and csignal do: signals are the host's);
  - a module includes the headers of the modules it may lean on (LAYERS)
    and no others: no lower layer includes a higher one, and siblings stay
    apart. Of liblog, the modules below it see only the log call
    (liblog/log2.h).

Usage: check-layers.py [--root DIR]   (DIR: the source tree, by default the
one this script lives in). Prints each violation as "path:line: reason"
and exits 1 when there is one, else 0.
"""
import argparse
import os
import re
import sys

# The modules each module may include besides its own, from the bottom up.
# "log_call" is liblog/log2.h alone.
BELOW_NET = ["pal", "conf", "log", "bsv", "bsvf"]
LAYERS = {
    "pal": ["log_call"],
    "conf": ["pal", "log_call"],
    "log": ["pal", "conf"],
    "bsv": ["pal", "conf", "log"],
    "bsvf": ["pal", "conf", "log", "bsv"],
    "net": BELOW_NET,
    "vfs": BELOW_NET + ["net"],
    "pwd": BELOW_NET + ["net"],
    "ssl": BELOW_NET + ["net"],
    "ftpd": BELOW_NET + ["net", "vfs", "pwd", "ssl"],
    "sh": BELOW_NET + ["net"],
    "httpd": BELOW_NET + ["net"],
    "dbg": BELOW_NET + ["net", "httpd", "sh"],
    "update": BELOW_NET + ["net"],
    "app": BELOW_NET + ["net", "vfs", "pwd", "ssl", "ftpd", "sh", "httpd", "dbg", "update"],
    "opt": BELOW_NET + ["net", "vfs", "pwd", "ssl", "ftpd", "sh", "httpd", "dbg", "update", "app"],
}
LOG_CALL = "liblog/log2.h"

# Host headers that are always the platform's, whatever libpal/os/ includes
# at the moment.
OS_HEADERS_CORE = {
    "unistd.h", "fcntl.h", "pthread.h", "termios.h", "poll.h", "signal.h", "csignal", "dirent.h",
    "netdb.h", "pwd.h", "grp.h", "sys/socket.h", "sys/stat.h", "sys/types.h", "sys/ioctl.h",
    "sys/mman.h", "sys/epoll.h", "sys/select.h", "sys/time.h", "sys/wait.h", "sys/un.h",
    "netinet/in.h", "netinet/tcp.h", "arpa/inet.h", "sched.h", "spawn.h", "syslog.h", "dlfcn.h",
}
# ISO C headers (and their C++ forms, which carry no ".h"): not the host's.
ISO_C_HEADERS = {
    "assert.h", "complex.h", "ctype.h", "errno.h", "fenv.h", "float.h", "inttypes.h", "iso646.h",
    "limits.h", "locale.h", "math.h", "setjmp.h", "stdalign.h", "stdarg.h", "stdatomic.h",
    "stdbool.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "stdnoreturn.h", "string.h",
    "tgmath.h", "threads.h", "time.h", "uchar.h", "wchar.h", "wctype.h",
}
OS_FACING = ("src/lib/libpal/os/", "src/lib/libpal/env/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")


def sources(root):
    for top, dirs, files in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for f in sorted(files):
            if SOURCE.search(f):
                path = os.path.join(top, f)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield n, m.group(1), m.group(2)


def is_host_header(name):
    if name in ("signal.h", "csignal"):
        return True
    if name in ISO_C_HEADERS:
        return False
    # C++ standard headers have no extension; everything else is the host's
    return "/" in name or name.endswith(".h")


def os_headers(root):
    wrapped = set(OS_HEADERS_CORE)
    for rel, path in sources(root):
        if rel.startswith("src/lib/libpal/os/"):
            for _, kind, name in includes(path):
                if kind == "<" and is_host_header(name):
                    wrapped.add(name)
    return wrapped


def module_of(rel):
    parts = rel.split("/")
    if parts[:2] == ["src", "lib"] and len(parts) > 3 and parts[2].startswith("lib"):
        return parts[2][3:]
    if parts[:2] == ["src", "opt"]:
        return "opt"
    return None


def included_module(name):
    head = name.split("/", 1)[0]
    if head.startswith("lib") and head[3:] in LAYERS:
        return head[3:]
    if head == "opt" and "/" in name:
        return "opt"
    return None


def check(root):
    wrapped = os_headers(root)
    problems = []
    count = 0
    for rel, path in sources(root):
        count += 1
        mod = module_of(rel)
        for n, kind, name in includes(path):
            if kind == "<" and name in wrapped and not rel.startswith(OS_FACING):
                problems.append(f"{rel}:{n}: includes the host header <{name}>, which libpal wraps "
                                "(use the os_* functions)")
                continue
            other = included_module(name)
            if mod is None or other is None or other == mod:
                continue
            allowed = LAYERS.get(mod, [])
            if other in allowed:
                continue
            if other == "log" and "log_call" in allowed and name == LOG_CALL:
                continue
            what = f"lib{mod}" if mod != "opt" else "src/opt"
            problems.append(f"{rel}:{n}: {what} includes \"{name}\", which its layer may not use")
    return count, problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    a = ap.parse_args()
    if not os.path.isdir(os.path.join(a.root, "src")):
        print(f"check-layers: no src/ under {a.root}", file=sys.stderr)
        return 2
    count, problems = check(a.root)
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} violation(s) in {count} files", file=sys.stderr)
        return 1
    print(f"check-layers: {count} files, no violation")
    return 0


if __name__ == "__main__":
    sys.exit(main())
