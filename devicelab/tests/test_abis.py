"""run-on-device on a lab of devices of every ABI kind (device/make --abi), given the four
executables (the presets armv7, arm64, x86 and x86_64 built: PM_LAB_BUILDS names their build
directory) or only the ARM one: each device runs its own ABI's, a device that runs none of the
ABIs given cannot be used, and one whose properties claim an ABI its kernel does not run is
caught by the exec probe; neither is ever retried (devicelab_abis)."""

import json
import os

from devicelab.tests.lab import LabCase, edit

PRESETS = {"armeabi-v7a": "armv7", "arm64-v8a": "arm64", "x86": "x86", "x86_64": "x86_64"}
# name, kind, level, the ABI it runs given the four executables
LAB = [("armv7-19", "armv7-phone", 19, "armeabi-v7a"),
       ("arm64-29", "arm64-phone", 29, "arm64-v8a"),
       ("arm64only-34", "arm64-only", 34, "arm64-v8a"),
       ("x86-19", "x86-emulator", 19, "x86"),
       ("x86_64-30", "x86_64-emulator", 30, "x86_64")]


class Abis(LabCase):
    def bundle(self, abis):
        """A directory of ABI/pm_integration for `abis`, from the presets' builds."""
        builds = os.environ.get("PM_LAB_BUILDS")
        self.assertTrue(builds, "PM_LAB_BUILDS names no build directory")
        folder = os.path.join(self.work, "bundle-%d" % len(abis))
        for abi in abis:
            built = os.path.join(builds, PRESETS[abi], "bin", "pm_integration")
            self.assertTrue(os.path.isfile(built), "%s is missing: build the %s preset first"
                            % (built, PRESETS[abi]))
            os.makedirs(os.path.join(folder, abi))
            os.symlink(built, os.path.join(folder, abi, "pm_integration"))
        return folder

    def journal(self, out):
        with open(os.path.join(out, "journal.jsonl")) as journal:
            return [json.loads(line) for line in journal]

    def test_a_mixed_lab(self):
        devices = {name: self.device(name, "--abi", kind, level=level)
                   for name, kind, level, _ in LAB}
        # Its properties claim 32-bit ARM; its kernel runs 64-bit code alone.
        claims = self.device("claims-armv7", "--abi", "arm64-only", level=34)
        edit(os.path.join(claims, "system", "build.prop"), "ro.product.cpu.abilist=arm64-v8a",
             "ro.product.cpu.abilist=armeabi-v7a")
        lab = self.lab([(path, []) for path in list(devices.values()) + [claims]])
        every = self.bundle(list(PRESETS))
        out = os.path.join(self.work, "every")
        junit = os.path.join(self.work, "every.xml")
        status, text = self.run_tool(lab, "--all", "--out", out, "--junit", junit, "--retries",
                                     "2", limit=150, executable=every)
        self.assertEqual(status, 3, text)  # the device that claims what it does not run
        suites = self.suites(junit)
        for name, _, level, abi in LAB:
            with self.subTest(name):
                serial = lab.serials[name]
                self.assertEqual([case[1] for case in suites[serial]], ["pass"] * 5, text)
                self.assertEqual(self.properties[serial].get("abi"), abi)
                self.assertRegex(text, r"(?m)^%s: level %d, %s: as expected" % (
                    serial, level, abi))
        claimed = suites[lab.serials["claims-armv7"]]
        self.assertEqual(claimed[0][:2], ("device", "error"))
        self.assertIn("the device does not run the ELF32 ARM executable: its shell's run of "
                      "it without arguments gave exit status 1 and said: ", claimed[0][2])
        self.assertIn("not executable: 32-bit ELF file", claimed[0][2])
        runs = [record for record in self.journal(out) if record["kind"] == "begin"
                and record["device"] == lab.serials["claims-armv7"]]
        self.assertEqual(len(runs), 1, "the exec probe's refusal was retried")

        # The ARM executable alone: the 64-bit-only phone and both emulators cannot be used,
        # each run once. A fleet file names the ABIs some devices report (one of them
        # wrongly), and two ABIs are required at levels 19 and 29.
        fleet = os.path.join(self.work, "fleet")
        with open(fleet, "w") as file:
            file.write("%s 19 armeabi-v7a\n%s 29 arm64-v8a\n%s 34 armeabi-v7a\n%s 19\n%s 30\n"
                       "%s 34\n" % tuple(lab.serials[name] for name in (
                           "armv7-19", "arm64-29", "arm64only-34", "x86-19", "x86_64-30",
                           "claims-armv7")))
        arm = self.bundle(["armeabi-v7a"])
        out = os.path.join(self.work, "arm")
        junit = os.path.join(self.work, "arm.xml")
        page = os.path.join(self.work, "arm.html")
        status, text = self.run_tool(lab, "--fleet", fleet, "--out", out, "--junit", junit,
                                     "--html", page, "--retries", "2", "--require-levels",
                                     "19,29", "--require-abis", "armeabi-v7a,x86", limit=150,
                                     executable=arm)
        self.assertEqual(status, 3, text)
        suites = self.suites(junit)
        refused = {"arm64only-34": "it reports ABI arm64-v8a; the fleet file says armeabi-v7a",
                   "x86-19": "it runs x86; the executables given are for armeabi-v7a",
                   "x86_64-30": "it runs x86_64, x86; the executables given are for "
                                "armeabi-v7a"}
        for name, words in refused.items():
            with self.subTest(name):
                case = suites[lab.serials[name]][0]
                self.assertEqual(case, ("device", "error", words))
        for name in ("armv7-19", "arm64-29"):
            self.assertEqual(self.properties[lab.serials[name]].get("abi"), "armeabi-v7a")
            self.assertEqual([case[1] for case in suites[lab.serials[name]]], ["pass"] * 5)
        begun = [record["device"] for record in self.journal(out) if record["kind"] == "begin"]
        self.assertEqual(sorted(begun), sorted(lab.serials.values()), "a refusal was retried")
        # Covered per level and ABI: the ARM executable covers both levels, nothing x86.
        self.assertEqual([(case[0], case[1]) for case in suites["coverage"]], [
            ("level 19 armeabi-v7a", "pass"), ("level 19 x86", "error"),
            ("level 29 armeabi-v7a", "pass"), ("level 29 x86", "error")])
        self.assertRegex(text, r"(?m)^19 +armeabi-v7a +1 +works$")
        self.assertRegex(text, r"(?m)^19 +x86 +0 +not covered +no device at this level and ABI$")
        with open(page) as file:
            html = file.read()
        for key in ("19-armeabi-v7a", "19-x86", "29-armeabi-v7a", "29-x86"):
            self.assertIn('<tr id="level-%s">' % key, html)
