"""The record group end to end: get, mutate, delete, count, import and export
against ostrel-local, and the checks made before any call."""

import json
import os
import re
import signal
import subprocess
import threading
import time

import unittest

import harness

USAGE = "usage: ostcli record <get|mutate|delete|count|import|export> [options...]\n"
STAMP = harness.LOG_STAMP_MASK.decode()

# sku is the collection's unique field besides _id; price and qty are typed,
# so the service refuses rows whose values do not parse.
SCHEMA = {"fields": [
    {"name": "sku", "type": "STRING", "mode": "UNIQUE"},
    {"name": "title", "type": "STRING"},
    {"name": "price", "type": "FLOAT"},
    {"name": "qty", "type": "INTEGER"},
    {"name": "tags", "type": "STRING", "repeated": True},
]}

RECORD_PIPELINE = "type: record\nname: rec\nversion: v1\n"


def log(*lines):
    """The standard log lines, as masked by the harness."""
    return "".join(STAMP + line + "\n" for line in lines)


def csv_rows(n, bad=()):
    """A CSV of n products; rows whose number is in bad get a price the
    service refuses."""
    lines = ["sku,title,price,qty"]
    for i in range(1, n + 1):
        price = "not-a-price" if i in bad else "%d.50" % i
        lines.append("s%05d,Product %d,%s,%d" % (i, i, price, i % 7))
    return "\n".join(lines) + "\n"


class OfflineTest(harness.OstcliTestCase):
    """Usage and option errors: none of them may call the service (the
    profile's endpoint has nothing listening)."""

    def setUp(self):
        super().setUp()
        self.init_profile(endpoint="127.0.0.1:9")

    def test_usage(self):
        cases = [
            (["record"], "\n" + USAGE + "\n\n"),
            (["record", "list"], USAGE + "\n"),
            (["record", "GET"], USAGE + "\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertRun(self.ostcli(*args), stdout=want, stderr="", code=1)

    def test_errors_before_any_call(self):
        txt = self.write_file("items.txt", "a,b\n1,2\n")
        csv = self.write_file("items.csv", "sku,title\na,b\n")
        empty = self.write_file("empty.csv", "")
        cases = [
            (["get", "-field", "_id"], "get must specify both `field` and `value` flags"),
            (["get", "-value", "x"], "get must specify both `field` and `value` flags"),
            (["mutate", "-field", "_id", "-value", "x"],
             "no data found, supply json input using the `data` flag"),
            (["mutate", "-data", "{}"], "mutate must specify both `field` and `value` flags"),
            (["mutate", "-field", "_id", "-value", "x", "-data", "[1]"],
             "could not unmarshal `data`: json: cannot unmarshal array into Go value of type "
             "map[string]interface {}"),
            (["mutate", "-field", "_id", "-value", "x", "-data", "{\"a\":"],
             "could not unmarshal `data`: unexpected end of JSON input"),
            (["mutate", "-field", "_id", "-value", "x", "-data", "{} x"],
             "could not unmarshal `data`: invalid character 'x' after top-level value"),
            (["delete", "-value", "x"], "delete must specify both `field` and `value` flags"),
            (["import", "-file", csv], "-name not set"),
            (["import", "-name", "rec"], "-file not set"),
            (["import", "-name", "rec", "-file", csv, "-workers", "0"], "-workers must be at least 1, got 0"),
            (["import", "-name", "rec", "-file", csv, "-workers", "100000"], "-workers must be at most 1024, got 100000"),
            (["import", "-name", "rec", "-file", csv, "-inputs", "{\"lang\":1}"],
             "error unmarshalling JSON inputs: json: cannot unmarshal number into Go value of type string"),
            (["import", "-name", "rec", "-file", csv, "-inputs", "[]"],
             "error unmarshalling JSON inputs: json: cannot unmarshal array into Go value of type "
             "map[string]string"),
            (["import", "-name", "rec", "-file", csv, "-format", "xml"], "unknown format: xml"),
            (["import", "-name", "rec", "-file", txt], "could not detect format"),
            (["import", "-name", "rec", "-file", "-"], "could not detect format: standard input needs -format"),
            (["import", "-name", "rec", "-file", self.tmp_path("missing.csv")],
             "could not open file: open %s: no such file or directory" % self.tmp_path("missing.csv")),
            (["import", "-name", "rec", "-file", csv, "-rename-fields", "a:b,c"],
             '-rename-fields: invalid from:to pairing "c"'),
            (["import", "-name", "rec", "-file", empty], "could not create row reader: EOF"),
            (["export"], "-file must be set"),
            (["export", "-file", "x.json", "-format", "json"], "unknown file format: json"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertRun(self.ostcli("record", *args), stdout=want + "\n", stderr="", code=1)

    def test_bad_option_exits_2_with_the_flag_set_name(self):
        for sub, name in [("get", "get"), ("mutate", "mutate"), ("delete", "record"),
                          ("import", "import"), ("export", "export")]:
            with self.subTest(sub=sub):
                r = self.ostcli("record", sub, "-x")
                self.assertEqual(r.code, 2, repr(r))
                self.assertTrue(r.stderr.startswith(
                    "flag provided but not defined: -x\nUsage of %s:\n" % name), repr(r))
        r = self.ostcli("record", "export", "-h")
        self.assertRun(r, stdout="", code=0, stderr=(
            "Usage of export:\n"
            "  -file string\n"
            "    \toutput file path to export to, e.g. /path/to/export.jsonl\n"
            "  -format string\n"
            "    \tformat of output file [jsonl] (default \"jsonl\")\n"
            "  -unique-field string\n"
            "    \tunique field to use for key iteration, e.g. _id, id, url (default \"_id\")\n"))


    def test_export_that_fails_keeps_the_file_it_was_to_replace(self):
        # Nothing listens at the profile's endpoint: the listing fails at once.
        keep = self.write_file("keep.jsonl", '{"_id":"a"}\n' * 3)
        r = self.ostcli("record", "export", "-file", keep)
        self.assertEqual(r.code, 1, repr(r))
        self.assertTrue(r.stdout.startswith("could not run key iterator: rpc error: code = Unavailable desc = "),
                        repr(r))
        with open(keep) as f:
            self.assertEqual(f.read(), '{"_id":"a"}\n' * 3)
        self.assertEqual(sorted(os.listdir(self.home)), [".config", "keep.jsonl"])


class RecordTest(harness.ServiceTestCase):
    """Every test starts on a fresh collection with SCHEMA and the record
    pipeline "rec" (no steps: records are stored as sent)."""

    def setUp(self):
        super().setUp()
        schema = self.write_file("schema.json", json.dumps(SCHEMA))
        self.assertRun(self.ostcli("schema", "add", schema), stdout="Fields added: 5\n")
        pipeline = self.write_file("rec.yaml", RECORD_PIPELINE)
        self.assertRun(self.ostcli("pipeline", "create", "-path", pipeline, "-type", "record"), code=0)

    def count(self):
        r = self.ostcli("record", "count")
        self.assertEqual(r.code, 0, repr(r))
        self.assertTrue(r.stdout.startswith("Total: "), repr(r))
        return int(r.stdout[len("Total: "):])

    def get(self, sku):
        r = self.ostcli("record", "get", "-field", "sku", "-value", sku)
        self.assertEqual(r.code, 0, repr(r))
        rec = json.loads(r.stdout)
        rec.pop("_id")
        return rec

    def import_file(self, name, data, *args, stdin=b""):
        path = self.write_file(name, data) if name != "-" else "-"
        return self.ostcli("record", "import", "-name", "rec", "-file", path, *args, stdin=stdin)

    def test_get_prints_sorted_indented_escaped_json(self):
        r = self.import_file("one.csv", "title,sku,price\n\"Tea <green> & \"\"mint\"\"\",t1,3.5\n")
        self.assertRun(r, stdout="", stderr=log("Total: 1", "Failed: 0"))
        r = self.ostcli("record", "get", "-field", "sku", "-value", "t1")
        self.assertEqual(r.code, 0, repr(r))
        rec_id = json.loads(r.stdout)["_id"]
        self.assertEqual(r.stdout, (
            "{\n"
            '  "_id": "%s",\n'
            '  "price": "3.5",\n'
            '  "sku": "t1",\n'
            '  "title": "Tea \\u003cgreen\\u003e \\u0026 \\"mint\\""\n'
            "}\n" % rec_id))

    def test_mutate_delete_count(self):
        self.assertEqual(self.count(), 0)
        self.assertRun(self.import_file("two.csv", "sku,title\na,A\nb,B\n"), stdout="")
        self.assertEqual(self.count(), 2)
        # Numbers keep their literal text; a list becomes a repeated value.
        r = self.ostcli("record", "mutate", "-field", "sku", "-value", "a",
                        "-data", '{"price": 10.50, "qty": 100, "weight": 1e2, "tags": ["x", "y"], "title": "A2"}')
        self.assertRun(r, stdout="", stderr="")
        self.assertEqual(self.get("a"), {"sku": "a", "title": "A2", "price": "10.50", "qty": "100",
                                         "weight": "1e2", "tags": ["x", "y"]})
        self.assertRun(self.ostcli("record", "mutate", "-field", "sku", "-value", "a", "-data", "null"),
                       stdout="")
        cases = [
            (["mutate", "-field", "sku", "-value", "a", "-data", '{"o": {"k": 1}}'],
             "could not mutate record: unsupported value: map[string]interface {}\n"),
            (["mutate", "-field", "sku", "-value", "a", "-data", '{"qty": "many"}'],
             "could not mutate record: rpc error: code = InvalidArgument desc = "),
            (["mutate", "-field", "sku", "-value", "zz", "-data", '{"qty": 1}'],
             "could not mutate record: rpc error: code = NotFound desc = "),
            (["get", "-field", "sku", "-value", "zz"],
             'error from Get(Key{Field: "sku", Value: "zz"}): rpc error: code = NotFound desc = '),
            (["delete", "-field", "sku", "-value", "zz"],
             'could not delete record (Key{Field: "sku", Value: "zz"}): rpc error: code = NotFound desc = '),
        ]
        for args, prefix in cases:
            with self.subTest(args=args):
                r = self.ostcli("record", *args)
                self.assertEqual(r.code, 1, repr(r))
                self.assertTrue(r.stdout.startswith(prefix), repr(r))
        self.assertRun(self.ostcli("record", "delete", "-field", "sku", "-value", "a"), stdout="")
        self.assertEqual(self.count(), 1)
        # count takes no options: whatever follows is ignored.
        self.assertRun(self.ostcli("record", "count", "-bogus", "x"), stdout="Total: 1\n")

    def test_import_2500_rows_some_refused_then_export(self):
        bad = {7, 1234, 2500}
        r = self.import_file("many.csv", csv_rows(2500, bad), "-workers", "4")
        self.assertEqual(r.masked_stderr, log("Records processed: 1000", "Records processed: 2000",
                                              "Total: 2500", "Failed: 3"))
        lines = r.stdout.splitlines()
        self.assertEqual(lines[-1], "could not import 3 of 2500 records", repr(r))
        failed = sorted(lines[:-1])
        self.assertEqual(len(failed), 3, repr(r))
        for line, n in zip(failed, sorted(str(b) for b in bad)):
            self.assertTrue(line.startswith("could not create record %s: rpc error: code = InvalidArgument" % n),
                            line)
        self.assertEqual(r.code, 1)
        self.assertEqual(self.count(), 2497)

        out = self.tmp_path("new/dir/export.jsonl")
        r = self.ostcli("record", "export", "-file", out)
        self.assertRun(r, stdout="1000 records exported...\n2000 records exported...\n"
                       "Export complete: 2497 records\n", stderr="")
        with open(out, "rb") as f:
            data = f.read()
        lines = data.decode().splitlines()
        self.assertEqual(len(lines), 2497)
        # Each record once (the workers stored them in no fixed order), compact
        # with members sorted.
        skus = sorted(json.loads(line)["sku"] for line in lines)
        self.assertEqual(skus, ["s%05d" % i for i in range(1, 2501) if i not in bad])
        one = [line for line in lines if '"sku":"s00001"' in line][0]
        self.assertEqual(one, '{"_id":"%s","price":"1.50","qty":"1","sku":"s00001","title":"Product 1"}'
                         % json.loads(one)["_id"])

        # Over sku instead of _id: the same records, and an existing file is emptied first.
        r = self.ostcli("record", "export", "-file", out, "-unique-field", "sku")
        self.assertRun(r, stderr="", code=0)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_import_formats_and_transforms(self):
        rows = [{"sku": "j1", "title": "One", "price": 1.5, "tags": ["a", "b"]},
                {"sku": "j2", "title": "Two", "qty": 3},
                {"sku": "j3", "nested": {"x": 1}}]
        jsonl = "".join(json.dumps(r) + "\n" for r in rows)
        cases = [
            # name, data, args, stdin, failed rows
            ("rows.json", jsonl, [], b"", [3]),
            ("rows.json", json.dumps(rows), [], b"", [3]),
            ("rows.jsonl", jsonl, ["-format", "jsonl"], b"", [3]),
            ("-", None, ["-format", "jsonl"], jsonl.encode(), [3]),
            ("rows.json", jsonl, ["-drop-fields", "nested"], b"", []),
        ]
        for name, data, args, stdin, failed in cases:
            with self.subTest(name=name, args=args):
                r = self.import_file(name, data, *args, stdin=stdin)
                want_out = "".join("could not create record %d: unsupported value: map[string]interface {}\n" % n
                                   for n in failed)
                if failed:
                    want_out += "could not import %d of 3 records\n" % len(failed)
                self.assertRun(r, stdout=want_out, stderr=log("Total: 3", "Failed: %d" % len(failed)),
                               code=1 if failed else 0)
                self.assertEqual(self.get("j1"), {"sku": "j1", "title": "One", "price": "1.5",
                                                  "tags": ["a", "b"]})
                self.assertEqual(self.get("j2"), {"sku": "j2", "title": "Two", "qty": "3"})
        self.assertEqual(self.count(), 3)

    def test_import_of_a_json_fifo_sniffs_the_rows_it_reads(self):
        # A FIFO can be read once: the format must come from the same stream.
        path = self.tmp_path("piped.json")
        os.mkfifo(path)
        data = "".join(json.dumps({"sku": "p%d" % i, "title": "T%d" % i}) + "\n" for i in range(3))

        def feed():
            with open(path, "w") as f:
                f.write(data)
        writer = threading.Thread(target=feed)
        writer.start()
        try:
            r = self.ostcli("record", "import", "-name", "rec", "-file", path)
        finally:
            if writer.is_alive():
                with open(path, "r") as f:  # unblock the writer if ostcli never opened it
                    f.read()
            writer.join()
        self.assertRun(r, stdout="", stderr=log("Total: 3", "Failed: 0"))
        self.assertEqual(self.count(), 3)

    def test_rows_without_a_key_or_with_a_null_fail_and_the_rest_are_stored(self):
        data = "code,title,_id\nc1,One,\nc2,,id-2\nc3,Three,id-3\n"
        # Renamed to sku, the code gives the key; a row without title sends
        # name as null, which the conversion refuses.
        r = self.import_file("rename.csv", data, "-rename-fields", "code:sku,title:name", "-workers", "1")
        self.assertRun(r, stdout="could not create record 2: unsupported value: <nil>\n"
                       "could not import 1 of 3 records\n", stderr=log("Total: 3", "Failed: 1"), code=1)
        self.assertEqual(self.get("c1"), {"sku": "c1", "name": "One"})
        # _id, the first unique field, is the key of the row that has one; it
        # is sent as the key, not as a field.
        r = self.ostcli("record", "get", "-field", "_id", "-value", "id-3")
        self.assertEqual(json.loads(r.stdout), {"_id": "id-3", "sku": "c3", "name": "Three"})
        # Without the rename no row holds a unique field but the one with _id.
        r = self.import_file("plain.csv", "code,title\nc9,Nine\n")
        self.assertRun(r, stdout="could not create record 1: record does not contain a field that is a "
                       "unique identifier\ncould not import 1 of 1 records\n",
                       stderr=log("Total: 1", "Failed: 1"), code=1)

    def test_text_that_is_not_utf8_fails_its_row_naming_the_field(self):
        data = b"sku,title\nu1,Caf\xe9\nu2,Caf\xc3\xa9\n"
        r = self.import_file("latin1.csv", data)
        self.assertRun(r, stdout='could not create record 1: invalid UTF-8 in field "title"\n'
                       "could not import 1 of 2 records\n", stderr=log("Total: 2", "Failed: 1"), code=1)
        self.assertEqual(self.get("u2"), {"sku": "u2", "title": "Caf\u00e9"})

    def test_malformed_csv_row_in_the_middle(self):
        data = "sku,title\nm1,One\nm2,Two\nm3,Three,extra\nm4,Four\n"
        r = self.import_file("broken.csv", data)
        self.assertRun(r, stdout="could not read row 3: record on line 4: wrong number of fields\n",
                       stderr=log("Total: 2", "Failed: 0"), code=1)
        self.assertEqual(self.count(), 2)

    def test_export_to_a_full_device_is_an_error(self):
        self.assertRun(self.import_file("two.csv", "sku\na\nb\n"), stdout="")
        r = self.ostcli("record", "export", "-file", "/dev/full")
        self.assertRun(r, stdout="write /dev/full: no space left on device\n", stderr="", code=1)
        # An empty collection still writes an empty file and says so.
        self.assertRun(self.ostcli("record", "delete", "-field", "sku", "-value", "a"), stdout="")
        self.assertRun(self.ostcli("record", "delete", "-field", "sku", "-value", "b"), stdout="")
        out = self.tmp_path("empty.jsonl")
        self.assertRun(self.ostcli("record", "export", "-file", out), stdout="Export complete: 0 records\n")
        self.assertEqual(os.path.getsize(out), 0)


class SlowServiceTest(harness.OstcliTestCase):
    """A service 20 ms away: on a terminal the long commands keep a progress
    line, which never breaks the log lines; through a pipe they print exactly
    what they always did."""

    ROWS = 1500
    service = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if harness.ostrel_local_bin() is None:
            raise unittest.SkipTest("ostrel-local is not built")
        cls.service = harness.LocalService(extra_args=["-latency", "20ms"]).start()
        cls.extra_env = dict(cls.service.env())

    @classmethod
    def tearDownClass(cls):
        if cls.service is not None:
            cls.service.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.init_profile(endpoint=self.service.address)
        schema = self.write_file("schema.json", json.dumps(SCHEMA))
        self.assertRun(self.ostcli("schema", "add", schema), stdout="Fields added: 5\n")
        pipeline = self.write_file("rec.yaml", RECORD_PIPELINE)
        self.assertRun(self.ostcli("pipeline", "create", "-path", pipeline, "-type", "record"))
        self.rows = self.write_file("rows.csv", csv_rows(self.ROWS, bad={700}))

    def on_terminal(self, *args):
        """Runs ostcli with standard error on a pseudo-terminal; returns
        (exit code, stdout, what the terminal received)."""
        master, slave = os.openpty()
        env = harness.program_env(self.home, TZ="UTC", **self.extra_env)
        proc = subprocess.Popen([self.bin] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=slave, env=env, cwd=self.home)
        os.close(slave)
        chunks = []

        def read():
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the terminal's other side is closed
                    break
                if not data:
                    break
                chunks.append(data)
        reader = threading.Thread(target=read)
        reader.start()
        out, _ = proc.communicate(timeout=120)
        reader.join(timeout=30)
        os.close(master)
        return proc.returncode, out.decode(), b"".join(chunks).decode().replace("\r\n", "\n")

    # A drawn progress line: carriage return, the text, clear to the line's end.
    PROGRESS = re.compile(r"\r([^\r\n\x1b]*)\x1b\[K")

    def test_progress_line_on_a_terminal_and_unchanged_output_on_a_pipe(self):
        import_args = ["record", "import", "-name", "rec", "-file", self.rows, "-workers", "8"]
        code, out, term = self.on_terminal(*import_args)
        self.assertEqual(code, 1, term)
        self.assertTrue(out.startswith("could not create record 700: rpc error: code = InvalidArgument"), out)
        shown = [t for t in self.PROGRESS.findall(term) if t]
        self.assertTrue(shown, repr(term))
        self.assertTrue(all(re.fullmatch(r"\d+ rows  \d+ rows/s(  1 failed)?  \d+% read  \S+ left", t) for t in shown),
                        shown)
        # With the progress line taken away, the log lines are whole and in order.
        self.assertEqual(harness.mask_log_stamps(self.PROGRESS.sub("", term)),
                         log("Records processed: 1000", "Total: 1500", "Failed: 1"))

        code, out, term = self.on_terminal("record", "export", "-file", self.tmp_path("out.jsonl"))
        self.assertEqual(code, 0, term)
        self.assertEqual(out, "1000 records exported...\nExport complete: 1499 records\n")
        self.assertTrue(any(re.fullmatch(r"\d+ records  \d+ records/s", t) for t in self.PROGRESS.findall(term)),
                        repr(term))
        self.assertEqual(self.PROGRESS.sub("", term), "")

        # Through pipes: exactly the lines, nothing else.
        self.init_profile(endpoint=self.service.address)
        schema = self.write_file("schema.json", json.dumps(SCHEMA))
        self.assertRun(self.ostcli("schema", "add", schema), stdout="Fields added: 5\n")
        pipeline = self.write_file("rec.yaml", RECORD_PIPELINE)
        self.assertRun(self.ostcli("pipeline", "create", "-path", pipeline, "-type", "record"))
        r = self.ostcli(*import_args)
        self.assertNotIn(b"\r", r.raw_stderr)
        self.assertNotIn(b"\x1b", r.raw_stderr)
        self.assertEqual(r.masked_stderr, log("Records processed: 1000", "Total: 1500", "Failed: 1"))
        self.assertEqual(r.stdout.splitlines()[-1], "could not import 1 of 1500 records")
        r = self.ostcli("record", "export", "-file", self.tmp_path("out.jsonl"))
        self.assertRun(r, stdout="1000 records exported...\nExport complete: 1499 records\n", stderr="")


    def test_interrupted_export_leaves_the_old_file_and_nothing_beside_it(self):
        r = self.ostcli("record", "import", "-name", "rec", "-file", self.rows, "-workers", "256")
        self.assertEqual(r.code, 1, repr(r))
        folder = self.tmp_path("out")
        os.makedirs(folder)
        keep = os.path.join(folder, "keep.jsonl")
        with open(keep, "w") as f:
            f.write("old\n")
        env = harness.program_env(self.home, TZ="UTC", **self.extra_env)
        proc = subprocess.Popen([self.bin, "record", "export", "-file", keep], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd=self.home)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # Interrupted while its output is being written beside the target.
        for _ in range(3000):
            if len(os.listdir(folder)) > 1 or proc.poll() is not None:
                break
            time.sleep(0.005)
        self.assertEqual(len(os.listdir(folder)), 2, "the export ended before it could be interrupted")
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertEqual(os.listdir(folder), ["keep.jsonl"])
        with open(keep) as f:
            self.assertEqual(f.read(), "old\n")


class ServiceStopsTest(harness.OstcliTestCase):
    """The service stops in the middle of an import: the command ends, counts
    every row it could not store as failed and says so. Restarted on the same
    data, the service holds exactly the rows not counted."""

    ROWS = 20000

    def start_service(self, data_dir):
        svc = harness.LocalService(extra_args=["-data", data_dir])
        svc.start()
        self.addCleanup(svc.stop)
        self.extra_env = dict(svc.env())
        self.init_profile(endpoint=svc.address, collection="stops")
        return svc


    def test_service_stopped_mid_import(self):
        data_dir = self.tmp_path("service")
        os.makedirs(data_dir)
        svc = self.start_service(data_dir)
        schema = self.write_file("schema.json", json.dumps(SCHEMA))
        self.assertRun(self.ostcli("schema", "add", schema), stdout="Fields added: 5\n")
        pipeline = self.write_file("rec.yaml", RECORD_PIPELINE)
        self.assertRun(self.ostcli("pipeline", "create", "-path", pipeline, "-type", "record"))
        path = self.write_file("big.csv", csv_rows(self.ROWS))
        env = harness.program_env(self.home, **self.extra_env)
        proc = subprocess.Popen([self.bin, "record", "import", "-name", "rec", "-file", path, "-workers", "2"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # Stop the service once the first thousand rows went by; -data names
        # our folder, so stopping keeps the data.
        first = proc.stderr.readline()
        self.assertIn(b"Records processed: 1000", first)
        svc.stop()
        try:
            out, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("import hung after the service stopped")
        err = harness.mask_log_stamps(first + err).decode()
        self.assertEqual(proc.returncode, 1, err)
        lines = err.splitlines()
        self.assertEqual(lines[-2], STAMP + "Total: %d" % self.ROWS)
        failed = int(lines[-1][len(STAMP + "Failed: "):])
        self.assertGreater(failed, 0)
        out_lines = out.decode().splitlines()
        self.assertEqual(out_lines[-1], "could not import %d of %d records" % (failed, self.ROWS))
        self.assertEqual(len(out_lines) - 1, failed)

        # Every row not counted as failed was stored. A call under way when
        # the service stopped may have been stored although its answer was
        # lost, so as many rows as there are workers may be both.
        self.start_service(data_dir)
        r = self.ostcli("record", "count")
        self.assertEqual(r.code, 0, repr(r))
        stored = int(r.stdout[len("Total: "):])
        self.assertGreaterEqual(stored, self.ROWS - failed, repr(r))
        self.assertLessEqual(stored, self.ROWS - failed + 2, repr(r))


class WorkersInFlightTest(harness.OstcliTestCase):
    """-workers N keeps at most N calls in flight, counted by a service that
    makes every call wait 20 ms (it says the most it held when it stops)."""

    def test_512_workers_keep_at_most_512_calls_in_flight(self):
        if harness.ostrel_local_bin() is None:
            self.skipTest("ostrel-local is not built")
        service = harness.LocalService(extra_args=["-latency", "20ms"]).start()
        try:
            self.extra_env = dict(service.env())
            self.init_profile(endpoint=service.address)
            schema = self.write_file("schema.json", json.dumps(SCHEMA))
            self.assertRun(self.ostcli("schema", "add", schema), stdout="Fields added: 5\n")
            pipeline = self.write_file("rec.yaml", RECORD_PIPELINE)
            self.assertRun(self.ostcli("pipeline", "create", "-path", pipeline, "-type", "record"))
            rows = self.write_file("rows.csv", csv_rows(3000))
            r = self.ostcli("record", "import", "-name", "rec", "-file", rows, "-workers", "512")
            self.assertEqual(r.code, 0, r.stdout + r.stderr)
            self.assertEqual(r.masked_stderr,
                             log("Records processed: 1000", "Records processed: 2000", "Records processed: 3000",
                                 "Total: 3000", "Failed: 0"))
        finally:
            service.stop()
        found = re.search(r"max calls in flight: (\d+)", service.stderr_text)
        self.assertIsNotNone(found, service.stderr_text)
        self.assertLessEqual(int(found.group(1)), 512)
        self.assertGreater(int(found.group(1)), 16)  # the calls did overlap


if __name__ == "__main__":
    harness.main()
