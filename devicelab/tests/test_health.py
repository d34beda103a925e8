"""The device's health: the room left on /data as df prints it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import health  # noqa: E402


class FreeRoom(unittest.TestCase):
    def test_rows(self):
        rows = [
            # what df /data printed, the KiB left it tells
            ("toolbox", "Filesystem             Size   Used   Free   Blksize\n"
                        "/data                    5.9G     1.0G     1.8G   4096\n", 1887436),
            ("toolbox, KiB", "Filesystem  Size  Used  Free  Blksize\n/data  100.0K  0.0K  "
                             "100.0K  4096\n", 100),
            ("toybox", "Filesystem      1K-blocks    Used Available Use% Mounted on\n"
                       "/dev/block/dm-0 3006812 1048576 1958236 34% /data\n", 1958236),
            ("another mount point", "Filesystem 1K-blocks Used Available Use% Mounted on\n"
                                    "/dev/vda1 263174212 12345 250000000 5% /\n", None),
            ("toybox in human units", "Filesystem Size Used Available Use% Mounted on\n"
                                      "/dev/block/dm-0 2.8G 1.0G 1.8G 34% /data\n", None),
            ("an error", "df: /data: Permission denied\n", None),
        ]
        for name, text, kib in rows:
            with self.subTest(name):
                self.assertEqual(health.free_kib(text), kib)


if __name__ == "__main__":
    unittest.main()
