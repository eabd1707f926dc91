"""csv export end to end: keys from the key listing or from a CSV key file,
the header, the quoting of cells, limits and the errors."""

import json
import os

import harness

USAGE = "usage: ostcli csv <export> [options...]\n"

SCHEMA = {"fields": [
    {"name": "sku", "type": "STRING", "mode": "UNIQUE"},
    {"name": "title", "type": "STRING"},
    {"name": "price", "type": "FLOAT"},
    {"name": "tags", "type": "STRING", "repeated": True},
]}


class OfflineTest(harness.OstcliTestCase):
    """Usage and option errors, with nothing listening at the endpoint."""

    def setUp(self):
        super().setUp()
        self.init_profile(endpoint="127.0.0.1:9")

    def test_usage_and_option_errors(self):
        out = self.tmp_path("out.csv")
        cases = [
            (["csv"], "\n" + USAGE + "\n\n"),
            (["csv", "import"], USAGE + "\n"),
            (["csv", "export", "-path", out], "`field` cannot be empty\n"),
            (["csv", "export", "-field", "_id"], "`path` cannot be empty\n"),
            (["csv", "export", "-field", "_id", "-path", out, "-workers", "0"],
             "-workers must be at least 1, got 0\n"),
            (["csv", "export", "-field", "_id", "-path", out, "-workers", "100000"],
             "-workers must be at most 1024, got 100000\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertRun(self.ostcli(*args), stdout=want, stderr="", code=1)
                self.assertFalse(os.path.exists(out))
        r = self.ostcli("csv", "export", "-bogus")
        self.assertEqual(r.code, 2, repr(r))
        self.assertTrue(r.stderr.startswith("flag provided but not defined: -bogus\nUsage of csv:\n"), repr(r))


    def test_export_that_fails_keeps_the_file_it_was_to_replace(self):
        # Nothing listens at the profile's endpoint: the listing fails at once.
        keep = self.write_file("keep.csv", "sku,title\na,A\n")
        r = self.ostcli("csv", "export", "-field", "sku", "-fields", "title", "-path", keep)
        self.assertEqual(r.code, 1, repr(r))
        self.assertTrue(r.stdout.startswith("could not get key: rpc error: code = Unavailable desc = "), repr(r))
        with open(keep) as f:
            self.assertEqual(f.read(), "sku,title\na,A\n")
        self.assertEqual(sorted(os.listdir(self.home)), [".config", "keep.csv"])


class CsvExportTest(harness.ServiceTestCase):
    """A collection of products imported through a record pipeline."""

    def setUp(self):
        super().setUp()
        schema = self.write_file("schema.json", json.dumps(SCHEMA))
        self.assertRun(self.ostcli("schema", "add", schema), stdout="Fields added: 4\n")
        pipeline = self.write_file("rec.yaml", "type: record\nname: rec\nversion: v1\n")
        self.assertRun(self.ostcli("pipeline", "create", "-path", pipeline, "-type", "record"))

    def store(self, rows):
        """Imports rows (dicts) in order, one worker, so the key listing
        follows the list."""
        path = self.write_file("rows.jsonl", "".join(json.dumps(r) + "\n" for r in rows))
        r = self.ostcli("record", "import", "-name", "rec", "-file", path, "-format", "jsonl", "-workers", "1")
        self.assertRun(r, stdout="", code=0)

    def export(self, *args):
        out = self.tmp_path("out.csv")
        r = self.ostcli("csv", "export", "-path", out, *args)
        with open(out, "rb") as f:
            return r, f.read().decode()

    def test_header_quoting_and_plain_text_of_values(self):
        self.store([
            {"sku": "a", "title": "plain", "price": "1.5", "tags": ["x", "y"]},
            {"sku": "b", "title": "has, comma"},
            {"sku": "c", "title": 'say "hi"'},
            {"sku": "d", "title": " leading space"},
            {"sku": "e", "title": "two\nlines"},
            {"sku": "f", "title": "\\."},
        ])
        r, data = self.export("-field", "sku", "-fields", "title,price,tags,,title", "-workers", "1")
        self.assertRun(r, stdout="", stderr="")
        self.assertEqual(data, (
            "sku,title,price,tags,,title\n"
            "a,plain,1.5,[x y],,plain\n"
            'b,"has, comma",,,,"has, comma"\n'
            'c,"say ""hi""",,,,"say ""hi"""\n'
            'd," leading space",,,," leading space"\n'
            'e,"two\nlines",,,,"two\nlines"\n'
            'f,"\\.",,,,"\\."\n'))

    def test_limits(self):
        self.store([{"sku": "k%03d" % i} for i in range(120)])
        everything = "".join("k%03d\n" % i for i in range(120))
        cases = [
            ([], "sku\n" + everything[:100 * 5]),  # 100 by default
            (["-limit", "-1"], "sku\n" + everything),
            (["-limit", "0"], "sku\n"),
            (["-limit", "-2"], "sku\n"),
            (["-limit", "3"], "sku\nk000\nk001\nk002\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r, data = self.export("-field", "sku", "-workers", "1", *args)
                self.assertRun(r, stdout="", stderr="")
                self.assertEqual(data, want)
        # Many workers: every row once, in any order.
        r, data = self.export("-field", "sku", "-limit", "-1", "-workers", "7")
        self.assertRun(r, stdout="")
        lines = data.splitlines()
        self.assertEqual(lines[0], "sku")
        self.assertEqual(sorted(lines[1:]), everything.split())

    def test_key_files(self):
        self.store([{"sku": "a", "title": "A"}, {"sku": "b", "title": "B"}, {"sku": "c", "title": "C"}])
        with_column = self.write_file("keys.csv", "name,sku\nx,b\ny,a\nz,b\nw,missing\n")
        without_column = self.write_file("first.csv", "code,name\nc,x\na,y\n")
        bad = self.write_file("bad.csv", "sku\nc\na\nb,extra\nb\n")
        cases = [
            # key file, -field, stdout, file, exit
            (with_column, "sku",
             "exporting CSV using record keys from: %s\nfound header column offset: 1\n"
             'failed to get record (Key{Field: "sku", Value: "missing"}): rpc error: code = NotFound desc = '
             % with_column,
             "sku,title\nb,B\na,A\n", 0),
            (without_column, "sku",
             "exporting CSV using record keys from: %s\n" % without_column,
             "sku,title\nc,C\na,A\n", 0),
            (bad, "sku",
             "exporting CSV using record keys from: %s\nfound header column offset: 0\n"
             "error reading row: record on line 4: wrong number of fields\n" % bad,
             "sku,title\nc,C\na,A\n", 1),
            (self.tmp_path("nope.csv"), "sku",
             "exporting CSV using record keys from: %s\nopen %s: no such file or directory\n"
             % (self.tmp_path("nope.csv"), self.tmp_path("nope.csv")),
             "sku,title\n", 1),
        ]
        for path, field, stdout, want, code in cases:
            with self.subTest(path=path):
                r, data = self.export("-field", field, "-fields", "title", "-inputpath", path, "-workers", "1")
                self.assertEqual(r.code, code, repr(r))
                self.assertTrue(r.stdout.startswith(stdout), repr(r))
                self.assertEqual(r.stderr, "")
                self.assertEqual(data, want)

    def test_key_listing_over_the_service_id(self):
        self.store([{"sku": "a"}])
        r, data = self.export("-field", "_id", "-fields", "sku")
        self.assertRun(r, stdout="")
        header, row = data.splitlines()
        self.assertEqual(header, "_id,sku")
        self.assertTrue(row.endswith(",a"), row)

    def test_unwritable_output_is_an_error(self):
        r = self.ostcli("csv", "export", "-field", "sku", "-path", self.tmp_path("no/such/dir/out.csv"))
        self.assertRun(r, stdout="open %s: no such file or directory\n" % self.tmp_path("no/such/dir/out.csv"),
                       code=1)
        self.store([{"sku": "a"}])
        r = self.ostcli("csv", "export", "-field", "sku", "-path", "/dev/full")
        self.assertRun(r, stdout="write /dev/full: no space left on device\n", code=1)


if __name__ == "__main__":
    harness.main()
