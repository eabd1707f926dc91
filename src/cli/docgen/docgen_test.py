#!/usr/bin/env python3
"""Checks the generated completion files and manual pages against the built
programs themselves, so that the check follows the command tables as they
grow (nothing here lists a word or an option).

  docgen_test.py --check completion|man --ostcli BIN --ostrel-local BIN --docs DIR

completion: the words, subcommand words and options that the bash
completion functions offer (run in bash) and that the zsh functions name
(and zsh parses, where installed) are exactly those the programs accept: the usage lines of ostcli and its
groups, and the option list each command prints for -h (ostcli's words
missing from its usage line must be words it runs). Options taking a value
leave the next word to the shell; switches do not.

man: `MANWIDTH=80 man -l PAGE` renders both pages with no warning (also
with man's --warnings), and each command's section lists its options.
Exit 77 (skipped) when man is not installed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
TIMEOUT = 60


class Failures:
    def __init__(self):
        self.lines = []

    def check(self, ok, text):
        if not ok:
            self.lines.append(text)

    def equal(self, got, want, what):
        self.check(got == want, "%s: got %r, want %r" % (what, got, want))


class Ostcli:
    """Runs ostcli in a fresh HOME that holds one profile whose endpoint
    refuses connections, so that a command reaching the service fails at
    once and nothing a command saves is seen by the next."""

    def __init__(self, binary, scratch):
        self.binary = binary
        self.scratch = scratch
        self.base = os.path.join(scratch, "base")
        os.makedirs(self.base)
        self.count = 0
        r = self.run("init", "-endpoint", "127.0.0.1:1", "-project", "p", "-collection", "c", "-creds", "id,secret",
                     "-profile", "docs", "-force", fresh=False)
        if r.returncode != 0:
            raise SystemExit("ostcli init failed: %r" % (r,))

    def run(self, *args, fresh=True):
        home = self.base
        if fresh:
            self.count += 1
            home = os.path.join(self.scratch, "home%d" % self.count)
            shutil.copytree(self.base, home)
        env = dict(os.environ, HOME=home)
        env.pop("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", None)
        return subprocess.run([self.binary] + list(args), env=env, cwd=home, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)


def usage_words(text, head):
    """The words of 'usage: HEAD<w1|w2> [options...]' in text, or None."""
    m = re.search(r"(?m)^usage: " + re.escape(head) + r"<([^<> \n]+)> \[options\.\.\.\]$", text)
    return m.group(1).split("|") if m else None


def option_list(text, name=None):
    """{option: takes a value} from a 'Usage of NAME:' option list, or None
    when the text holds none."""
    m = re.search(r"(?m)^Usage of %s:\n" % (re.escape(name) if name else r"[^\n:]+"), text)
    if not m:
        return None
    options = {}
    for line in text[m.end():].splitlines():
        o = re.match(r"^  -(\S+)( \S.*?)?(\t.*)?$", line)
        if o:
            options[o.group(1)] = o.group(2) is not None
        elif not line.startswith("    \t"):
            break
    return options


def bash_complete(script, function, words):
    """COMPREPLY of the completion function for the command line words (the
    last one being completed), as bash computes it."""
    line = " ".join("'%s'" % w.replace("'", "'\\''") for w in words)
    program = ('source "$1"; COMP_WORDS=(%s); COMP_CWORD=%d; %s; printf "%%s\\n" "${COMPREPLY[@]}"'
               % (line, len(words) - 1, function))
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", program, "bash", script], capture_output=True,
                       text=True, timeout=TIMEOUT)
    if r.returncode != 0 or r.stderr:
        raise SystemExit("bash completion failed for %r: %r" % (words, r))
    return [w for w in r.stdout.split("\n") if w]


def zsh_model(path):
    """What the zsh completion file names: (first words, {word: subwords},
    {command key: {option: takes a value}})."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    first = None
    subwords = {}
    options = {}
    m = re.search(r"if \(\( CURRENT == 2 \)\); then\n  compadd -- (.*)\n", text)
    if m:
        first = m.group(1).split()
    for m in re.finditer(r"\n  \(([^)]+)\)\n    if \(\( CURRENT == 3 \)\); then\n      compadd -- (.*)\n", text):
        subwords[m.group(1)] = m.group(2).split()
    # A spec per line after _arguments, up to the end of the case branch.
    for m in re.finditer(r"(?:^|\n)(?:  \(((?:[^)\\]|\\.)+)\)\n)? *_arguments -S :(.*(?:\n(?! *;;|\S).*)*)", text):
        key = (m.group(1) or "").replace("\\ ", " ")
        specs = {}
        for spec in re.findall(r"\\\n *'(-[^'\[=]+)(=?)\[", m.group(2)):
            specs[spec[0][1:]] = spec[1] == "="
        options[key] = specs
    return first, subwords, options


def check_completion(args, scratch, fail):
    docs = args.docs
    bash_ostcli = os.path.join(docs, "bash", "ostcli")
    bash_server = os.path.join(docs, "bash", "ostrel-local")
    zsh_first, zsh_subwords, zsh_options = zsh_model(os.path.join(docs, "zsh", "_ostcli"))
    if shutil.which("zsh"):
        for name in ("_ostcli", "_ostrel-local"):
            r = subprocess.run(["zsh", "-n", os.path.join(docs, "zsh", name)], capture_output=True, text=True,
                               timeout=TIMEOUT)
            fail.check(r.returncode == 0 and not r.stderr, "zsh -n %s: %r" % (name, r.stderr))
    else:
        print("zsh is not installed: its files are read, not parsed by zsh")
    ostcli = Ostcli(args.ostcli, scratch)

    # The command words: the usage line's, plus words it runs unlisted.
    listed = usage_words(ostcli.run().stdout, "ostcli ")
    if listed is None:
        raise SystemExit("ostcli printed no usage line")
    offered = bash_complete(bash_ostcli, "_ostcli", ["ostcli", ""])
    fail.equal(offered[:len(listed)], listed, "bash: command words in usage order")
    fail.equal(zsh_first, offered, "zsh: command words")
    for extra in offered[len(listed):]:
        r = ostcli.run(extra)
        fail.check(usage_words(r.stdout, "ostcli ") is None, "bash offers %r, which ostcli does not run" % extra)

    commands = []  # the words after ostcli of each command
    groups = []
    for word in offered:
        r = ostcli.run(word)
        subs = usage_words(r.stdout, "ostcli %s " % word)
        got = bash_complete(bash_ostcli, "_ostcli", ["ostcli", word, ""])
        fail.equal(got, subs or [], "bash: subcommand words of %s" % word)
        fail.equal(zsh_subwords.get(word), subs, "zsh: subcommand words of %s" % word)
        if subs:
            groups.append(word)
            commands += [[word, s] for s in subs]
        else:
            commands.append([word])
    fail.equal(sorted(zsh_subwords), sorted(groups), "zsh: groups")

    seen_keys = set()
    for words in commands:
        r = ostcli.run(*words, "-h")
        options = option_list(r.stderr + r.stdout) or {}
        key = " ".join(words)
        check_options(fail, "ostcli " + key, options, bash_ostcli, "_ostcli", ["ostcli"] + words,
                      zsh_options.get(key, {}))
        if options:
            seen_keys.add(key)
    fail.equal(sorted(k for k in zsh_options if zsh_options[k]), sorted(seen_keys), "zsh: commands with options")

    # ostrel-local's own option list.
    r = subprocess.run([args.ostrel_local, "-h"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=TIMEOUT)
    options = option_list(r.stderr, "ostrel-local")
    if not options:
        raise SystemExit("ostrel-local -h printed no option list: %r" % (r,))
    _, _, server_zsh = zsh_model(os.path.join(docs, "zsh", "_ostrel-local"))
    check_options(fail, "ostrel-local", options, bash_server, "_ostrel_local", ["ostrel-local"],
                  server_zsh.get("", {}))


def check_options(fail, what, options, script, function, words, zsh_specs):
    want = sorted("-" + o for o in options)
    fail.equal(sorted(bash_complete(script, function, words + ["-"])), want, "bash: options of " + what)
    fail.equal(zsh_specs, options, "zsh: options of %s (name: takes a value)" % what)
    for o, valued in options.items():
        # After an option that takes a value the shell completes the value
        # (files); after a switch, options again.
        got = bash_complete(script, function, words + ["-" + o, "-"])
        fail.equal(got, [] if valued else want, "bash: after -%s of %s" % (o, what))


def render(page, warnings):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    cmd = ["man"] + (["--warnings"] if warnings else []) + ["-E", "UTF-8", "-l", page]
    return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)


def check_man(args, fail):
    if shutil.which("man") is None or shutil.which("groff") is None:
        print("skipped: man (man-db) or groff is not installed")
        return SKIP
    pages = {name: os.path.join(args.docs, "man", name + ".1") for name in ("ostcli", "ostrel-local")}
    rendered = {}
    for name, page in pages.items():
        r = render(page, warnings=False)
        combined = r.stdout + r.stderr
        fail.check(r.returncode == 0, "man -l %s: exit %d" % (page, r.returncode))
        fail.check(not re.search(r"(?im)warn|error|can't|cannot", r.stderr), "man -l %s: %r" % (page, r.stderr))
        fail.check(not re.search(r"(?m)^.*warning.*$", combined), "man -l %s prints a warning" % page)
        strict = render(page, warnings=True)
        fail.equal(strict.stderr, "", "man --warnings -l %s" % page)
        rendered[name] = r.stdout

    # Every command and option the programs list is on its page, in the
    # command's own section.
    ostcli = Ostcli(args.ostcli, tempfile.mkdtemp(dir=args.scratch))
    listed = usage_words(ostcli.run().stdout, "ostcli ")
    sections = split_sections(rendered["ostcli"])
    for word in listed:
        subs = usage_words(ostcli.run(word).stdout, "ostcli %s " % word)
        for words in ([[word, s] for s in subs] if subs else [[word]]):
            key = " ".join(words)
            body = sections.get(key)
            fail.check(body is not None, "ostcli(1): no section for %s" % key)
            r = ostcli.run(*words, "-h")
            for o in option_list(r.stderr + r.stdout) or {}:
                fail.check(body is not None and re.search(r"(?m)^ +-%s\b" % re.escape(o), body),
                           "ostcli(1): %s does not list -%s" % (key, o))
    r = subprocess.run([args.ostrel_local, "-h"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=TIMEOUT)
    for o in option_list(r.stderr, "ostrel-local") or {}:
        fail.check(re.search(r"(?m)^ +-%s\b" % re.escape(o), rendered["ostrel-local"]),
                   "ostrel-local(1) does not list -%s" % o)
    for name, text in rendered.items():
        for heading in ("FILES", "EXIT STATUS", "EXAMPLES"):
            fail.check(re.search(r"(?m)^%s$" % heading, text), "%s(1) has no %s section" % (name, heading))
    fail.check("~/.config/ostrel/config" in rendered["ostcli"] and "0600" in rendered["ostcli"] and
               "0700" in rendered["ostcli"], "ostcli(1) does not describe the profile file and its modes")
    fail.check("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH" in rendered["ostcli"], "ostcli(1) does not name the CA variable")
    return 0


def split_sections(text):
    """{subsection heading: its text} of a rendered page (headings are
    indented by three spaces)."""
    sections = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"^   (\S.*)$", line)
        if m and not line.startswith("    "):
            current = m.group(1).strip()
            sections[current] = ""
        elif re.match(r"^\S", line):
            current = None
        elif current is not None:
            sections[current] += line + "\n"
    return sections


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--check", choices=["completion", "man"], required=True)
    p.add_argument("--ostcli", required=True)
    p.add_argument("--ostrel-local", required=True)
    p.add_argument("--docs", required=True)
    args = p.parse_args()
    args.ostcli, args.ostrel_local, args.docs = map(os.path.abspath, (args.ostcli, args.ostrel_local, args.docs))
    fail = Failures()
    with tempfile.TemporaryDirectory(prefix="docgen-test-") as scratch:
        args.scratch = scratch
        if args.check == "completion":
            check_completion(args, scratch, fail)
            status = 0
        else:
            status = check_man(args, fail)
    for line in fail.lines:
        print("FAIL: " + line)
    if fail.lines:
        oldest = min(os.path.getmtime(os.path.join(d, f)) for d, _, fs in os.walk(args.docs) for f in fs)
        if oldest < max(os.path.getmtime(args.ostcli), os.path.getmtime(args.ostrel_local)):
            print("The files in %s are older than the programs: build the ostcli_docs target "
                  "(cmake --build BUILD --target ostcli_docs), or the whole tree, before this test." % args.docs)
        return 1
    print("ok" if status == 0 else "skipped")
    return status


if __name__ == "__main__":
    sys.exit(main())
