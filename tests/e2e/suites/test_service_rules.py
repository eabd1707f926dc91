"""Rules of ostrel-local seen through ostcli as a user meets them: an import
never deletes records whose UNIQUE values a new row happens to share, and
exports over a field that is not a key fail with the service's text."""

import json

import harness

# What schema detection gives a small catalogue: every value of price and
# created was distinct in the sample, so both are UNIQUE besides the key.
SCHEMA = {"fields": [
    {"name": "sku", "type": "STRING", "mode": "UNIQUE"},
    {"name": "title", "type": "STRING"},
    {"name": "price", "type": "FLOAT", "mode": "UNIQUE"},
    {"name": "created", "type": "TIMESTAMP", "mode": "UNIQUE"},
]}

CATALOGUE = """sku,title,price,created
A1,Oak chair,19.99,2024-01-01T00:00:00Z
A2,Oak table,249.00,2024-01-02T00:00:00Z
A3,Brass lamp,35.50,2024-01-03T00:00:00Z
"""


class ServiceRulesTest(harness.ServiceTestCase):

    def setUp(self):
        super().setUp()
        self.assertRun(self.ostcli("schema", "add", self.write_file("schema.json", json.dumps(SCHEMA))),
                       stdout="Fields added: 4\n")
        self.assertRun(self.ostcli("pipeline", "create", "-type", "record", "-path",
                                   self.write_file("rec.yaml", "type: record\nname: rec\nversion: v1\n")))
        r = self.ostcli("record", "import", "-name", "rec", "-file", self.write_file("cat.csv", CATALOGUE))
        self.assertEqual(r.code, 0, r.stderr)

    def count(self):
        r = self.ostcli("record", "count")
        self.assertEqual(r.code, 0, r.stderr)
        return r.stdout

    def test_an_import_never_deletes_records_that_share_a_unique_value(self):
        # A new product priced like A1 and created with A2's time.
        row = "sku,title,price,created\nA4,Pine stool,19.99,2024-01-02T00:00:00Z\n"
        r = self.ostcli("record", "import", "-name", "rec", "-file", self.write_file("new.csv", row))
        self.assertEqual(r.code, 1, r.stderr)
        self.assertEqual(r.stdout, 'could not create record 1: rpc error: code = AlreadyExists desc = '
                         'another record holds price "19.99"\ncould not import 1 of 1 records\n')
        self.assertEqual(r.masked_stderr, harness.LOG_STAMP_MASK.decode() + "Total: 1\n"
                         + harness.LOG_STAMP_MASK.decode() + "Failed: 1\n")
        self.assertEqual(self.count(), "Total: 3\n")
        for sku, title in (("A1", "Oak chair"), ("A2", "Oak table")):
            got = self.ostcli("record", "get", "-field", "sku", "-value", sku)
            self.assertEqual(got.code, 0, got.stderr)
            self.assertIn(title, got.stdout)
        self.assertNotEqual(self.ostcli("record", "get", "-field", "sku", "-value", "A4").code, 0)

    def test_exports_over_a_field_that_is_not_a_key_fail(self):
        cases = [
            ("nosuch", 'unknown field "nosuch"'),
            ("title", 'field "title" is not a UNIQUE field'),
        ]
        for field, text in cases:
            with self.subTest(field=field):
                out = self.tmp_path("out-%s.jsonl" % field)
                r = self.ostcli("record", "export", "-unique-field", field, "-file", out)
                self.assertEqual(r.code, 1, r.stderr)
                self.assertEqual(r.stdout, "could not run key iterator: rpc error: code = InvalidArgument desc = "
                                 + text + "\n")
                csv_out = self.tmp_path("out-%s.csv" % field)
                r = self.ostcli("csv", "export", "-field", field, "-path", csv_out)
                self.assertEqual(r.code, 1, r.stderr)
                self.assertEqual(r.stdout, "could not get key: rpc error: code = InvalidArgument desc = "
                                 + text + "\n")


if __name__ == "__main__":
    harness.main()
