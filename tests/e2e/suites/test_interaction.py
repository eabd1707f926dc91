"""interaction consume end to end: the usage, the checks of -data and
-weight made before any call, and a token the service refuses."""

import harness

USAGE = "usage: ostcli interaction <consume> [options...]\n"

OPTIONS = (
    "Usage of interaction:\n"
    "  -data json\n"
    "    \tjson encoded map of keys to values\n"
    "  -identifier identifier\n"
    "    \tidentifier of the interaction, e.g. click, purchase\n"
    "  -token token\n"
    "    \ttoken to send back\n"
    "  -weight weight\n"
    "    \tweight of the interaction\n")

WEIGHT_ERROR = "`weight must be an integer`\n"


class OfflineTest(harness.OstcliTestCase):
    """Nothing listens at the endpoint: these never call the service."""

    def setUp(self):
        super().setUp()
        self.init_profile(endpoint="127.0.0.1:9")

    def test_no_subcommand_prints_options_and_usage(self):
        self.assertRun(self.ostcli("interaction"), stdout="\n" + USAGE + "\n\n", stderr=OPTIONS, code=1)

    def test_bad_data_and_weight(self):
        data_error = "got error unmarshalling json from `data`: %s\n\n"
        cases = [
            (["-data", '{"n": 1}'], data_error % "json: cannot unmarshal number into Go value of type string"),
            (["-data", "[]"], data_error % "json: cannot unmarshal array into Go value of type map[string]string"),
            (["-data", "{"], data_error % "unexpected end of JSON input"),
            # The data is checked first.
            (["-data", "x", "-weight", "1.5"], data_error % "invalid character 'x' looking for beginning of value"),
            (["-weight", "1.5"], WEIGHT_ERROR),
            (["-weight", "ten"], WEIGHT_ERROR),
            (["-weight", ""], None),  # empty: no weight, so the call is made
            (["-weight", "2147483648"], WEIGHT_ERROR),
            (["-weight", "-2147483649"], WEIGHT_ERROR),
            (["-weight", "99999999999999999999"], WEIGHT_ERROR),
            (["-weight", "0x10"], WEIGHT_ERROR),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                r = self.ostcli("interaction", "consume", "-token", "t", *args)
                self.assertEqual(r.code, 1, repr(r))
                if want is None:
                    self.assertTrue(r.stdout.startswith("rpc error: code = Unavailable"), repr(r))
                else:
                    self.assertEqual(r.stdout, want, repr(r))

    def test_bad_option_exits_2(self):
        r = self.ostcli("interaction", "consume", "-x")
        self.assertEqual(r.code, 2, repr(r))
        self.assertEqual(r.stderr, "flag provided but not defined: -x\n" + OPTIONS)


class ServiceTest(harness.ServiceTestCase):

    def test_unknown_token_is_refused(self):
        # Any word runs the command; a weight at the edge of 32 bits and a map
        # of texts pass the checks and reach the service.
        for args in (["consume", "-token", "no-such-token"],
                     ["click", "-token", "no-such-token", "-identifier", "purchase", "-weight", "-2147483648",
                      "-data", '{"page": "home", "n": "1"}'],
                     ["consume", "-token", "", "-data", "null", "-weight", "+3"]):
            with self.subTest(args=args):
                r = self.ostcli("interaction", *args)
                self.assertEqual(r.code, 1, repr(r))
                self.assertTrue(r.stdout.startswith("rpc error: code = NotFound desc = "), repr(r))
                self.assertEqual(r.stderr, "")


if __name__ == "__main__":
    harness.main()
