"""The ELF check that tells an executable's ABI."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from devicelab import abi, errors  # noqa: E402


class Elf(unittest.TestCase):
    def test_rows(self):
        def header(cls, data, machine):
            order = "little" if data == 1 else "big"
            return b"\x7fELF" + bytes([cls, data]) + bytes(12) + machine.to_bytes(2, order)
        rows = [("ELF32 ARM", header(1, 1, 40), (1, 40)),
                ("ELF64 x86-64", header(2, 1, 62), (2, 62)),
                ("big-endian", header(1, 2, 40), (1, 40)),
                ("text", b"device\n" * 4, None), ("short", b"\x7fELF", None),
                ("bad class", header(3, 1, 40), None)]
        with tempfile.TemporaryDirectory() as work:
            for name, data, kind in rows:
                with self.subTest(name):
                    path = os.path.join(work, "f")
                    with open(path, "wb") as file:
                        file.write(data)
                    self.assertEqual(abi.elf_kind(path), kind)

    def test_the_executable_a_device_gets(self):
        given = {"armeabi-v7a": "a", "x86": "b"}
        rows = [
            # its ABI properties, the ABI it gets, or the words of its refusal
            ({"abilist": "arm64-v8a,armeabi-v7a,armeabi", "abi": "arm64-v8a", "abi2": ""},
             "armeabi-v7a"),
            ({"abilist": "x86_64,x86", "abi": "x86_64", "abi2": ""}, "x86"),
            # Up to level 20: abi and abi2 alone.
            ({"abilist": "", "abi": "armeabi-v7a", "abi2": "armeabi"}, "armeabi-v7a"),
            ({"abilist": "arm64-v8a", "abi": "arm64-v8a", "abi2": ""},
             "it runs arm64-v8a; the executables given are for armeabi-v7a, x86"),
            ({"abilist": "", "abi": "", "abi2": ""}, "it runs no ABI it names"),
        ]
        rows = [row + (given,) for row in rows] + [
            # Both of its ABIs given: the first in the device's own order.
            ({"abilist": "x86_64,x86", "abi": "x86_64", "abi2": ""}, "x86_64",
             {"x86": "b", "x86_64": "c"}),
        ]
        for facts, wanted, executables in rows:
            with self.subTest(facts=facts):
                try:
                    got = abi.choose(abi.device_abis(facts), executables)
                except errors.Refused as refusal:
                    got = str(refusal)
                self.assertTrue(got.startswith(wanted), got)

    def test_executables_of_a_file_or_a_directory(self):
        with tempfile.TemporaryDirectory() as work:
            def elf(path, kind):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as file:
                    file.write(b"\x7fELF" + bytes([kind[0], 1]) + bytes(12)
                               + kind[1].to_bytes(2, "little"))
                return path
            arm = elf(os.path.join(work, "bundle", "armeabi-v7a", "pm_integration"), (1, 40))
            x64 = elf(os.path.join(work, "bundle", "x86_64", "pm_integration"), (2, 62))
            self.assertEqual(abi.executables_of(os.path.join(work, "bundle")),
                             {"armeabi-v7a": arm, "x86_64": x64})
            self.assertEqual(abi.executables_of(arm), {"armeabi-v7a": arm})
            elf(os.path.join(work, "bundle", "x86", "pm_integration"), (1, 40))
            elf(os.path.join(work, "mips"), (1, 8))
            os.mkdir(os.path.join(work, "empty"))
            for path, words in (("bundle", "x86/pm_integration is ELF32 ARM, not an x86 "
                                 "executable"), ("mips", "an executable of no Android ABI"),
                                ("empty", "holds no ABI/pm_integration")):
                with self.subTest(path):
                    with self.assertRaises(ValueError) as raised:
                        abi.executables_of(os.path.join(work, path))
                    self.assertIn(words, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
