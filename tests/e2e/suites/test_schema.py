"""The schema group end to end: detect and stats on local files (no service
call), then add and get against ostrel-local."""

import json
import os

import harness

SCHEMA_DATA = os.path.join(harness.TESTDATA_DIR, "schema")
USAGE = "usage: ostcli schema <stats|add|get|detect|generate-pipelines> [options...]\n"

ITEMS_TABLE = (
    "FIELD       TYPE         UNIQUE    SAMPLES    EMPTY    NULL    CARDINALITY    TYPE ANALYSIS\n"
    "id          integer      true      4          0        0       4              integer: 4\n"
    "sku         string       true      4          0        0       4              string: 4\n"
    "title       string       true      4          0        0       4              string: 4\n"
    "price       float        false     4          0        0       2              float: 3, integer: 1\n"
    "qty         integer      false     4          0        0       2              integer: 4\n"
    "in_stock                 false     4          0        0       2              boolean: 3, integer: 1\n"
    "created     timestamp    true      4          0        0       4              timestamp: 4\n"
    "tags        string       false     4          0        0       2              string: 4\n"
    "rating      float        false     3          0        0       1              float: 3\n")


def field(name, type_, repeated=False, mode="NULLABLE", description=""):
    return {"name": name, "description": description, "type": type_,
            "repeated": repeated, "mode": mode}


def document(fields):
    """The schema document as the commands write it."""
    return json.dumps({"fields": fields}, indent=2) + "\n"


ITEMS_FIELDS = [
    field("id", "INTEGER", mode="UNIQUE"),
    field("sku", "STRING", mode="UNIQUE"),
    field("title", "STRING", mode="UNIQUE"),
    field("price", "FLOAT"),
    field("qty", "INTEGER"),
    field("created", "TIMESTAMP", mode="UNIQUE"),
    field("tags", "STRING"),
    field("rating", "FLOAT"),
]


class OfflineTest(harness.OstcliTestCase):
    """Commands that never call the service; a profile must still be active."""

    def setUp(self):
        super().setUp()
        # An endpoint nothing listens on: nothing here may try it.
        self.init_profile(endpoint="127.0.0.1:9")

    def test_usage(self):
        self.assertRun(self.ostcli("schema"), stdout="\n" + USAGE + "\n\n", stderr="", code=1)
        self.assertRun(self.ostcli("schema", "frobnicate"), stdout=USAGE + "\n", stderr="", code=1)

    def test_detect_table_on_stderr_document_on_stdout(self):
        r = self.ostcli("schema", "detect", os.path.join(SCHEMA_DATA, "items.csv"))
        self.assertRun(r, stdout=document(ITEMS_FIELDS), stderr=ITEMS_TABLE, code=0)

    def test_detect_to_file_then_stats(self):
        out = self.tmp_path("schema.json")
        r = self.ostcli("schema", "detect", os.path.join(SCHEMA_DATA, "items.csv"), "-out", out)
        self.assertRun(r, stdout="", stderr=ITEMS_TABLE)
        with open(out) as f:
            self.assertEqual(f.read(), document(ITEMS_FIELDS))
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o666 & ~0o022)
        r = self.ostcli("schema", "stats", out)
        self.assertRun(r, stdout=(
            "Stats for schema: %s\n"
            "Total fields: 8\n"
            "Fields by type: map[FLOAT:repeated=false:2 INTEGER:repeated=false:2 "
            "STRING:repeated=false:3 TIMESTAMP:repeated=false:1]\n"
            "Total fixed width fields: 5\n" % out), stderr="")

    def test_detect_json_lines_with_format(self):
        r = self.ostcli("schema", "detect", os.path.join(SCHEMA_DATA, "items.jsonl"),
                        "-format", "jsonl", "-limit-rows", "2", "-drop-fields", "when")
        self.assertEqual(r.code, 0, repr(r))
        fields = json.loads(r.stdout)["fields"]
        self.assertEqual([f["name"] for f in fields], ["id", "price", "flags", "codes"])
        self.assertEqual(fields[3], field("codes", "INTEGER", repeated=True, mode="UNIQUE"))

    def test_detect_errors(self):
        cases = [
            (["schema", "detect"],
             "usage: ostcli schema detect <path> [options...]\n\npath: to file to read data from\n"),
            (["schema", "detect", "x.csv", "-format", "xml"],
             "unknown format: xml, format of file can be [csv|json|jsonl|pipe|gpf]\n"),
            (["schema", "detect", "items.txt"], "could not detect format\n"),
            (["schema", "detect", os.path.join(SCHEMA_DATA, "items.csv"), "-rename-fields", "a:b,c"],
             '-rename-fields: invalid from:to pairing "c"\n'),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertRun(self.ostcli(*args), stdout=want, stderr="", code=1)

    def test_bad_flag_exits_2_and_help_0(self):
        r = self.ostcli("schema", "detect", "x.csv", "-bogus")
        self.assertEqual(r.code, 2, repr(r))
        self.assertTrue(r.stderr.startswith("flag provided but not defined: -bogus\nUsage of detect:\n"),
                        repr(r))
        r = self.ostcli("schema", "stats", "x.json", "-h")
        self.assertRun(r, stdout="", code=0)
        self.assertEqual(r.stderr, (
            "Usage of stats:\n"
            "  -ignore-fields field1,field2,...\n"
            "    \tlist of comma separated fields field1,field2,... to ignore\n"))

    def test_help_in_place_of_the_path(self):
        ignore = ("  -ignore-fields field1,field2,...\n"
                  "    \tlist of comma separated fields field1,field2,... to ignore\n")
        cases = [
            (("schema", "stats", "-h"), "usage: ostcli schema stats <path> [options...]\n\n"
             "path: to file to read JSON schema from\nUsage of stats:\n" + ignore),
            (("schema", "add", "--help"), "usage: ostcli schema add <path> [options...]\n\n"
             "path: `path` to file to read JSON schema from\nUsage of add:\n" + ignore),
            (("schema", "detect", "-help"), "usage: ostcli schema detect <path> [options...]\n\n"
             "path: to file to read data from\nUsage of detect:\n"
             "  -drop-fields string\n    \tcomma-seperated list of fields to drop\n"
             "  -format string\n    \tformat of file can be [csv|json|jsonl|pipe|gpf]\n"
             "  -limit-rows N\n    \tonly read N rows from the input, set to 0 for no limit\n"
             "  -out string\n    \tpath to output schema\n"
             "  -rename-fields string\n    \tcomma-separated list of from:to field renaming pairs\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertRun(self.ostcli(*args), stdout="", stderr=want, code=0)

    def test_stats_errors(self):
        r = self.ostcli("schema", "stats")
        self.assertRun(r, stdout="usage: ostcli schema stats <path> [options...]\n\n"
                       "path: to file to read JSON schema from\n", code=1)
        bad = self.write_file("bad.json", '{"fields": [{"name": "a", "mode": "OPTIONAL"}]}')
        r = self.ostcli("schema", "stats", bad)
        self.assertRun(r, stdout='could not decode JSON schema file: could not unmarshal mode '
                       '"OPTIONAL"\n', code=1)


class ServiceTest(harness.ServiceTestCase):
    """schema add and get against ostrel-local."""

    def write_schema(self, fields, name="schema.json"):
        return self.write_file(name, json.dumps({"fields": fields}))

    def test_add_then_get(self):
        path = self.write_schema([
            field("title", "STRING", description="the name <shown>"),
            field("price", "DOUBLE"),
            field("sku", "STRING", mode="UNIQUE"),
            field("tags", "STRING", repeated=True),
            field("created", "TIMESTAMP"),
        ])
        self.assertRun(self.ostcli("schema", "add", path), stdout="Fields added: 5\n", stderr="")
        r = self.ostcli("schema", "get")
        # The service's own _id field is left out of the document.
        self.assertRun(r, stdout=document([
            field("title", "STRING", description="the name <shown>"),
            field("price", "DOUBLE"),
            field("sku", "STRING", mode="UNIQUE"),
            field("tags", "STRING", repeated=True),
            field("created", "TIMESTAMP"),
        ]).replace("<", "\\u003c").replace(">", "\\u003e"), stderr="")

        # Adding again skips every field.
        r = self.ostcli("schema", "add", path, "-ignore-fields", "tags,created")
        self.assertRun(r, stdout="skipping field title, already exists\n"
                       "skipping field price, already exists\n"
                       "skipping field sku, already exists\n"
                       "Fields added: 0\n")

        out = self.tmp_path("got.json")
        r = self.ostcli("schema", "get", "-ignore-fields", "title,price", "-out", out)
        self.assertRun(r, stdout="", stderr="")
        with open(out) as f:
            self.assertEqual(json.load(f)["fields"], [
                field("sku", "STRING", mode="UNIQUE"),
                field("tags", "STRING", repeated=True),
                field("created", "TIMESTAMP"),
            ])

    def test_add_stops_at_the_failing_field(self):
        path = self.write_schema([
            field("a", "STRING"),
            field("b", "TEXT"),
            field("c", "STRING"),
        ])
        r = self.ostcli("schema", "add", path)
        self.assertRun(r, stdout="could not add field \"b\": unknown type: 'TEXT'\n", code=1)
        got = json.loads(self.ostcli("schema", "get").stdout)["fields"]
        self.assertEqual([f["name"] for f in got], ["a"])  # c was not attempted

    def test_get_of_a_new_collection(self):
        # Only the service's _id field: written as a null list.
        self.assertRun(self.ostcli("schema", "get"), stdout='{\n  "fields": null\n}\n', stderr="")

    def test_detect_add_get_round_trip(self):
        detected = self.tmp_path("detected.json")
        r = self.ostcli("schema", "detect", os.path.join(SCHEMA_DATA, "items.csv"), "-out", detected)
        self.assertEqual(r.code, 0, repr(r))
        self.assertRun(self.ostcli("schema", "add", detected), stdout="Fields added: 8\n")
        with open(detected) as f:
            self.assertEqual(self.ostcli("schema", "get").stdout, f.read())

    def test_service_refuses_a_bad_key(self):
        self.init_profile(endpoint=self.service.address, secret="wrong")
        r = self.ostcli("schema", "get")
        self.assertEqual(r.code, 1, repr(r))
        self.assertTrue(r.stdout.startswith("could not get fields: rpc error: code = Unauthenticated"),
                        repr(r))


if __name__ == "__main__":
    harness.main()
