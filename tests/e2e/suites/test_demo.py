"""scripts/demo.sh, the local tour, from a fresh clone on the current build:
it runs green, and stops its ostrel-local and removes its temporary HOME
however it ends."""

import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile

import harness

# What the tour reads from the checkout: copied from the working tree over
# the clone, so that changes are tried before they are committed.
TOUR_FILES = ["scripts/demo.sh", "scripts/setup.sh", "examples"]


def fresh_clone(into):
    """A clone of the repository with the working tree's tour files (no
    build folder, nothing untracked), or the repository itself when it is
    not a git checkout."""
    git = shutil.which("git")
    if git is None or subprocess.run([git, "-C", harness.REPO_DIR, "rev-parse", "--git-dir"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return harness.REPO_DIR
    clone = os.path.join(into, "ostcli")
    subprocess.run([git, "clone", "--quiet", harness.REPO_DIR, clone], check=True)
    tracked = subprocess.run([git, "-C", harness.REPO_DIR, "ls-files", "--"] + TOUR_FILES, check=True,
                             stdout=subprocess.PIPE, text=True).stdout.split()
    for rel in tracked:
        src = os.path.join(harness.REPO_DIR, rel)
        if os.path.exists(src):
            os.makedirs(os.path.dirname(os.path.join(clone, rel)), exist_ok=True)
            shutil.copy2(src, os.path.join(clone, rel))
    return clone

# The commands the tour shows, in order (each line starts with these words).
STEPS = [
    "$ ostcli init -endpoint ",
    "$ ostcli schema detect examples/products.csv",
    "$ ostcli schema add schema.json",
    "$ ostcli schema generate-pipelines ",
    "$ ostcli pipeline create -type record -path record.yaml",
    "$ ostcli pipeline create -path query.yaml",
    "$ ostcli pipeline create -path autocomplete.yaml",
    "$ ostcli pipeline list",
    "$ ostcli record import -name products -file examples/products.csv",
    "$ ostcli record count",
    "$ ostcli pipeline query -name products",
    "$ ostcli pipeline query -name products -format json",
    "$ ostcli pipeline experiment -path experiment.yaml",
    "$ ostcli record get -field sku -value HOM-1001",
    "$ ostcli record export -file export/products.jsonl",
]


class DemoTest(harness.OstcliTestCase):

    def setUp(self):
        super().setUp()
        self.server = harness.ostrel_local_bin()
        if self.server is None:
            self.skipTest("ostrel-local is not built (set OSTREL_LOCAL_BIN)")
        # The demo's temporary HOME is made here, so that what it leaves
        # behind (files, processes) can be found.
        self.tmp = tempfile.mkdtemp(prefix="demo-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        src = tempfile.mkdtemp(prefix="demo-e2e-src-")
        self.addCleanup(shutil.rmtree, src, True)
        self.demo = os.path.join(fresh_clone(src), "scripts", "demo.sh")

    def run_demo(self, ostcli):
        env = harness.program_env(self.home, TMPDIR=self.tmp, TZ="UTC", DEMO_NO_SETUP="1",
                                  OSTCLI_BIN=ostcli, OSTREL_LOCAL_BIN=self.server)
        p = subprocess.run(["bash", self.demo], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                           timeout=600)
        return harness.Result(["demo.sh"], p.returncode, p.stdout, p.stderr)

    def assertCleanedUp(self, result):
        """No process of the demo is left, its HOME is gone and the port it
        served is closed."""
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue
            if self.tmp in cmdline:
                left.append((pid, cmdline))
        self.assertEqual(left, [], repr(result))
        self.assertEqual(os.listdir(self.tmp), [], repr(result))
        m = re.search(r"^ostrel-local is listening on (\S+):(\d+) ", result.stdout, re.MULTILINE)
        self.assertIsNotNone(m, repr(result))
        with self.assertRaises(OSError, msg=repr(result)):
            socket.create_connection((m.group(1), int(m.group(2))), timeout=5).close()

    def test_tour_runs_green(self):
        r = self.run_demo(harness.ostcli_bin())
        if r.code != 0 and "code: Unimplemented" in r.stdout:
            self.assertCleanedUp(r)
            self.skipTest("ostrel-local answers searches with Unimplemented: no search yet")
        self.assertEqual(r.code, 0, repr(r))
        shown = [l for l in r.stdout.splitlines() if l.startswith("$ ostcli ")]
        at = 0
        for want in STEPS:
            while at < len(shown) and not shown[at].startswith(want):
                at += 1
            self.assertLess(at, len(shown), "step %r missing or out of order in %r" % (want, shown))
        # The secret is never shown.
        self.assertIn("-creds 'local-", r.stdout)
        self.assertIn(",<secret>' -force\n", r.stdout)
        self.assertIn("\nTotal: 50\n", r.stdout)
        self.assertIn("\nRECORD_PIPELINE   products   1 ", r.stdout)
        self.assertRegex(r.stdout, r"\nShowing \d+ of \d+ total results\n")
        self.assertCleanedUp(r)

    def test_server_stopped_when_a_step_fails(self):
        # An ostcli that fails the import, half way through the tour.
        fake = os.path.join(self.home, "ostcli")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\nif [ "$1" = record ] && [ "$2" = import ]; then echo "import refused"; exit 3; fi\n'
                    'exec "%s" "$@"\n' % harness.ostcli_bin())
        os.chmod(fake, stat.S_IRWXU)
        r = self.run_demo(fake)
        self.assertNotEqual(r.code, 0, repr(r))
        self.assertTrue(r.stdout.endswith("$ ostcli record import -name products -file examples/products.csv\n"
                                          "import refused\n"), repr(r))
        self.assertCleanedUp(r)


if __name__ == "__main__":
    harness.main()
