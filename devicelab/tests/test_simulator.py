"""The simulated lab as Debian's adb sees it: the device's side of adb (device/adbd) by device
kind (the shell protocol, the adb shell's uid, pushes and what the device refuses to push to,
the command's process group going with its stream), each fault that a lab meets, and
device/lab up refusing a lab whose devices did not all connect; and the daemon's listeners
asked no more once their accept fails for good."""

import errno
import importlib.machinery
import importlib.util
import os
import random
import signal
import socket
import subprocess
import sys
import unittest

from devicelab.tests.lab import DEVICE, TOP, Lab, LabCase, arch, driver, wait_for

# name, level, device/make options, daemon options, the shell kind it must speak, the uid of
# its adb shell, what its `id -u` prints (toybox from 23: the number; toolbox up to 22: the
# whole line, whatever the options), the main job's status through run-on-device (3: a lab
# error, the device cannot be used). The kind decides the rest: on v2 standard output and
# error come apart and the command's status is adb's (137 for a SIGKILL); on a pty they come
# joined with CR LF and adb's status is 0.
TOOLBOX_ROOT = "uid=0(root) gid=0(root) context=u:r:su:s0"
KINDS = [
    ("v2-root", 29, [], [], "v2", 0, "0", 0),
    ("pty-root", 21, [], [], "pty", 0, TOOLBOX_ROOT, 0),
    ("no-root", 29, ["--no-root"], [], "v2", 2000, "2000", 3),
    ("arm", 29, ["--arch", "armv7"], [], "v2", 0, "0", 0),
    ("pty-at-29", 29, [], ["--shell", "pty"], "pty", 0, "0", 0),
    ("v2-at-21", 21, [], ["--shell", "v2"], "v2", 0, TOOLBOX_ROOT, 0),
    ("toolbox-no-root", 19, ["--no-root"], [], "pty", 2000,
     "uid=2000(shell) gid=2000(shell) context=u:r:shell:s0", 3),
]

# name, fault, the state adb devices lists, the shell's status, what adb says on standard error
FAULTS = [
    ("offline", "offline", "offline", 1, "error: device offline"),
    ("unauthorized", "unauthorized", "unauthorized", 1, "error: device unauthorized"),
    ("recovery", "state=recovery", "recovery", 0, None),
    ("sideload", "state=sideload", "sideload", 0, None),
    ("dropped", "drop-after=600", "device", 0, None),
    ("frozen", "freeze-after=600", "device", 124, None),
    ("pushfails", "push-fails", "device", 0, None),
    ("vanished", "vanish-after=1", "device", 0, None),
]
TWO_HUNDRED_LINES = 'i=0; while [ $i -lt 200 ]; do echo line$i; i=$((i + 1)); done'


def arm_driver():
    with open(driver(), "rb") as file:
        return file.read(20)[18:20] == b"\x28\x00"  # e_machine 40: ARM


class DeviceKinds(LabCase):
    def test_rows(self):
        devices = []
        for name, level, make, daemon, _, _, _, _ in KINDS:
            if arch() == "armv7" and "--arch" in make:
                make = []  # every device of this suite is ARM already
            devices.append((self.device(name, *make, level=level), daemon))
        lab = self.lab(devices)
        fixture = os.path.join(self.work, "fixture.txt")
        with open(fixture, "w") as file:
            file.write("hi\n")
        os.chmod(fixture, 0o644)
        os.utime(fixture, (1700000000, 1700000000))
        with open(driver(), "rb") as file:
            driver_bytes = file.read()
        for name, level, make, _, kind, uid, id_line, job in KINDS:
            with self.subTest(device=name):
                serial = lab.serials[name]
                device = os.path.join(self.work, name)
                done = lab.adb_call("-s", serial, "shell", "echo out; echo err >&2; exit 7")
                if kind == "v2":
                    self.assertEqual((done.stdout, done.stderr, done.returncode),
                                     (b"out\n", b"err\n", 7))
                else:
                    self.assertEqual((done.stdout, done.stderr, done.returncode),
                                     (b"out\r\nerr\r\n", b"", 0))
                done = lab.adb_call("-s", serial, "shell", "kill -9 $$")
                self.assertEqual(done.returncode, 137 if kind == "v2" else 0)
                done = lab.adb_call("-s", serial, "shell", "id -u")
                self.assertEqual(done.stdout.replace(b"\r", b"").decode(), id_line + "\n")
                for source, target in ((driver(), "pm_integration"), (fixture, "fixture.txt")):
                    pushed = lab.adb_call("-s", serial, "push", source,
                                          "/data/local/tmp/" + target)
                    self.assertEqual(pushed.returncode, 0, pushed.stdout + pushed.stderr)
                executable = os.stat(os.path.join(device, "data/local/tmp/pm_integration"))
                text = os.stat(os.path.join(device, "data/local/tmp/fixture.txt"))
                self.assertEqual((executable.st_mode & 0o777, executable.st_uid,
                                  text.st_mode & 0o777, text.st_uid, int(text.st_mtime)),
                                 (0o755, uid, 0o644, uid, 1700000000))
                with open(os.path.join(device, "data/local/tmp/pm_integration"), "rb") as file:
                    self.assertEqual(file.read(), driver_bytes, "the pushed executable differs")
                # An ARM device refuses the host's driver: that is the wrong-executable error.
                expected_job = 3 if "--arch" in make and not arm_driver() else job
                status, out = self.run_tool(lab, "-s", serial, limit=60)
                self.assertEqual(status, expected_job, out)
                # The device's log holds its package manager's calls, in the level's format.
                log = lab.adb_call("-s", serial, "shell", "logcat -d -t 3").stdout.decode()
                if expected_job == 0:
                    self.assertRegex(log.replace("\r", ""), (
                        r"(?m)^I/PackageManager\( *[0-9]+\): pm " if level < 24 else
                        r"(?m)^[0-9]{2}-[0-9]{2} [0-9:.]{12} +[0-9]+ +[0-9]+ I PackageManager: "
                        r"pm ") + "install .*/invalid.apk$")

    def test_refused_pushes_and_a_closed_stream(self):
        name = KINDS[0][0]
        device = self.device(name)
        lab = self.lab([(device, []), (self.device(KINDS[1][0], level=KINDS[1][1]), [])])
        serial = lab.serials[name]
        fixture = os.path.join(self.work, "fixture.txt")
        with open(fixture, "w") as file:
            file.write("hi\n")
        outside = os.path.join(self.work, "outside")
        os.mkdir(outside)
        os.symlink(outside, os.path.join(device, "data/local/tmp/link"))
        # A read-only place, a path that climbs out of /data, a link out of it, and one file to
        # a path ending in /.
        for target in ("/system/x", "/data/../x", "/data/local/tmp/link/x",
                       "/data/local/tmp/newdir/"):
            with self.subTest(push_to=target):
                done = lab.adb_call("-s", serial, "push", fixture, target,
                                    stderr=subprocess.STDOUT)
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stdout.decode(), "^adb: error: failed to copy '.*' to "
                                 "'%s': remote couldn't create file: " % target)
        self.assertEqual(os.listdir(outside), [])
        self.assertFalse(os.path.exists(os.path.join(device, "x")))
        self.assertFalse(os.path.exists(os.path.join(device, "data/local/tmp/newdir")))
        # The command's process group goes when the host closes the stream: adb killed in the
        # middle of a command, on a v2 device and on a pty. The command carries a token of this
        # test and is looked for among the lab's own processes only.
        for kind in (KINDS[0][0], KINDS[1][0]):
            with self.subTest(stream_closed=kind):
                token = "4242.%06d" % random.randrange(10 ** 6)
                client = subprocess.Popen([lab.adb, "-s", lab.serials[kind], "shell",
                                           "sleep %s; echo" % token],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(wait_for(lambda: lab.running(token), 120),
                                    "the command never started")
                finally:
                    client.kill()
                    client.wait()
                self.assertTrue(wait_for(lambda: not lab.running(token), 60),
                                "the command outlived its stream")


class Faults(LabCase):
    def test_rows(self):
        lab = self.lab([(self.device(name), ["--fault", fault])
                        for name, fault, _, _, _ in FAULTS])
        listed = lab.named(lab.adb_call("devices").stdout.decode())
        for name, fault, state, shell_status, words in FAULTS:
            with self.subTest(device=name):
                serial = lab.serials[name]
                self.assertIn("%s\t%s\n" % (name, state), listed)
                try:
                    done = lab.adb_call("-s", serial, "shell", TWO_HUNDRED_LINES, timeout=5)
                    status, out, err = done.returncode, done.stdout, done.stderr
                except subprocess.TimeoutExpired as expired:
                    status, out, err = 124, expired.stdout or b"", expired.stderr or b""
                self.assertEqual(status, shell_status, err)
                if words:
                    self.assertIn(words, err.decode())
                if fault.startswith(("drop-after=", "freeze-after=")):
                    # What came before the fault arrives (the runner's tests rely on it too).
                    lines = out.decode().splitlines()
                    self.assertIn("line0", lines)
                    self.assertNotIn("line199", lines)
                elif fault.startswith("state="):
                    done = lab.adb_call("-s", serial, "get-state")
                    self.assertEqual(done.stdout.decode().strip(), state)
                elif fault == "push-fails":
                    done = lab.adb_call("-s", serial, "push", driver(), "/data/local/tmp/x",
                                        stderr=subprocess.STDOUT)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn("remote couldn't create file: No space left on device",
                                  done.stdout.decode())
        # After the drop, and after the one command a vanishing device serves, the device is
        # offline, and says so; forgotten, adb no longer lists it.
        for name in ("dropped", "vanished"):
            done = lab.adb_call("-s", lab.serials[name], "shell", "true")
            self.assertEqual((done.returncode, done.stderr.decode().strip()),
                             (1, "error: device offline"), name)
        subprocess.run([os.path.join(DEVICE, "lab"), "forget", lab.path,
                        lab.serials["vanished"]], check=True, timeout=30)
        listed = lab.adb_call("devices").stdout.decode()
        self.assertNotIn(lab.serials["vanished"], listed)
        self.assertIn(lab.serials["dropped"], listed)


class RebootAndRestart(LabCase):
    def test_a_reboot_and_a_runtime_restart(self):
        lab = self.lab([(self.device("reboots"), ["--fault", "reboot-after=600"]),
                        (self.device("restarts"), ["--fault", "runtime-restart-at=2"])])
        ids = "cat /proc/sys/kernel/random/boot_id; pidof system_server"

        def identity(name):
            done = lab.adb_call("-s", lab.serials[name], "shell", ids)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout.decode().split()
        before = {name: identity(name) for name in lab.serials}
        with open(os.path.join(self.work, "reboots", "data", "kept"), "w") as kept:
            kept.write("x")
        for name in lab.serials:
            done = lab.adb_call("-s", lab.serials[name], "shell", TWO_HUNDRED_LINES)
            lines = done.stdout.decode().splitlines()
            self.assertIn("line0", lines, name)
            # The reboot cuts the command's output.
            self.assertEqual("line199" in lines, name == "restarts", name)
        # The runtime restarted before the second pidof, and stays restarted; the boot stays.
        boot, runtime = identity("restarts")
        self.assertEqual(boot, before["restarts"][0])
        self.assertNotEqual(runtime, before["restarts"][1])
        self.assertEqual(identity("restarts"), [boot, runtime])
        serial = lab.serials["reboots"]
        done = lab.adb_call("-s", serial, "shell", "true")
        self.assertEqual(done.stderr.decode().strip(), "error: device offline")
        # Back on its port after the reboot: a disconnect and a connect reach it again.
        lab.adb_call("disconnect", serial)
        self.assertTrue(wait_for(lambda: b"connected to" in lab.adb_call(
            "connect", serial).stdout and lab.adb_call("-s", serial, "get-state")
            .stdout.strip() == b"device", 60))
        boot, runtime = identity("reboots")
        self.assertNotEqual(boot, before["reboots"][0])
        self.assertNotEqual(runtime, before["reboots"][1])
        done = lab.adb_call("-s", serial, "shell", "cat /data/kept")
        self.assertEqual(done.stdout, b"x", "the reboot lost /data")


class Help(LabCase):
    def test_help_is_asked_and_nothing_made_or_run(self):
        # --help prints what a command does, exit 0; an option where the command's argument
        # goes is a usage error: no folder named by it, no build begun.
        top = os.path.dirname(DEVICE)
        rows = [  # the command, its exit status, words it prints
            ([os.path.join(DEVICE, "make"), "--help"], 0, "usage: device/make DIR"),
            ([os.path.join(DEVICE, "make"), "--level", "29"], 2, "DIR comes first"),
            ([os.path.join(top, "tools", "test"), "--help"], 0, "The one test command"),
            ([os.path.join(top, "tools", "test"), "host"], 2, "takes no arguments"),
        ]
        for command, status, words in rows:
            with self.subTest(" ".join(command[1:])):
                done = subprocess.run(command, cwd=self.work, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL, timeout=30)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(words, done.stdout + done.stderr)
                self.assertEqual(os.listdir(self.work), [])


class DataFree(LabCase):
    def test_a_large_free_space_is_told_whole(self):
        # 100 GiB free on /data (an empty tmpfs of that size, in a mount namespace of the
        # test's own): more bytes than the device shell's 32-bit arithmetic holds.
        from devicelab import health
        for level, line in ((29, " 104857600 0% /data"), (19, "  100.0G   4096")):
            with self.subTest(level=level):
                device = self.device("big%d" % level, level=level)
                done = subprocess.run(
                    ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs -o size=100g none '
                     '"$1/data" && exec "$2" "$1" sh -c "df /data"', "sh", device,
                     os.path.join(DEVICE, "run")], stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                out = done.stdout.decode()
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(line, out)
                self.assertEqual(health.free_kib(out), 100 * 1024 * 1024)


class Network(LabCase):
    def test_a_far_host_and_its_partition_undone_by_down(self):
        # A host 40 ms away: the round trip measured is at least the one asked for, less the
        # jitter (a wire never delays less), and the runner passes across it. Partitioned,
        # the host drops everything silently; healed, it answers again; down, its processes,
        # links and rules are gone, also while it is partitioned.
        lab = self.lab([(self.device("far"), [])], host=True, rtt="40/4")
        with open(os.path.join(lab.path, "rtt")) as measured:
            self.assertGreaterEqual(float(measured.read()), 36)
        with open(os.path.join(lab.path, "wire")) as wire:
            link = wire.read().strip()
        status, text = self.run_tool(lab, "--scenarios", "path", limit=60)
        self.assertEqual(status, 0, text)
        address, _, port = lab.server.rpartition(":")

        def answers():
            try:
                socket.create_connection((address, int(port)), timeout=3).close()
                return True
            except OSError:
                return False
        lab_command = os.path.join(DEVICE, "lab")
        subprocess.run([lab_command, "partition", lab.path], check=True, timeout=60)
        self.assertFalse(answers(), "the partitioned host answered")
        subprocess.run([lab_command, "heal", lab.path], check=True, timeout=60)
        self.assertTrue(wait_for(answers, 60), "the healed host did not answer")
        subprocess.run([lab_command, "partition", lab.path], check=True, timeout=60)
        table = "pmlab_" + link[len("pmlab"):-1]
        lab.down()
        self.assertEqual(lab.processes(), [], "down left processes behind")
        for command in (["ip", "link", "show", link], ["nft", "list", "table", "inet", table]):
            with self.subTest(command=command):
                self.assertNotEqual(subprocess.run(command, stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL,
                                                   timeout=60).returncode, 0, "left behind")


class LabDown(LabCase):
    """device/lab down acts on its own lab alone, a lab's addresses never leave the machine,
    and a command stopped by a signal takes down what it made."""

    def netns_names(self):
        return subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True,
                              check=True, timeout=30).stdout.split()

    def test_a_second_down_leaves_the_next_lab_alone(self):
        # A lab's records as its first down may leave them, naming what a later lab has
        # taken since: that lab's namespace (by name) and its server's address. A second
        # down of the first lab must touch neither.
        first = self.lab([(self.device("first"), [])], host=True)
        kept = {}
        for name in ("netns", "server", "port"):
            with open(os.path.join(first.path, name)) as file:
                kept[name] = file.read()
        first.down()
        second = self.lab([(self.device("second"), [])], host=True)
        with open(os.path.join(second.path, "netns")) as file:
            taken = file.read().split()[0]
        old = kept["netns"].split()
        kept.update(netns=" ".join([taken] + old[1:]) + "\n", server=second.server + "\n",
                    port="%d\n" % second.port)
        for name, text in kept.items():
            with open(os.path.join(first.path, name), "w") as file:
                file.write(text)
        subprocess.run([os.path.join(DEVICE, "lab"), "down", first.path], check=True,
                       timeout=60)
        self.assertIn(taken, self.netns_names())
        self.assertEqual(second.adb_call("-s", second.serials["second"], "shell", "echo",
                                         "up").stdout.strip(), b"up")

    def test_a_lab_whose_link_is_gone_is_unreachable_here(self):
        lab = self.lab([(self.device("gone"), [])], host=True)
        address = lab.server.rpartition(":")[0]
        with open(os.path.join(lab.path, "links")) as links:
            veth = links.read().split()[0]
        subprocess.run(["ip", "link", "delete", veth], check=True, timeout=30)
        route = subprocess.run(["ip", "route", "get", address], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, timeout=30).stdout
        self.assertRegex(route, r"unreachable|No route to host", "it would leave the machine")
        with self.assertRaises(OSError) as failed:
            socket.create_connection((address, lab.port), timeout=30).close()
        self.assertNotIsInstance(failed.exception, socket.timeout)

    def test_a_signal_takes_down_what_up_made(self):
        for signum in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                path = os.path.join(self.work, "signalled-%d" % signum)
                lab = Lab(path, [])
                self.addCleanup(lab.down)
                devices = [self.device("s%d-%d" % (signum, number)) for number in range(3)]
                up = subprocess.Popen([os.path.join(DEVICE, "lab"), "up", path, "--host"] +
                                      devices, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.addCleanup(up.kill)
                # Once its namespace and its first process are there: mid-way up.
                self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(path, "pids"))
                                         and os.path.exists(os.path.join(path, "netns")),
                                         120), up.stderr.read() if up.poll() else "")
                with open(os.path.join(path, "netns")) as file:
                    netns = file.read().split()[0]
                up.send_signal(signum)
                self.assertEqual(up.wait(120), 128 + signum)
                up.stderr.close()
                self.assertEqual(lab.processes(), [], "up left processes behind")
                self.assertNotIn(netns, self.netns_names())

    def test_a_signal_takes_down_the_bench_and_its_work(self):
        # The bench's build is kept in --work (the smoke pass's, so that it is built once);
        # its labs and devices live in a folder of the run's own there, which goes.
        work = os.path.join(os.path.dirname(DEVICE), "build", "bench-fleet-smoke")
        os.makedirs(work, exist_ok=True)
        before = set(os.listdir(work))
        # Runs enough that the first lab's is far from the last.
        bench = subprocess.Popen([os.path.join(os.path.dirname(DEVICE), "bench", "fleet"),
                                  "--devices", "2", "--hosts", "2", "--runs", "50",
                                  "--no-floor", "--work", work], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(bench.kill)

        up = []  # the first lab's folder and its processes, once it is up

        def first_lab():
            for name in set(os.listdir(work)) - before:
                lab = os.path.join(work, name, "lab0")
                try:  # (a lab goes down and its folder with it between the bench's runs)
                    with open(os.path.join(lab, "server")), open(
                            os.path.join(lab, "pids")) as recorded:
                        up[:] = [lab, [line.split() for line in recorded if line.strip()]]
                    return True
                except OSError:
                    pass
            return bench.poll() is not None
        self.assertTrue(wait_for(first_lab, 900), "no lab came up")
        self.assertIsNone(bench.poll(), "the bench ended before its first lab was up")
        lab, pids = up
        bench.send_signal(signal.SIGTERM)
        self.assertEqual(bench.wait(300), 130)
        self.assertFalse(os.path.exists(os.path.dirname(lab)), "the run's folder was left")
        self.assertEqual([pid for pid, started in pids if alive(int(pid), started)], [],
                         "the lab's processes were left")


def alive(pid, started):
    """Whether the process `pid` that started at clock tick `started` still runs."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rpartition(")")[2].split()
    except OSError:
        return False
    return fields[0] != "Z" and fields[19] == started


class LabUp(LabCase):
    def test_a_device_that_does_not_connect_fails_it(self):
        # Twelve devices and their adb server under a limit of 20 descriptors: some connects
        # fail for want of one, or the server dies of it, and lab up must say so, not leave a
        # lab with fewer devices.
        devices = [self.device("d%d" % number) for number in range(12)]
        lab = Lab(os.path.join(self.work, "lab"), [])
        self.addCleanup(lab.down)
        done = subprocess.run(["sh", "-c", 'ulimit -n 20 && exec "$0" "$@"',
                               os.path.join(DEVICE, "lab"), "up", lab.path] + devices,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertRegex(done.stderr.decode(), r"device/lab: (127\.0\.0\.1:[0-9]+ \(.*/d[0-9]+\) "
                         r"did not connect: |the adb server died while the devices connected)")
        self.assertEqual(lab.processes(), [], "lab up left processes behind")

    def test_devices_a_daemon_that_no_lab_takes(self):
        # Refused in words before anything is made; a good one puts the devices behind
        # that many daemons.
        devices = [self.device("d%d" % number) for number in range(3)]
        for value in ("0", "x", "\u00b2", "1001"):
            with self.subTest(value):
                lab = Lab(os.path.join(self.work, "bad"), [])
                done = subprocess.run([os.path.join(DEVICE, "lab"), "up", lab.path] + devices,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=120, env=dict(os.environ,
                                                            PM_LAB_DAEMON_DEVICES=value))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("PM_LAB_DAEMON_DEVICES takes a whole number from 1 to 1000",
                              done.stderr)
                self.assertEqual(lab.processes(), [], "lab up left processes behind")
        lab = Lab(os.path.join(self.work, "good"), [])
        self.addCleanup(lab.down)
        subprocess.run([os.path.join(DEVICE, "lab"), "up", lab.path] + devices, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120,
                       env=dict(os.environ, PM_LAB_DAEMON_DEVICES="2"))
        self.assertEqual(sorted(name for name in os.listdir(lab.path)
                                if name.startswith("adbd-")), ["adbd-0.log", "adbd-1.log"])
        # One daemon holds two devices, the other one: a thread a device at rest would make
        # the kernel's pids the bound of a lab of thousands.
        threads, paths = {}, {os.path.abspath(device) for device in devices}
        for pid, argv in lab.processes():
            held = len([arg for arg in argv if os.path.abspath(arg) in paths])
            if any(os.path.basename(arg) == "adbd" for arg in argv[:2]):
                threads[held] = len(os.listdir("/proc/%d/task" % pid))
        self.assertEqual(sorted(threads), [1, 2], lab.processes())
        self.assertEqual(threads[1], threads[2], "threads by devices held: %s" % threads)

    def test_a_lab_ends_with_the_process_that_started_it(self):
        # The owner (a test run, say) killed by SIGKILL, with no chance to take its lab down:
        # the lab's daemon, adb server and devices go all the same.
        owner = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                                 stdin=subprocess.PIPE)
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)
        lab = Lab(os.path.join(self.work, "lab"), [(self.device("owned"), [])], owner=owner.pid)
        lab.__enter__()
        self.addCleanup(lab.down)
        self.assertEqual(lab.adb_call("-s", lab.serials["owned"], "shell", "echo",
                                      "up").stdout.strip(), b"up")
        self.assertTrue(lab.processes())
        owner.kill()
        owner.wait()
        self.assertTrue(wait_for(lambda: not lab.processes(), 60),
                        "left running: %s" % lab.processes())


class DaemonAccept(unittest.TestCase):
    def test_a_listener_that_fails_for_good_is_asked_no_more(self):
        # The simulator's daemon reads every device's listener from one poller: one that is
        # still readable but whose accept fails for good (out of descriptors, say) would be
        # asked again at once, for ever, and spin; one whose connection was reset before it
        # was taken, or that has none waiting, stays.
        path = os.path.join(TOP, "device", "adbd")
        loader = importlib.machinery.SourceFileLoader("adbd_under_test", path)
        adbd = importlib.util.module_from_spec(importlib.util.spec_from_file_location(
            loader.name, path, loader=loader))
        loader.exec_module(adbd)

        class Refusing(socket.socket):
            def accept(self):
                raise self.error

        for error, kept in ((OSError(errno.EMFILE, "Too many open files"), False),
                            (OSError(errno.EBADF, "Bad file descriptor"), False),
                            (ConnectionAbortedError(errno.ECONNABORTED, "aborted"), True),
                            (BlockingIOError(errno.EAGAIN, "again"), True)):
            with self.subTest(error=error), Refusing() as listener:
                listener.error = error
                adbd.POLLER.add(listener, lambda: None)
                adbd.accept(None, listener)
                registered = listener.fileno() in adbd.POLLER.selector.get_map()
                adbd.POLLER.remove(listener)
                self.assertEqual(registered, kept)


if __name__ == "__main__":
    unittest.main()
