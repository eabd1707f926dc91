"""The profile commands init and config, driven through the binary with a
temporary HOME: exact outputs, the stored file's bytes and permissions, and
answers typed on standard input."""

import os
import pty
import select
import stat
import time

import harness

SAVED = "profile [%s] saved to ~/.config/ostrel/config (and set to default)\n"
QUESTIONS = ("enter a project id:\nenter a collection id (optional):\n"
             "specify endpoint (optional):\nenter your key id:\nenter your secret:\n"
             "name this profile (optional):\n")
INIT_USAGE = (
    "Usage of init:\n"
    "  -collection name\n    \tcollection name\n"
    "  -creds key-id,key-secret\n    \tcalling credentials key-id,key-secret\n"
    "  -endpoint address\n    \tendpoint address\n"
    "  -force\n    \tif true don't confirm profile overwrite\n"
    "  -profile name\n    \tprofile name\n"
    "  -project id\n    \tproject id\n")
CONFIG_USAGE = "usage: ostcli config <list|get|set|delete> [options...]\n"


def profile_json(endpoint="", project="", collection="", key="", secret="", token=""):
    return ('{"endpoint":"%s","project":"%s","collection":"%s","key":"%s","secret":"%s","token":"%s"}'
            % (endpoint, project, collection, key, secret, token))


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class InitTest(harness.OstcliTestCase):

    def test_all_options_ask_nothing(self):
        r = self.ostcli("init", "-project", "proj", "-collection=coll", "-endpoint", "h:443",
                        "-creds", "kid,ksecret", "-profile", "dev", stdin="")
        self.assertRun(r, stdout="ostcli init\n" + SAVED % "dev", stderr="", code=0)
        self.assertEqual(self.read_config(),
                         b'{"active":"dev","profiles":{"dev":'
                         + profile_json("h:443", "proj", "coll", "kid", "ksecret").encode() + b"}}")
        self.assertEqual(mode(self.config_path), 0o600)
        self.assertEqual(mode(os.path.dirname(self.config_path)), 0o700)
        self.assertEqual(mode(os.path.join(self.home, ".config")), 0o700)
        self.assertEqual(os.listdir(os.path.dirname(self.config_path)), ["config"])

    def test_interactive_answers(self):
        r = self.ostcli("init", stdin="proj\r\n\nhost:1\nkid\nksecret\nmine\n")
        self.assertRun(r, stdout="ostcli init\n" + QUESTIONS + SAVED % "mine", stderr="", code=0)
        self.assertEqual(self.read_config(),
                         b'{"active":"mine","profiles":{"mine":'
                         + profile_json("host:1", "proj", "", "kid", "ksecret").encode() + b"}}")

    def test_end_of_input_saves_empty_answers(self):
        r = self.ostcli("init", "-project", "p", stdin="")
        self.assertRun(r, stdout="ostcli init\n" + QUESTIONS[len("enter a project id:\n"):] + SAVED % "",
                       code=0)
        self.assertEqual(self.read_config(),
                         b'{"active":"","profiles":{"":' + profile_json(project="p").encode() + b"}}")

    def test_single_argument_names_the_profile(self):
        r = self.ostcli("init", "solo", stdin="p\nc\ne\nk\ns\n")
        self.assertEqual(r.code, 0, repr(r))
        self.assertTrue(r.stdout.endswith(SAVED % "solo"), repr(r))
        self.assertNotIn("name this profile", r.stdout)

    def test_bad_creds_save_nothing(self):
        for creds in ("nocomma", "a,b,c"):
            with self.subTest(creds=creds):
                r = self.ostcli("init", "-project", "p", "-collection", "c", "-endpoint", "e",
                                "-creds", creds, "x")
                self.assertRun(r, stdout="ostcli init\ncreds: expected 'id,secret', got '%s'\n" % creds,
                               code=1)
                self.assertIsNone(self.read_config())

    def test_overwrite_declined_asks_again_for_another_existing_name(self):
        start = ('{"active":"a","profiles":{"a":%s,"b":%s}}'
                 % (profile_json(project="old-a"), profile_json(project="old-b")))
        asked = "ostcli init\n" + QUESTIONS[:-len("name this profile (optional):\n")] + \
            'overwrite existing "a" profile? y/n:\nname this profile (optional):\n' + \
            'overwrite existing "b" profile? y/n:\n'
        # The end of input is no answer: b stays, nothing is saved.
        self.write_config(start)
        r = self.ostcli("init", "-profile", "a", stdin="new\nc\n\nk\ns\nn\nb\n")
        self.assertRun(r, stdout=asked + 'profile "b" not saved: end of input\n', code=1)
        self.assertEqual(self.read_config(), start.encode())
        # A yes replaces b.
        r = self.ostcli("init", "-profile", "a", stdin="new\nc\n\nk\ns\nn\nb\ny\n")
        self.assertRun(r, stdout=asked + SAVED % "b", code=0)
        self.assertEqual(self.read_config(),
                         ('{"active":"b","profiles":{"a":%s,"b":%s}}'
                          % (profile_json(project="old-a"),
                             profile_json(project="new", collection="c", key="k", secret="s"))).encode())

    def test_overwrite_question_quotes_the_name(self):
        self.write_config('{"active":"","profiles":{"a\\"b\\t":%s}}' % profile_json())
        r = self.ostcli("init", "-project", "p", "-collection", "c", "-endpoint", "e", "-creds", "k,s",
                        "-profile", 'a"b\t', stdin="yes\n")
        self.assertRun(r, stdout='ostcli init\noverwrite existing "a\\"b\\t" profile? y/n:\n'
                       + SAVED % 'a"b\t', code=0)

    def test_force_replaces_without_asking(self):
        self.write_config('{"active":"x","profiles":{"x":%s}}' % profile_json(project="old"))
        r = self.ostcli("init", "-force", "-project", "p", "-collection", "c", "-endpoint", "e",
                        "-creds", "k,s", "-profile", "x", stdin="")
        self.assertRun(r, stdout="ostcli init\n" + SAVED % "x", code=0)
        self.assertIn(b'"project":"p"', self.read_config())

    def test_html_characters_escaped_in_file(self):
        r = self.ostcli("init", "-project", "<p>", "-collection", "a&b", "-endpoint", "e",
                        "-creds", "k,s", "-profile", "n>")
        self.assertEqual(r.code, 0, repr(r))
        self.assertEqual(self.read_config(),
                         b'{"active":"n\\u003e","profiles":{"n\\u003e":'
                         + profile_json("e", "\\u003cp\\u003e", "a\\u0026b", "k", "s").encode() + b"}}")

    def test_option_errors_and_help(self):
        r = self.ostcli("init", "-nope")
        self.assertRun(r, stdout="", stderr="flag provided but not defined: -nope\n" + INIT_USAGE, code=2)
        r = self.ostcli("init", "-force=maybe")
        self.assertRun(r, stdout="", stderr='invalid boolean value "maybe" for -force: parse error\n'
                       + INIT_USAGE, code=2)
        r = self.ostcli("init", "-project")
        self.assertRun(r, stdout="", stderr="flag needs an argument: -project\n" + INIT_USAGE, code=2)
        for flag in ("-h", "-help", "--help"):
            r = self.ostcli("init", flag)
            self.assertRun(r, stdout="", stderr=INIT_USAGE, code=0)
        self.assertIsNone(self.read_config())


class InitTerminalTest(harness.OstcliTestCase):
    """On a terminal the secret is not echoed; the other answers are."""

    def run_on_terminal(self, args, answers):
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["HOME"] = self.home
            os.execv(self.bin, [self.bin] + args)
        seen = b""
        deadline = time.time() + 30
        pending = list(answers)
        while time.time() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    break
                if not data:
                    break
                seen += data
            # Answer each question once it has been asked.
            if pending and seen.rstrip().endswith(pending[0][0].encode()):
                os.write(fd, pending[0][1].encode() + b"\n")
                pending.pop(0)
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        return seen.replace(b"\r\n", b"\n").decode(), os.waitstatus_to_exitcode(status)

    def test_secret_not_echoed(self):
        out, code = self.run_on_terminal(
            ["init", "-project", "p", "-collection", "c", "-endpoint", "e", "-profile", "t"],
            [("enter your key id:", "visible-id"), ("enter your secret:", "hidden-secret")])
        self.assertEqual(code, 0, out)
        self.assertIn("visible-id", out)
        self.assertNotIn("hidden-secret", out)
        self.assertIn(b'"key":"visible-id","secret":"hidden-secret"', self.read_config())


class ConfigTest(harness.OstcliTestCase):

    def setUp(self):
        super().setUp()
        self.write_config('{"active":"b","profiles":{"a":%s,"b":%s}}'
                          % (profile_json("ea", "pa", "ca", "ka", "SECRET-A"),
                             profile_json("", "pb", "cb", "kb", "SECRET-B", "TOKEN")))
        self.before = self.read_config()

    def test_list_and_get_never_show_secrets(self):
        r = self.ostcli("config", "list")
        self.assertEqual(r.code, 0, repr(r))
        blocks = r.stdout.split("\n\n")
        self.assertEqual(sorted(blocks), sorted([
            "", "[a]\nproject = pa\ncollection = ca\nendpoint = ea",
            "[b]\nproject = pb\ncollection = cb\nendpoint = "]))
        r = self.ostcli("config", "get", "a")  # the name is ignored
        self.assertRun(r, stdout="[b]\nproject = pb\ncollection = cb\nendpoint = \n\n", code=0)
        for args in (("config", "list"), ("config", "get")):
            out = self.ostcli(*args).stdout
            for secret in ("SECRET", "TOKEN", "ka", "kb"):
                self.assertNotIn(secret, out)

    def test_set(self):
        r = self.ostcli("config", "set", "a")
        self.assertRun(r, stdout="default profile now [a]\n", code=0)
        self.assertEqual(self.read_config(), self.before.replace(b'"active":"b"', b'"active":"a"'))
        self.assertEqual(mode(self.config_path), 0o600)

    def test_set_takes_a_name_only_from_exactly_two_arguments(self):
        for args in (("set",), ("set", "a", "b")):
            with self.subTest(args=args):
                r = self.ostcli("config", *args)
                self.assertRun(r, stdout="no profile named []", code=1)
        self.assertEqual(self.read_config(), self.before)

    def test_delete_declined_leaves_file(self):
        for answer in ("n\n", "Y\n", " y\n", "YES\n", ""):
            with self.subTest(answer=answer):
                r = self.ostcli("config", "delete", "a", stdin=answer)
                self.assertRun(r, stdout="Delete profile. Are you sure? y/n\nconfig deletion aborted\n",
                               code=0)
                self.assertEqual(self.read_config(), self.before)

    def test_delete_confirmed(self):
        r = self.ostcli("config", "delete", "a", stdin="yes\n")
        self.assertRun(r, stdout="Delete profile. Are you sure? y/n\nprofile [a] successfully deleted\n",
                       code=0)
        self.assertEqual(self.read_config(),
                         ('{"active":"b","profiles":{"b":%s}}'
                          % profile_json("", "pb", "cb", "kb", "SECRET-B", "TOKEN")).encode())
        # Deleting the active profile leaves no active name; later words then
        # ask for one.
        r = self.ostcli("config", "delete", "b", stdin="y\n")
        self.assertEqual(r.code, 0, repr(r))
        self.assertEqual(self.read_config(), b'{"active":"","profiles":{}}')
        r = self.ostcli("version")
        self.assertEqual(r.code, 1)
        self.assertTrue(r.stdout.startswith("No default profile set."), repr(r))

    def test_delete_unknown(self):
        r = self.ostcli("config", "delete", "zzz", stdin="y\n")
        self.assertRun(r, stdout="no profile named [zzz]", code=1)

    def test_usage_errors(self):
        for args in ((), ("nope",), ("LIST",)):
            with self.subTest(args=args):
                self.assertRun(self.ostcli("config", *args), stdout=CONFIG_USAGE, code=1)


class ConfigWithoutActiveProfileTest(harness.OstcliTestCase):

    def test_without_store_file(self):
        self.assertRun(self.ostcli("config", "list"), stdout="", stderr="", code=0)
        self.assertRun(self.ostcli("config", "get"), stdout="", stderr="", code=0)
        self.assertRun(self.ostcli("config"), stdout=CONFIG_USAGE + "\n", code=1)
        self.assertRun(self.ostcli("config", "set", "x"), stdout="no profile named [x]\n", code=1)
        self.assertIsNone(self.read_config())

    def test_set_makes_a_profile_active(self):
        self.write_config('{"profiles":{"x":%s}}' % profile_json(project="p", collection="c"))
        self.assertRun(self.ostcli("config", "set", "x"), stdout="default profile now [x]\n", code=0)
        self.assertRun(self.ostcli("auth"), stdout="to be implemented\n", code=0)


if __name__ == "__main__":
    harness.main()
