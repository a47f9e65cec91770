"""scripts/check-layers.py: the real tree passes; planted violations of each
rule fail with their file, line and reason, and what the rules allow passes."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(TREE, "scripts", "check-layers.py")


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout


class CheckLayers(unittest.TestCase):
    def plant(self, files):
        """A small tree of its own: {relative path: text}."""
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        for rel, text in files.items():
            path = os.path.join(d.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(textwrap.dedent(text))
        return d.name

    # a small tree that keeps every rule; the planted cases add one file each
    CLEAN = {
        "src/lib/libpal/os/os_x.h": "int os_x();\n",
        "src/lib/libpal/os/posix/os_x.cpp": "#include <sys/xattr.h>\n#include <unistd.h>\n#include <cstdio>\n",
        "src/lib/libpal/env/os_mem.cpp": "#include <sys/mman.h>\n",
        "src/lib/libpal/tframe/frame.cpp": '#include "liblog/log2.h"\n#include "libpal/os/os_x.h"\n#include <ctime>\n',
        "src/lib/libconf/ini/conf.cpp": '#include "liblog/log2.h"\n#include <strings.h>\n',
        "src/lib/liblog/log2.cpp": '#include "libconf/ini/conf.h"\n#include "libpal/os/os_x.h"\n',
        "src/lib/libvfs/vfs.cpp": '#include "libnet/net.h"\n#include "vfs_drv.h"\n',
        "src/lib/libapp/app.cpp": '#include "libftpd/ftpd.h"\n#include "libsh/libsh.h"\n',
        "src/opt/zeld/main.cpp": '#include "libapp/app_lib.h"\n#include "opt/zeld/zeld.h"\n',
    }

    def test_the_real_tree_passes(self):
        code, out = run(TREE)
        self.assertEqual(code, 0, out)

    def test_a_clean_tree_passes(self):
        code, out = run(self.plant(self.CLEAN))
        self.assertEqual(code, 0, out)

    def test_planted_violations_fail(self):
        cases = [
            # host headers outside libpal's OS-facing parts: the core list,
            # and one that is only known because libpal/os/ includes it
            ("src/lib/libnet/net.cpp", "#include <cstring>\n#include <sys/socket.h>\n", 2, "<sys/socket.h>"),
            ("src/lib/libsh/le_tty.cpp", "#include <termios.h>\n", 1, "<termios.h>"),
            ("src/lib/libftpd/ftpd.cpp", "  #  include <sys/xattr.h>\n", 1, "<sys/xattr.h>"),
            ("src/lib/libpal/tframe/app_frame.cpp", "#include <csignal>\n", 1, "<csignal>"),
            # a lower layer reaching up, siblings reaching across, and more
            # of liblog than the log call below it
            ("src/lib/libvfs/file.cpp", '#include "libftpd/ftpd.h"\n', 1, '"libftpd/ftpd.h"'),
            ("src/lib/liblog/log2.cpp", '#include "libbsv/bsv.h"\n', 1, '"libbsv/bsv.h"'),
            ("src/lib/libsh/sh.cpp", '#include "libftpd/ftpd_conf.h"\n', 1, '"libftpd/ftpd_conf.h"'),
            ("src/lib/libpal/pal.cpp", '#include "liblog/log2_ctl.h"\n', 1, '"liblog/log2_ctl.h"'),
            ("src/lib/libnet/net.h", '#include "libapp/app_lib.h"\n', 1, '"libapp/app_lib.h"'),
        ]
        for rel, text, line, what in cases:
            with self.subTest(rel=rel, what=what):
                files = dict(self.CLEAN)
                files[rel] = text
                code, out = run(self.plant(files))
                self.assertEqual(code, 1, out)
                lines = out.splitlines()
                self.assertEqual(len(lines), 1, out)
                self.assertTrue(lines[0].startswith(f"{rel}:{line}: "), out)
                self.assertIn(what, lines[0])


if __name__ == "__main__":
    unittest.main()
