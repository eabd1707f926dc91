"""Faults from outside, end to end: a service that is not there, speaks
something other than gRPC over TLS, never answers or refuses the key; a full
disk under every output file and under the service's data folder; folders
that cannot be written; and connections to ostrel-local that are not gRPC
over TLS. Every such run ends with an error and status 1 and never reports
success. docs/reliability.md lists these rows beside the tests of the other
suites."""

import json
import os
import socket
import subprocess
import threading
import time

import harness

SCHEMA_DATA = os.path.join(harness.TESTDATA_DIR, "schema")
SCHEMA = {"fields": [{"name": "sku", "type": "STRING", "mode": "UNIQUE"},
                     {"name": "title", "type": "STRING"}]}

# A service command of each kind that reads or writes records, with the text
# its error starts with.
SERVICE_COMMANDS = [
    (["record", "import", "-name", "rec", "-file", "{home}/in.csv"],
     "could not determine unique schema fields: could not getschema fields: rpc error: code = {code} desc = "),
    (["record", "export", "-file", "{home}/out.jsonl"], "could not run key iterator: rpc error: code = {code} desc = "),
    (["csv", "export", "-field", "sku", "-path", "{home}/out.csv"], "could not get key: rpc error: code = {code} desc = "),
    (["pipeline", "query", "-name", "p", "-inputs", '{{"q": "a"}}'], "code: {code} message: "),
]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class FakeServer:
    """A TCP listener on loopback that answers every connection with reply
    (bytes), or says nothing for as long as the connection stays (None)."""

    def __init__(self, reply):
        self.reply = reply
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        self.sock.settimeout(0.5)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(5)
            try:
                conn.recv(65536)
                if self.reply is None:
                    self.stop.wait(60)
                else:
                    conn.sendall(self.reply)
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.sock.close()


class ServiceNotThereTest(harness.OstcliTestCase):
    """Import, export, csv export and query against an address where no
    ostrel-local answers: status 1, the transport error on standard output,
    no total or "complete" line."""

    def run_all(self, endpoint, detail):
        self.init_profile(endpoint=endpoint)
        self.write_file("in.csv", "sku\na\nb\n")
        for args, prefix in SERVICE_COMMANDS:
            args = [a.format(home=self.home) for a in args]
            with self.subTest(args=args[:2]):
                r = self.ostcli(*args)
                self.assertEqual(r.code, 1, repr(r))
                self.assertTrue(r.stdout.startswith(prefix.format(code="Unavailable")), repr(r))
                self.assertIn(detail, r.stdout)
                self.assertNotIn("complete", r.stdout + r.stderr)
                self.assertNotIn("Total:", r.stderr)

    def test_nothing_listening(self):
        self.run_all("127.0.0.1:%d" % free_port(), "Connection refused")

    def test_garbage_and_plaintext_answers(self):
        for name, reply in [("garbage", bytes(range(256)) * 8),
                            ("plaintext HTTP", b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                               b"Connection: close\r\n\r\n")]:
            with self.subTest(server=name):
                server = FakeServer(reply)
                self.addCleanup(server.close)
                self.run_all("127.0.0.1:%d" % server.port, "Ssl handshake failed")

    def test_silent_server_is_given_up(self):
        # TLS handshake never answered: the client gives up (about 20 s)
        # rather than waiting for ever.
        server = FakeServer(None)
        self.addCleanup(server.close)
        self.init_profile(endpoint="127.0.0.1:%d" % server.port)
        r = self.ostcli("record", "count", timeout=180)
        self.assertEqual(r.code, 1, repr(r))
        self.assertTrue(r.stdout.startswith("Could not get key: rpc error: code = Unavailable"), repr(r))


class ServiceRefusesTest(harness.ServiceTestCase):
    """The service answers every call with an error (the key is refused):
    the same commands end with its code and status 1."""

    def test_refused_key(self):
        self.init_profile(endpoint=self.service.address, secret="wrong")
        self.write_file("in.csv", "sku\na\nb\n")
        for args, prefix in SERVICE_COMMANDS:
            args = [a.format(home=self.home) for a in args]
            with self.subTest(args=args[:2]):
                r = self.ostcli(*args)
                self.assertEqual(r.code, 1, repr(r))
                self.assertTrue(r.stdout.startswith(prefix.format(code="Unauthenticated")), repr(r))
                self.assertNotIn("complete", r.stdout + r.stderr)


class HostileConnectionsTest(harness.ServiceTestCase):
    """Connections to ostrel-local that are not gRPC over TLS (garbage,
    plaintext HTTP/1.1 and HTTP/2, many left open) are dropped; the service
    goes on answering real calls."""

    def test_service_survives_garbage_and_plaintext(self):
        host, port = self.service.address.rsplit(":", 1)
        payloads = [bytes(range(256)) * 64, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00" * 64, b"\x16\x03\x01\xff\xff" + b"A" * 4096]
        held = []
        for i in range(40):
            s = socket.create_connection((host, int(port)), timeout=5)
            try:
                s.sendall(payloads[i % len(payloads)])
            except OSError:
                pass
            held.append(s)
        self.assertRun(self.ostcli("record", "count"), stdout="Total: 0\n")
        for s in held:
            s.close()
        self.assertRun(self.ostcli("record", "count"), stdout="Total: 0\n")


class OutputFaultsTest(harness.ServiceTestCase):
    """Every output file on a full disk (/dev/full) or under a path that
    cannot be a folder: status 1 with the write or open error; nothing says
    the output is complete."""

    def setUp(self):
        super().setUp()
        self.schema = self.write_file("schema.json", json.dumps(SCHEMA))
        self.assertRun(self.ostcli("schema", "add", self.schema), stdout="Fields added: 2\n")
        # Records to export: an empty export writes nothing and is complete.
        pipeline = self.write_file("rec.yaml", "type: record\nname: rec\nversion: v1\n")
        self.assertRun(self.ostcli("pipeline", "create", "-path", pipeline, "-type", "record"))
        rows = self.write_file("rows.csv", "sku,title\na,Tea\nb,Cup\n")
        self.assertRun(self.ostcli("record", "import", "-name", "rec", "-file", rows), stdout="")
        self.write_file("plain-file", "x")

    def output_commands(self, out):
        items = os.path.join(SCHEMA_DATA, "items.csv")
        return [
            ["schema", "detect", items, "-out", out],
            ["schema", "get", "-out", out],
            ["schema", "generate-pipelines", "-path", self.schema, "-output", out],
            ["record", "export", "-file", out],
            ["csv", "export", "-field", "sku", "-path", out],
        ]

    def test_full_disk(self):
        for args in self.output_commands("/dev/full"):
            with self.subTest(args=args[:2]):
                r = self.ostcli(*args)
                self.assertEqual(r.code, 1, repr(r))
                self.assertIn("/dev/full: no space left on device", r.stdout + r.stderr)
                self.assertNotIn("complete", r.stdout + r.stderr)

    def test_full_standard_output(self):
        env = harness.program_env(self.home, **self.extra_env)
        for args in (["schema", "get"], ["schema", "detect", os.path.join(SCHEMA_DATA, "items.csv")],
                     ["config", "list"]):
            with self.subTest(args=args[:2]), open("/dev/full", "wb") as full:
                p = subprocess.run([self.bin] + args, stdout=full, stderr=subprocess.PIPE, env=env, timeout=60)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(b"no space left on device", p.stderr.lower())

    def test_folder_that_cannot_be_written(self):
        out = self.tmp_path("plain-file/out")
        for args in self.output_commands(out):
            with self.subTest(args=args[:2]):
                r = self.ostcli(*args)
                self.assertEqual(r.code, 1, repr(r))
                self.assertIn("not a directory", r.stdout + r.stderr)
                self.assertNotIn("complete", r.stdout + r.stderr)


def _can_mount_tmpfs():
    """Whether this user may mount a tmpfs in a mount namespace of its own
    (unprivileged user namespaces, or root)."""
    try:
        p = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                            "mount -t tmpfs -o size=1m tmpfs /tmp"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return p.returncode == 0


class ServiceDiskFullTest(harness.OstcliTestCase):
    """The local service's data folder fills up in the middle of an import:
    the rows that could not be stored are counted as failed, the service
    stays up and keeps every row it acknowledged, and it stores again once
    space is back. The folder is a small tmpfs mounted in a mount namespace
    of the service's own, with a filler file to free later."""

    ROWS = 300  # about 6 MB of titles, twice what the folder holds

    def start_service(self, data_dir, size):
        wrapper = self.write_file("in-small-folder.sh", (
            "#!/bin/sh\n"
            "exec unshare --user --map-root-user --mount sh -c '"
            "mount -t tmpfs -o size=%s tmpfs \"$0\" && head -c 1048576 /dev/zero > \"$0/filler\" && exec \"$@\"' "
            "%s %s \"$@\"\n") % (size, data_dir, harness.ostrel_local_bin()))
        os.chmod(wrapper, 0o755)
        svc = harness.LocalService(binary=wrapper, extra_args=["-data", data_dir])
        svc.start()
        self.addCleanup(svc.stop)
        self.extra_env = dict(svc.env())
        # The CA lives in the service's own namespace; reach it through /proc.
        self.extra_env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = "/proc/%d/root%s" % (svc.proc.pid, svc.ca_path)
        self.init_profile(endpoint=svc.address, collection="full")
        return svc

    def import_rows(self, name, first, n):
        lines = ["sku,title"]
        lines += ["s%05d,%s" % (i, ("t%d " % i) * 4000) for i in range(first, first + n)]
        path = self.write_file(name, "\n".join(lines) + "\n")
        return self.ostcli("record", "import", "-name", "rec", "-file", path, "-workers", "2")

    def test_writes_fail_then_resume(self):
        if not _can_mount_tmpfs():
            self.skipTest("cannot mount a tmpfs in a user namespace here")
        data_dir = self.tmp_path("service")
        os.makedirs(data_dir)
        svc = self.start_service(data_dir, "3m")
        schema = self.write_file("schema.json", json.dumps(SCHEMA))
        self.assertRun(self.ostcli("schema", "add", schema), stdout="Fields added: 2\n")
        pipeline = self.write_file("rec.yaml", "type: record\nname: rec\nversion: v1\n")
        self.assertRun(self.ostcli("pipeline", "create", "-path", pipeline, "-type", "record"))

        r = self.import_rows("big.csv", 1, self.ROWS)
        self.assertEqual(r.code, 1, repr(r))
        last = r.stdout.splitlines()[-1]
        self.assertRegex(last, r"^could not import \d+ of %d records$" % self.ROWS)
        failed = int(last.split()[3])
        self.assertIn("code = Internal desc = database: database or disk is full", r.stdout)
        self.assertGreater(failed, 0)
        self.assertLess(failed, self.ROWS, "nothing was stored before the folder filled up")
        self.assertNotIn("complete", r.stdout + r.stderr)

        # Up, and holding exactly the rows it acknowledged.
        r = self.ostcli("record", "count")
        self.assertEqual(r.code, 0, repr(r))
        self.assertEqual(r.stdout, "Total: %d\n" % (self.ROWS - failed))

        # Space is back: the same service stores again.
        os.remove("/proc/%d/root%s/filler" % (svc.proc.pid, data_dir))
        r = self.import_rows("more.csv", 1000, 5)
        self.assertRun(r, stdout="")
        self.assertRun(self.ostcli("record", "count"), stdout="Total: %d\n" % (self.ROWS - failed + 5))


if __name__ == "__main__":
    harness.main()
