"""The built server carries the hardening of Debian's packages: a
position-independent executable, full RELRO (read-only relocations, bound
at start), the stack protector and, outside the sanitizer and debug builds,
the fortified library calls. Read from the ELF file with readelf."""
import os
import re
import subprocess
import unittest

BIN = os.environ.get("ZELD_BIN", "")
SANITIZE = os.environ.get("ZELD_SANITIZE", "")
BUILD_TYPE = os.environ.get("ZELD_BUILD_TYPE", "")


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args, BIN], capture_output=True, text=True, check=True,
                          timeout=120).stdout


@unittest.skipUnless(BIN and os.path.exists(BIN), "ZELD_BIN names no built server")
class Hardening(unittest.TestCase):
    def has(self, text, pattern, what):
        self.assertTrue(re.search(pattern, text), f"{BIN}: {what}")

    def test_position_independent_with_full_relro(self):
        self.has(readelf("-h"), r"Type:\s+DYN ", "not a position-independent executable")
        self.has(readelf("-l"), r"GNU_RELRO", "no RELRO segment")
        dyn = readelf("-d")
        self.has(dyn, r"\(FLAGS\)\s+.*BIND_NOW", "symbols not bound at start (no -z now)")
        self.has(dyn, r"\(FLAGS_1\)\s+.*\bPIE\b", "not marked PIE")

    def test_stack_protector_and_fortified_calls(self):
        syms = readelf("--dyn-syms")
        self.has(syms, r"__stack_chk_fail", "no stack protector")
        if not SANITIZE and BUILD_TYPE != "Debug":
            self.has(syms, r"__\w+_chk@", "no fortified library call (_FORTIFY_SOURCE)")


if __name__ == "__main__":
    unittest.main()
