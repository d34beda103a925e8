"""A PostgreSQL server of the test's own: Debian's initdb and postgres in a temporary
directory (its HOME and TMPDIR too), reached on a Unix socket there and no TCP port, run as an unprivileged user when
the test runs as root (the server refuses root), stopped by its pid on exit whatever the test
did. Its one user, `USER`, has the password `PASSWORD` (scram-sha-256); `uri()` names it
without the password, `environment()` is what a client then needs (PGPASSWORD)."""

import glob
import os
import pwd
import shutil
import signal
import subprocess
import tempfile

USER = "lab"
PASSWORD = "s3cret-Pa55w0rd"
DEBIAN_PYTHON = "/usr/bin/python3"  # the Python that Debian's python3-psycopg is for


def binaries():
    """The newest installed server's bin directory, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"),
                   key=lambda path: int(path.split("/")[4]))
    return os.path.dirname(found[-1]) if found else None


def missing():
    """Why the PostgreSQL tests cannot run here, or None."""
    if binaries() is None:
        return "no PostgreSQL server (Debian's postgresql)"
    if not os.path.exists(DEBIAN_PYTHON) or subprocess.run(
            [DEBIAN_PYTHON, "-c", "import psycopg"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode:
        return "no psycopg in %s (Debian's python3-psycopg)" % DEBIAN_PYTHON
    return None


class Server:
    def __init__(self):
        self.root = None
        self.process = None

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="pm-postgres-")
        try:
            self.start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def as_server(self):
        """How the server's commands drop root: to nobody's uid and gid."""
        if os.geteuid() != 0:
            return None
        nobody = pwd.getpwnam("nobody")

        def drop():
            os.setgid(nobody.pw_gid)
            os.setgroups([])
            os.setuid(nobody.pw_uid)
        os.chown(self.root, nobody.pw_uid, nobody.pw_gid)
        return drop

    def start(self):
        drop = self.as_server()
        secret = os.path.join(self.root, "pwfile")
        with open(secret, "w") as file:
            file.write(PASSWORD + "\n")
        if drop:
            os.chown(secret, pwd.getpwnam("nobody").pw_uid, -1)
        data = os.path.join(self.root, "data")
        bin_dir = binaries()
        subprocess.run([os.path.join(bin_dir, "initdb"), "-D", data, "-U", USER,
                        "--pwfile", secret, "--auth=scram-sha-256", "-E", "UTF8",
                        "--locale=C"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, preexec_fn=drop, timeout=120,
                       env=self.own_environment())
        os.unlink(secret)
        self.process = subprocess.Popen(
            [os.path.join(bin_dir, "postgres"), "-D", data, "-k", self.root, "-c",
             "listen_addresses=", "-c", "max_connections=40", "-c", "fsync=off"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            preexec_fn=drop, universal_newlines=True, env=self.own_environment())
        said = []
        for line in self.process.stderr:  # the event, not a while: its own word that it is up
            said.append(line)
            if "database system is ready to accept connections" in line:
                break
        else:
            raise AssertionError("PostgreSQL did not start:\n" + "".join(said))
        # What it says from now on is drained, so that it never waits on a full pipe.
        self.drain = subprocess.Popen(["cat"], stdin=self.process.stderr,
                                      stdout=subprocess.DEVNULL)

    def own_environment(self):
        """The server's: a HOME and TMPDIR of its own, in its directory."""
        return dict(os.environ, TZ="UTC", HOME=self.root, TMPDIR=self.root)

    def uri(self, database="postgres", password=None):
        return "postgresql://%s%s@/%s?host=%s" % (
            USER, ":" + password if password else "", database, self.root)

    def environment(self):
        return {"PGPASSWORD": PASSWORD}

    def psql(self, sql):
        """What psql -At prints for `sql` (as the server's user), or AssertionError."""
        done = subprocess.run(
            [os.path.join(binaries(), "psql"), "-At", "-v", "ON_ERROR_STOP=1", "-d",
             self.uri(), "-c", sql], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            universal_newlines=True, timeout=60, env=dict(os.environ, **self.environment()))
        if done.returncode:
            raise AssertionError("psql: %s" % done.stderr)
        return done.stdout

    def __exit__(self, *_):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGINT)  # its fast shutdown
                try:
                    self.process.wait(60)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process.stderr.close()
            if getattr(self, "drain", None) is not None:
                self.drain.wait(10)
        shutil.rmtree(self.root, ignore_errors=True)


class DatabaseCase:
    """A mixin of a TestCase class: one server for the class (`WHAT` names what needs it, for
    the words of a machine that lacks one), a database of its own for each test
    (`self.database`, its URI), dropped as the test ends."""

    WHAT = "PostgreSQL"

    @classmethod
    def setUpClass(cls):
        why = missing()
        if why:
            raise AssertionError("%s cannot be tested here: %s (tools/install-deps history)"
                                 % (cls.WHAT, why))
        cls.server = Server().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def setUp(self):
        super().setUp()
        name = "db%d" % id(self)
        self.server.psql("CREATE DATABASE %s" % name)
        self.addCleanup(self.server.psql, "DROP DATABASE %s WITH (FORCE)" % name)
        self.database = self.server.uri(name)
