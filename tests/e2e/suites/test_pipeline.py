"""The pipeline group end to end against ostrel-local: the three generated
pipelines named, versioned and created; listing, both YAML forms, default
versions, documentation tables, deletion, replace, and the texts of service
errors. Searches (query, experiment) need the local service's search; where
it answers Unimplemented those tests are skipped with that reason."""

import datetime
import json
import os
import re

import harness

USAGE = ("usage: ostcli pipeline <get|create|delete|list|usage|step|steps|get-default|set-default|"
         "query|experiment|replace> [options...]\n")

# A schema small enough to read: the generator gives a record pipeline
# (convert-field, create-indexes, train-spelling), a query pipeline and the
# autocomplete pipeline.
SCHEMA = {"fields": [
    {"name": "sku", "description": "", "type": "STRING", "repeated": False, "mode": "UNIQUE"},
    {"name": "title", "description": "", "type": "STRING", "repeated": False, "mode": "NULLABLE"},
    {"name": "brand", "description": "", "type": "STRING", "repeated": False, "mode": "NULLABLE"},
    {"name": "price", "description": "", "type": "FLOAT", "repeated": False, "mode": "NULLABLE"},
    {"name": "created", "description": "", "type": "TIMESTAMP", "repeated": False, "mode": "NULLABLE"},
]}

SMALL = """type: query
name: small
version: v2
description: A small pipeline
preSteps:
- id: set-filter
  title: Filter
  description: Filter by f
  params:
    filter:
      bind: f
      description: the filter
      defaultValue: x
  condition: f != ''
postSteps:
- id: set-param-value
  params:
    param:
      constant: lang
    value:
      constant: en
"""

SMALL_LEGACY = """type: query
name: small
version: v2
description: A small pipeline
pre-steps:
- id: set-filter
  title: Filter
  description: Filter by f
  params:
    filter:
    - name: f
      description: the filter
      defaultValue: x
  condition: f != ''
post-steps:
- id: set-param-value
  consts:
    param:
    - value: lang
    value:
    - value: en
"""

# A zone without daylight saving, so the expected offset never moves.
TZ = "XYZ-3"
STAMP = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \+0300 XYZ \((\d+) secs ago\)"

PRODUCTS = [
    {"sku": "S1", "title": "Oak chair", "brand": "Northwind", "price": 42.5},
    {"sku": "S2", "title": "Walnut desk", "brand": "Northwind", "price": 199},
    {"sku": "S3", "title": "Office chair", "brand": "Contoso", "price": 89.99},
]


def insert_after(text, line_no, lines):
    """text with lines inserted after its line_no-th line."""
    parts = text.split("\n")
    return "\n".join(parts[:line_no] + lines + parts[line_no:])


class PipelineTest(harness.ServiceTestCase):

    def run_ok(self, *args, **kw):
        r = self.ostcli(*args, **kw)
        self.assertEqual(r.code, 0, repr(r))
        return r

    def generated(self):
        """The three generated documents, named and versioned as a user
        would: name and version right after the type (the autocomplete
        pipeline has its name already)."""
        schema = self.write_file("schema.json", json.dumps(SCHEMA))
        out = self.tmp_path("pipelines.yaml")
        self.run_ok("schema", "generate-pipelines", "-path", schema, "-searchable-fields", "title,brand",
                    "-query-training-fields", "title", "-synonym-model-name", "products", "-output", out)
        with open(out) as f:
            record, query, autocomplete = f.read().split("---\n")
        self.assertTrue(record.startswith("type: record\n") and query.startswith("type: query\n"))
        self.assertTrue(autocomplete.startswith("type: query\nname: autocomplete\n"))
        return {
            "record": insert_after(record, 1, ["name: products", 'version: "1"']),
            "query": insert_after(query, 1, ["name: products", 'version: "1"']),
            "autocomplete": insert_after(autocomplete, 2, ['version: "1"']),
        }

    def create_generated(self):
        """Uploads the schema and creates the three generated pipelines."""
        docs = self.generated()
        self.run_ok("schema", "add", self.tmp_path("schema.json"))
        for kind, text in docs.items():
            path = self.write_file(kind + ".yaml", text)
            args = ["pipeline", "create", "-path", path]
            if kind == "record":
                args += ["-type", "record"]
            self.assertRun(self.ostcli(*args), stdout="", stderr="")
        return docs

    # --- administration ---

    def test_usage_and_option_checks(self):
        cases = [
            (["pipeline"], "\n" + USAGE + "\n\n"),
            (["pipeline", "foo"], USAGE + "\n"),
            (["pipeline", "foo", "-type", "bar"], 'invalid -type value: "bar"\n'),
            (["pipeline", "list", "-type", "QUERY"], 'invalid -type value: "QUERY"\n'),
            (["pipeline", "steps", "-stepType", "middle"], 'invalid -stepType value: "middle"\n'),
            (["pipeline", "query", "-name", "p", "-inputs", '{"q": "a"}', "-format", "xml"],
             'invalid -format value: "xml" (expecting json or table)\n'),
            (["pipeline", "query", "-name", "p"],
             "error unmarshalling JSON inputs: unexpected end of JSON input\n"),
            (["pipeline", "query", "-name", "p", "-inputs", '{"q": 1}'],
             "error unmarshalling JSON inputs: json: cannot unmarshal number into Go value of type string\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertRun(self.ostcli(*args), stdout=want, stderr="", code=1)
        r = self.ostcli("pipeline", "list", "-bogus")
        self.assertEqual(r.code, 2, repr(r))
        self.assertTrue(r.stderr.startswith("flag provided but not defined: -bogus\nUsage of pipeline:\n"), repr(r))

    def test_create_generated_then_list_all_and_by_type(self):
        self.create_generated()
        env = {"TZ": TZ}
        cases = [
            ([], [("QUERY_PIPELINE", "autocomplete", "1"), ("QUERY_PIPELINE", "products", "1")]),
            (["-type", "record"], [("RECORD_PIPELINE", "products", "1")]),
            (["-name", "autocomplete"], [("QUERY_PIPELINE", "autocomplete", "1")]),
            (["-name", "missing"], []),
        ]
        for args, rows in cases:
            with self.subTest(args=args):
                r = self.run_ok("pipeline", "list", *args, env=env)
                lines = r.stdout.split("\n")
                self.assertEqual(lines[-1], "")
                self.assertEqual(lines[0].split(), ["TYPE", "NAME", "VERSION", "CREATED"], repr(r))
                got = []
                for line in lines[1:-1]:
                    # Every cell ends in a tab, so the times are padded too.
                    m = re.fullmatch(r"(\S+) +(\S+) +(\S+) +(%s) *" % STAMP, line)
                    self.assertIsNotNone(m, repr(r))
                    self.assertLessEqual(int(m.group(5)), 120)
                    got.append(m.groups()[:3])
                self.assertEqual(got, rows)

    def test_get_both_forms(self):
        docs = self.create_generated()
        before = datetime.datetime.now(datetime.timezone.utc)
        # Byte for byte the created file, with the time the service set.
        for kind, args in [("record", ["-type", "record", "-name", "products"]),
                           ("query", ["-name", "products", "-version", "1"]),
                           ("autocomplete", ["-name", "autocomplete", "-output-format", "LEGACY"])]:
            with self.subTest(kind=kind):
                r = self.run_ok("pipeline", "get", *args)
                lines = r.stdout.split("\n")
                at = 3  # after type, name, version
                m = re.fullmatch(r"createTime: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)", lines[at])
                self.assertIsNotNone(m, repr(r))
                created = datetime.datetime.strptime(m.group(1)[:19], "%Y-%m-%dT%H:%M:%S").replace(
                    tzinfo=datetime.timezone.utc)
                self.assertLess(abs((created - before).total_seconds()), 120)
                self.assertEqual("\n".join(lines[:at] + lines[at + 1:]), docs[kind])
        # A small pipeline in both forms: bindings, constants, conditions.
        self.run_ok("pipeline", "create", "-path", self.write_file("small.yaml", SMALL))
        r = self.run_ok("pipeline", "get", "-name", "small")
        lines = r.stdout.split("\n")
        self.assertTrue(lines[4].startswith("createTime: "), repr(r))
        self.assertEqual("\n".join(lines[:4] + lines[5:]), SMALL)
        self.assertRun(self.ostcli("pipeline", "get", "-name", "small", "-output-format", "legacy"),
                       stdout=SMALL_LEGACY, stderr="")

    def test_create_uses_type_option_not_document(self):
        record_doc = SMALL.replace("type: query", "type: record")
        path = self.write_file("small.yaml", record_doc)
        self.run_ok("pipeline", "create", "-path", path)
        r = self.run_ok("pipeline", "get", "-name", "small")
        self.assertTrue(r.stdout.startswith("type: query\n"), repr(r))
        self.assertRun(self.ostcli("pipeline", "get", "-type", "record", "-name", "small"),
                       stdout='could not get pipeline: NotFound: pipeline "small" not found\n', code=1)

    def test_defaults_and_delete(self):
        self.create_generated()
        v2 = self.generated()["query"].replace('version: "1"', "version: two")
        self.run_ok("pipeline", "create", "-path", self.write_file("v2.yaml", v2))
        env = {"TZ": TZ}

        def default_is(version):
            r = self.run_ok("pipeline", "get-default", "-name", "products", env=env)
            self.assertRegex(r.stdout, r"\AType:      QUERY_PIPELINE\nName:      \"products\"\n"
                             r"Version:   \"%s\"\nCreated:   %s\n\n\Z" % (version, STAMP))

        default_is("1")  # the first version stays the default
        self.assertRun(self.ostcli("pipeline", "set-default", "-name", "products", "-version", "two"),
                       stdout="", stderr="")
        default_is("two")
        self.assertRun(self.ostcli("pipeline", "delete", "-name", "products", "-version", "two"),
                       stdout="", stderr="")
        default_is("1")
        r = self.run_ok("pipeline", "list", "-name", "products")
        self.assertEqual(len(r.stdout.splitlines()), 2, repr(r))
        # A name with a double quote: escaped in get-default, as it is in list.
        odd = SMALL.replace("name: small", "name: 'say \"hi\"'")
        self.run_ok("pipeline", "create", "-path", self.write_file("odd.yaml", odd))
        r = self.run_ok("pipeline", "get-default", "-name", 'say "hi"')
        self.assertIn('Name:      "say \\"hi\\""\n', r.stdout)
        r = self.run_ok("pipeline", "list", "-name", 'say "hi"')
        self.assertIn('QUERY_PIPELINE   say "hi"   v2', r.stdout)

    def test_service_errors_show_code_and_message(self):
        self.create_generated()
        empty = self.write_file("empty.yaml", "")
        cases = [
            (["pipeline", "get", "-name", "nope"],
             'could not get pipeline: NotFound: pipeline "nope" not found\n'),
            (["pipeline", "delete", "-name", "products", "-version", "9"],
             'could not delete pipeline: NotFound: pipeline "products" version "9" not found\n'),
            (["pipeline", "get-default", "-type", "record", "-name", "nope"],
             'could not get default version: NotFound: pipeline "nope" not found\n'),
            (["pipeline", "set-default", "-name", "products"],
             "could not set default version: InvalidArgument: pipeline version is required\n"),
            (["pipeline", "create", "-path", empty],
             "could not create pipeline: InvalidArgument: pipeline name is required\n"),
            (["pipeline", "create", "-path", self.tmp_path("absent.yaml")],
             "could not create pipeline: open %s: no such file or directory\n" % self.tmp_path("absent.yaml")),
            (["pipeline", "usage", "-name", "nope"],
             'could not fetch documentation for pipeline: NotFound: pipeline "nope" not found\n'),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertRun(self.ostcli(*args), stdout=want, stderr="", code=1)
        # An unknown step template ends the process through the standard log.
        r = self.ostcli("pipeline", "step", "-step", "nope")
        self.assertRun(r, stdout="", code=1, stderr=harness.LOG_STAMP_MASK.decode() +
                       'Could not get QUERY_PIPELINE pipeine step "nope": NotFound: step template "nope" '
                       "not found for QUERY_PIPELINE\n")

    def test_list_error_keeps_status_text(self):
        self.init_profile(endpoint=self.service.address, secret="wrong", collection=self.collection)
        self.assertRun(self.ostcli("pipeline", "list"), code=1, stderr="", stdout=(
            "could not list pipelines: rpc error: code = Unauthenticated desc = invalid credentials\n"))
        r = self.ostcli("pipeline", "steps")
        self.assertRun(r, stdout="", code=1, stderr=harness.LOG_STAMP_MASK.decode() +
                       "Could not list QUERY_PIPELINE pipeline steps: Unauthenticated: invalid credentials\n")

    # --- documentation ---

    def test_usage_of_a_pipeline(self):
        self.run_ok("pipeline", "create", "-path", self.write_file("small.yaml", SMALL))
        r = self.run_ok("pipeline", "usage", "-name", "small", env={"TZ": TZ})
        head, sep, rest = r.stdout.partition("\n\nTitle:")
        self.assertRegex(head, r"\AType:      QUERY_PIPELINE\nName:      \"small\"\nVersion:   \"v2\"\n"
                         r"Created:   %s\Z" % STAMP)
        self.assertEqual(sep + rest, (
            "\n\nTitle:         \n"
            "Description:   A small pipeline\n"
            "\n"
            "INPUTS\n"
            "------\n"
            "NAME      TYPE      DEFAULT VALUE   DESCRIPTION\n"
            'f         string    "x"             the filter\n'
            "\n"
            "PRE-STEPS\n"
            "---------\n"
            "IDENTIFIER   NAME      DESCRIPTION   CONDITION\n"
            'set-filter   Filter    Filter by f   "f != \'\'"\n'
            "\n"
            "POST-STEPS\n"
            "----------\n") + r.stdout.split("----------\n", 1)[1])
        post = r.stdout.split("POST-STEPS\n----------\n", 1)[1].splitlines()
        self.assertEqual(post[0].split(), ["IDENTIFIER", "NAME", "DESCRIPTION", "CONDITION"])
        self.assertTrue(post[1].startswith("set-param-value   ") and post[1].endswith('   ""'), post)

    def test_usage_with_outputs_only_and_no_steps(self):
        constants = """type: query
name: o
version: "1"
preSteps:
- id: index-spelling
  params:
    text:
      constant: chair
    model:
      constant: m
    phraseLabelWeights:
      constant: query:1.0
"""
        self.run_ok("pipeline", "create", "-path", self.write_file("o.yaml", constants))
        r = self.run_ok("pipeline", "usage", "-name", "o")
        body = r.stdout.split("Description:   \n\n", 1)[1]
        self.assertTrue(body.startswith("OUTPUTS\n-------\nNAME      TYPE      DEFAULT VALUE   DESCRIPTION\n"
                                        'q.used    string    ""              '), repr(r))
        self.assertRegex(body, r"\"\"  +\S[^\n]*\n\nPRE-STEPS\n---------\nIDENTIFIER ")
        # Without post-steps the block ends with the empty line alone.
        self.assertTrue(r.stdout.endswith('""\n\n'), repr(r))

    def test_steps_and_step(self):
        cases = [
            (["-type", "record", "-stepType", "post"],
             {"set-param-value", "train-spelling", "train-autocomplete-v2"}),
            (["-type", "query", "-stepType", "post"], {"set-param-value", "promotions", "train-autocomplete"}),
        ]
        for args, ids in cases:
            with self.subTest(args=args):
                r = self.run_ok("pipeline", "steps", *args)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[0].split(), ["ID", "TITLE", "DESCRIPTION"])
                self.assertEqual({l.split()[0] for l in lines[1:]}, ids)
        r = self.run_ok("pipeline", "step", "-step", "pagination")
        self.assertRegex(r.stdout, r"\AType:          QUERY_PIPELINE\nStep Types:    \[PRE_STEP\]\n"
                         r"Identifier:    pagination\nTitle:         .+\nDescription:   .+\n"
                         r"\nINPUTS\nID +NAME +TYPE +DEFAULT VALUE +DESCRIPTION\n"
                         r"page +page +integer +\"1\" +.+\n"
                         r"resultsPerPage +resultsPerPage +integer +\"10\" +.+\n\Z")
        # A template without inputs, outputs or constants: the five lines alone.
        r = self.run_ok("pipeline", "step", "-step", "skip-search")
        self.assertRegex(r.stdout, r"\AType:          QUERY_PIPELINE\nStep Types:    \[PRE_STEP\]\n"
                         r"Identifier:    skip-search\nTitle:         .+\nDescription:   .+\n\Z")
        r = self.run_ok("pipeline", "step", "-type", "record", "-step", "set-param-value")
        self.assertIn("Step Types:    [PRE_STEP POST_STEP]\n", r.stdout)

    # --- replace ---

    def test_replace(self):
        self.create_generated()
        r = self.ostcli("pipeline", "replace", "-name", "products", "-inputs", '{"lang": "en"}',
                        "-record", '{"sku": "S1", "title": "Oak chair", "price": 1.50, '
                                   '"id": 12345678901234567890}', "-field", "sku", "-value", "S1")
        self.assertRun(r, stdout='Key{Field: "sku", Value: "S1"} successfully replaced', stderr="")
        r = self.run_ok("record", "get", "-field", "sku", "-value", "S1")
        record = json.loads(r.stdout)
        # Numbers reach the service as they were written.
        self.assertEqual((record["price"], record["id"], record["title"]),
                         ("1.50", "12345678901234567890", "Oak chair"))
        cases = [
            (["-name", "nope", "-record", '{"sku": "S2"}'],
             'Code: NotFound Message: pipeline "nope" not found\n'),
            (["-name", "products", "-record", '{"sku": "S2", "price": "cheap"}'],
             "Code: InvalidArgument Message: "),
            (["-name", "products", "-record", '{"sku": "S2", "gone": null}'],
             "Code: Unknown Message: unsupported value: <nil>\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r = self.ostcli("pipeline", "replace", "-inputs", '{"a": "b"}', "-field", "sku", "-value", "S2",
                                *args)
                self.assertEqual(r.code, 1, repr(r))
                self.assertTrue(r.stdout.startswith(want) and r.stdout.endswith("\n"), repr(r))

    # --- searches ---

    def search_or_skip(self, *args):
        r = self.ostcli("pipeline", *args)
        if r.stdout.startswith("code: Unimplemented"):
            self.skipTest("ostrel-local answers %s with Unimplemented: no search yet" % args[0])
        self.assertEqual(r.code, 0, repr(r))
        return r

    def add_products(self):
        """The generated pipelines, and PRODUCTS imported through the record one."""
        self.create_generated()
        lines = ["sku,title,brand,price"] + ["%(sku)s,%(title)s,%(brand)s,%(price)s" % p for p in PRODUCTS]
        path = self.write_file("products.csv", "\n".join(lines) + "\n")
        r = self.ostcli("record", "import", "-name", "products", "-file", path)
        self.assertEqual(r.code, 0, repr(r))
        self.assertRun(self.ostcli("record", "count"), stdout="Total: 3\n")

    def test_query_table_and_json(self):
        self.add_products()
        r = self.search_or_skip("query", "-name", "products", "-inputs", '{"q": "chair", "count": "brand"}',
                                "-format", "json")
        out = json.loads(r.stdout)
        self.assertEqual(list(out), ["Outputs", "Results"])
        res = out["Results"]
        self.assertEqual(list(res), ["Reads", "TotalResults", "Time", "Aggregates", "AggregateFilters", "Results"])
        self.assertEqual(res["TotalResults"], 2)
        self.assertEqual(res["Aggregates"], {"count.brand": {"Contoso": 1, "Northwind": 1}})
        self.assertIsNone(res["AggregateFilters"])
        self.assertEqual(out["Outputs"]["count"], "brand")
        self.assertEqual(sorted(h["Values"]["sku"] for h in res["Results"]), ["S1", "S3"])
        for hit in res["Results"]:
            self.assertEqual(list(hit), ["Values", "Tokens", "Score", "IndexScore", "NeuralScore"])
        # A filter narrows the same search.
        r = self.search_or_skip("query", "-name", "products", "-inputs",
                                json.dumps({"q": "chair", "filter": "brand = 'Contoso'"}))
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], "")
        self.assertTrue(lines[1].startswith("index score  |score    |"), repr(r))
        self.assertIn(" S3", lines[2])
        self.assertEqual(lines[3], "")
        self.assertRegex(r.stdout, r"\nShowing 1 of 1 total results\nReads: \d+\nTime: \S+\n\Z")

    def test_query_without_results(self):
        self.add_products()
        r = self.search_or_skip("query", "-name", "products", "-inputs", '{"q": "zzzzqqq"}')
        self.assertRegex(r.stdout, r"\A\n\n(Outputs:\n(.*\n)+)?\nShowing 0 of 0 total results\nReads: \d+\n"
                         r"Time: \S+\n\Z")

    def test_query_with_another_profile(self):
        # The pipelines and records live in the collection of profile "shop";
        # the active profile's own collection is empty.
        shop = self.init_profile(name="shop", endpoint=self.service.address)
        self.add_products()
        self.init_profile(name="e2e", endpoint=self.service.address)
        inputs = '{"q": "chair"}'
        r = self.ostcli("pipeline", "query", "-name", "products", "-inputs", inputs)
        self.assertEqual(r.code, 1, repr(r))
        self.assertRegex(r.stdout, r"\Acode: (NotFound|Unimplemented) message: .*\n\Z")
        r = self.search_or_skip("query", "-name", "products", "-inputs", inputs, "-profile", "shop",
                                "-format", "json")
        self.assertEqual(json.loads(r.stdout)["Results"]["TotalResults"], 2, shop)
        self.assertRun(self.ostcli("pipeline", "query", "-name", "products", "-inputs", inputs,
                                   "-profile", "nope"),
                       stdout='config profile "nope" not found\n', stderr="", code=1)

    def test_experiment_with_file_and_inputs_path(self):
        self.add_products()
        # A record type in the file still runs as a query pipeline.
        query_doc = self.generated()["query"].replace("type: query", "type: record")
        path = self.write_file("experiment.yaml", query_doc)
        inputs = self.write_file("inputs.json", '{"q": "desk", "n": "1"}')
        r = self.search_or_skip("experiment", "-path", path, "-inputs-path", inputs,
                                "-inputs", '{"q": "chair"}', "-format", "json")
        out = json.loads(r.stdout)
        # -inputs wins over the file; the variables come back as outputs.
        self.assertEqual((out["Outputs"].get("q"), out["Outputs"].get("n")), ("chair", "1"))
        self.assertEqual(sorted(h["Values"]["sku"] for h in out["Results"]["Results"]), ["S1", "S3"])
        r = self.search_or_skip("experiment", "-path", path, "-inputs", '{"q": "desk"} x')
        self.assertIn(" S2", r.stdout)
        self.assertRegex(r.stdout, r"\nShowing 1 of 1 total results\n")


if __name__ == "__main__":
    harness.main()
