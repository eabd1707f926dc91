"""End-to-end harness: runs the built ostcli binary with a temporary HOME and
given standard input, against a real ostrel-local over TLS on loopback.

Standard library only. A suite is a file tests/e2e/suites/test_<group>.py:

    import harness

    class ConfigTest(harness.OstcliTestCase):          # no service needed
        def test_get_without_profile(self):
            r = self.ostcli("config", "get")
            self.assertRun(r, stdout="", code=0)

    class RecordTest(harness.ServiceTestCase):         # one ostrel-local per class
        def test_count(self):                          # HOME has an active profile
            r = self.ostcli("record", "count")         # on a fresh collection
            self.assertRun(r, stdout="0\\n")

    if __name__ == "__main__":
        harness.main()

CTest runs every suite with OSTCLI_BIN (and OSTREL_LOCAL_BIN once the target
exists) in the environment. A suite whose tests were all skipped exits 77,
which CTest reports as skipped.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(os.path.dirname(E2E_DIR))
TESTDATA_DIR = os.path.join(REPO_DIR, "tests", "testdata")

# Local date and time at the head of standard log lines.
_LOG_STAMP = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", re.MULTILINE)
LOG_STAMP_MASK = b"YYYY/MM/DD hh:mm:ss "

# The key the local service accepts in these tests.
KEY_ID = "e2e-id"
KEY_SECRET = "e2e-secret"


def _bin(var):
    path = os.environ.get(var, "")
    return path if path and os.path.exists(path) else None


def ostcli_bin():
    """The ostcli under test: $OSTCLI_BIN, else build/src/cli/ostcli. A
    missing binary is a failure, never a skip."""
    path = os.environ.get("OSTCLI_BIN") or os.path.join(REPO_DIR, "build", "src", "cli", "ostcli")
    if not os.path.exists(path):
        raise RuntimeError("ostcli binary not found: %s" % path)
    return path


def ostrel_local_bin():
    return _bin("OSTREL_LOCAL_BIN")


# Settings of an instrumented build (scripts/sanitize.sh) reach every program
# a test runs, whatever environment the test gives it.
SANITIZER_VARS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def program_env(home, **entries):
    """A small environment for a program under test: HOME, PATH, LANG, the
    sanitizer settings when set, then entries (None removes one)."""
    env = {
        "HOME": home,
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
    }
    env.update({k: os.environ[k] for k in SANITIZER_VARS if k in os.environ})
    env.update(entries)
    return {k: v for k, v in env.items() if v is not None}


def mask_log_stamps(data):
    """Replaces the date and time that head standard log lines."""
    if isinstance(data, str):
        return _LOG_STAMP.sub(LOG_STAMP_MASK, data.encode()).decode()
    return _LOG_STAMP.sub(LOG_STAMP_MASK, data)


class Result:
    """One run of ostcli. stdout/stderr are text (UTF-8, undecodable bytes
    kept as surrogate escapes); raw_stdout/raw_stderr the bytes."""

    def __init__(self, args, code, raw_stdout, raw_stderr):
        self.args = args
        self.code = code
        self.raw_stdout = raw_stdout
        self.raw_stderr = raw_stderr
        self.stdout = raw_stdout.decode("utf-8", "surrogateescape")
        self.stderr = raw_stderr.decode("utf-8", "surrogateescape")

    @property
    def masked_stderr(self):
        """stderr with log timestamps replaced by LOG_STAMP_MASK."""
        return mask_log_stamps(self.stderr)

    def __repr__(self):
        return "ostcli %r -> exit %d\n--- stdout\n%s--- stderr\n%s---" % (
            self.args, self.code, self.stdout, self.stderr)


class LocalService:
    """An ostrel-local on 127.0.0.1 with a free port, a data folder of its own
    and the test key. Use start()/stop() or a with block."""

    def __init__(self, binary=None, extra_args=()):
        self.binary = binary or ostrel_local_bin()
        self.extra_args = list(extra_args)
        self.proc = None
        self.address = None
        self.ca_path = None
        self.data_dir = None
        self._lines = []
        self._stderr_chunks = []
        self._stderr_done = threading.Event()
        self.stderr_text = ""

    def start(self, timeout=30):
        if self.binary is None:
            raise unittest.SkipTest("ostrel-local is not built")
        self.data_dir = tempfile.mkdtemp(prefix="ostrel-e2e-")
        cmd = [self.binary, "-listen", "127.0.0.1:0", "-data", self.data_dir,
               "-key", "%s:%s" % (KEY_ID, KEY_SECRET)] + self.extra_args
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        found = threading.Event()

        def read():
            for raw in self.proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                self._lines.append(line)
                if line.startswith("listening on "):
                    self.address = line[len("listening on "):].strip()
                elif line.startswith("export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH="):
                    self.ca_path = line.split("=", 1)[1].strip()
                if self.address and self.ca_path:
                    found.set()
            found.set()

        threading.Thread(target=read, daemon=True).start()
        # Keep standard error drained so the server never blocks on it; what
        # it said is kept (stderr_text) for the tests that read it.
        self._stderr_chunks = []
        self._stderr_done = threading.Event()

        def drain(stream=self.proc.stderr):
            for chunk in iter(lambda: stream.read1(65536), b""):
                self._stderr_chunks.append(chunk)
            self._stderr_done.set()

        threading.Thread(target=drain, daemon=True).start()
        found.wait(timeout)
        if not (self.address and self.ca_path):
            self.stop()
            raise RuntimeError("ostrel-local did not start: %r" % self._lines)
        return self

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self._stderr_done.wait(5)
            self.stderr_text = b"".join(self._stderr_chunks).decode("utf-8", "replace")
            for stream in (self.proc.stdout, self.proc.stderr):
                try:
                    stream.close()
                except Exception:
                    pass
            self.proc = None
        if self.data_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)
            self.data_dir = None

    def env(self):
        """Environment entries that make ostcli trust this server."""
        return {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH": self.ca_path}

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class OstcliTestCase(unittest.TestCase):
    """A test with a fresh temporary HOME (self.home) for every test."""

    maxDiff = None
    # Extra environment for every run (ServiceTestCase adds the CA).
    extra_env = {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bin = ostcli_bin()

    def setUp(self):
        super().setUp()
        self.home = tempfile.mkdtemp(prefix="ostcli-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    # --- running ---

    def ostcli(self, *args, stdin=b"", env=None, cwd=None, timeout=120):
        """Runs ostcli with args; stdin is text or bytes. Returns a Result."""
        if isinstance(stdin, str):
            stdin = stdin.encode()
        entries = {"TZ": os.environ.get("TZ", "UTC")}
        entries.update(self.extra_env)
        entries.update(env or {})
        full_env = program_env(self.home, **entries)
        p = subprocess.run([self.bin] + [str(a) for a in args], input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=full_env, cwd=cwd or self.home, timeout=timeout)
        return Result(list(args), p.returncode, p.stdout, p.stderr)

    def assertRun(self, result, stdout=None, stderr=None, code=0):
        """Checks the exit code and, when given, the exact stdout and the
        stderr with log timestamps masked (LOG_STAMP_MASK)."""
        msg = repr(result)
        if stdout is not None:
            self.assertEqual(result.stdout, stdout, msg)
        if stderr is not None:
            self.assertEqual(result.masked_stderr, stderr, msg)
        self.assertEqual(result.code, code, msg)

    # --- the profile store ---

    @property
    def config_path(self):
        return os.path.join(self.home, ".config", "ostrel", "config")

    def read_config(self):
        """The store's bytes, or None when there is no file."""
        try:
            with open(self.config_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def write_config(self, data):
        os.makedirs(os.path.dirname(self.config_path), mode=0o700, exist_ok=True)
        if isinstance(data, str):
            data = data.encode()
        with open(self.config_path, "wb") as f:
            f.write(data)

    def init_profile(self, name="e2e", project="e2e-project", collection=None,
                     endpoint="", key=KEY_ID, secret=KEY_SECRET):
        """Saves an active profile through `ostcli init`. collection defaults
        to a fresh unique name. Returns the collection."""
        collection = collection or new_collection_name()
        r = self.ostcli("init", "-project", project, "-collection", collection,
                        "-endpoint", endpoint, "-creds", "%s,%s" % (key, secret),
                        "-profile", name, "-force")
        self.assertEqual(r.code, 0, repr(r))
        return collection

    # --- files ---

    def tmp_path(self, name):
        """A path inside this test's temporary HOME."""
        return os.path.join(self.home, name)

    def write_file(self, name, data):
        path = self.tmp_path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path


def new_collection_name(prefix="c"):
    """A collection name no other test uses."""
    return "%s-%s" % (prefix, uuid.uuid4().hex[:12])


class ServiceTestCase(OstcliTestCase):
    """Tests against one ostrel-local per class (self.service). Every test
    starts with an active profile "e2e" on a fresh collection
    (self.collection), pointing at the service with the test key."""

    service = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if ostrel_local_bin() is None:
            raise unittest.SkipTest("ostrel-local is not built (set OSTREL_LOCAL_BIN)")
        cls.service = LocalService().start()
        cls.extra_env = dict(cls.service.env())

    @classmethod
    def tearDownClass(cls):
        if cls.service is not None:
            cls.service.stop()
            cls.service = None
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.collection = self.init_profile(endpoint=self.service.address)


SKIPPED_EXIT = 77


def main():
    """Runs the suite; exit 0 when all passed, 77 when every test was
    skipped, 1 on any failure."""
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        sys.exit(SKIPPED_EXIT)
    # Classes skipped in setUpClass count as skipped errors of zero tests.
    if result.testsRun == 0 and result.skipped:
        sys.exit(SKIPPED_EXIT)
    sys.exit(0)
