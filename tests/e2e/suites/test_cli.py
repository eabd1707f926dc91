"""The front end: command words, the usage line, the active profile, the
profile store errors, version, exit statuses and output failures."""

import os
import re
import subprocess

import harness

USAGE = "usage: ostcli <version|init|auth|config|schema|record|pipeline|interaction> [options...]"
NO_PROFILE = ("No default profile set. Run `ostcli init` to get started or use "
              "`ostcli config set <profile>` to use an existing saved profile\n")
VERSION_RE = re.compile(
    r"version: \d+\.\d+\.\d+\n"
    r"build time: \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\n"
    r"build user: \S+\n\Z")

FULL_PROFILE = ('{"active":"p","profiles":{"p":{"endpoint":"","project":"pr",'
                '"collection":"co","key":"k","secret":"s","token":""}}}')


class WithoutProfileTest(harness.OstcliTestCase):

    def test_no_word_prints_usage_without_newline(self):
        self.assertRun(self.ostcli(), stdout=USAGE, stderr="", code=1)

    def test_words_that_need_a_profile(self):
        for args in (["version"], ["auth"], ["foo"], ["record", "count"], ["csv"]):
            with self.subTest(args=args):
                self.assertRun(self.ostcli(*args), stdout=NO_PROFILE, stderr="", code=1)
        self.assertIsNone(self.read_config())  # nothing was written

    def test_store_that_cannot_be_loaded(self):
        cases = [
            (b"", "EOF"),
            (b"x", "invalid character 'x' looking for beginning of value"),
            (b'{"active":', "unexpected EOF"),
            (b'{"active":1}',
             "json: cannot unmarshal number into Go struct field config.active of type string"),
        ]
        for data, err in cases:
            with self.subTest(data=data):
                self.write_config(data)
                for word in ("init", "config", "version"):
                    r = self.ostcli(word, "list")
                    self.assertRun(r, stdout="error loading profile config: %s\n" % err,
                                   stderr="", code=1)
                self.assertEqual(self.read_config(), data)

    def test_store_path_is_a_folder(self):
        os.makedirs(self.config_path)
        r = self.ostcli("config", "list")
        self.assertRun(r, stdout="error loading profile config: read %s: is a directory\n"
                       % self.config_path, code=1)


class WithProfileTest(harness.OstcliTestCase):

    def setUp(self):
        super().setUp()
        self.write_config(FULL_PROFILE)

    def test_version(self):
        r = self.ostcli("version", "ignored", "-x")
        self.assertEqual(r.code, 0, repr(r))
        self.assertRegex(r.stdout, VERSION_RE)
        self.assertEqual(r.stderr, "")

    def test_auth(self):
        self.assertRun(self.ostcli("auth"), stdout="to be implemented\n", stderr="", code=0)

    def test_unknown_word_prints_usage_with_newline(self):
        for word in ("foo", "VERSION", "Config", "", "-h"):
            with self.subTest(word=word):
                self.assertRun(self.ostcli(word), stdout=USAGE + "\n", stderr="", code=1)

    def test_csv_is_dispatched_but_not_listed(self):
        self.assertNotIn("csv", USAGE)
        r = self.ostcli("csv")
        if r.stdout == USAGE + "\n":
            self.skipTest("the csv command group is not part of this build")
        self.assertNotIn(USAGE, r.stdout)

    def test_config_error_has_no_extra_newline_with_active_profile(self):
        r = self.ostcli("config")
        self.assertRun(r, stdout="usage: ostcli config <list|get|set|delete> [options...]\n", code=1)
        r = self.ostcli("config", "set", "missing")
        self.assertRun(r, stdout="no profile named [missing]", code=1)

    def test_active_profile_with_empty_name(self):
        self.write_config('{"active":"","profiles":{"":{"project":"p","collection":"c"}}}')
        self.assertRun(self.ostcli("auth"), stdout="to be implemented\n", code=0)

    def test_failed_output_is_an_error(self):
        with open("/dev/full", "wb") as full:
            p = subprocess.run([self.bin, "version"], stdout=full, stderr=subprocess.PIPE,
                               env=harness.program_env(self.home), timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"could not write standard output: No space left on device", p.stderr)


class IncompleteProfileTest(harness.OstcliTestCase):
    """A profile that cannot yield a client: the reason is printed on its own
    line and the command still runs."""

    def test_missing_settings_are_reported_before_the_command(self):
        cases = [
            ('{"project":"p"}', "collection not set"),
            ('{"collection":"c"}', "project not set"),
            ("{}", "project not set"),
            ("null", "project not set"),  # a null entry is an empty profile
        ]
        for entry, err in cases:
            with self.subTest(entry=entry):
                self.write_config('{"active":"a","profiles":{"a":%s}}' % entry)
                r = self.ostcli("version")
                self.assertEqual(r.code, 0, repr(r))
                self.assertTrue(r.stdout.startswith(err + "\nversion: "), repr(r))
                self.assertRegex(r.stdout[len(err) + 1:], VERSION_RE)
                r = self.ostcli("foo")
                self.assertRun(r, stdout=err + "\n" + USAGE + "\n", code=1)
                r = self.ostcli("config", "get")
                self.assertRun(r, code=0)
                self.assertTrue(r.stdout.startswith(err + "\n[a]\n"), repr(r))


if __name__ == "__main__":
    harness.main()
