#!/usr/bin/env bash
# Checks the Debian package of a build: builds it with CPack, unpacks it into
# a temporary root with dpkg -x, and runs the installed programs from there
# (ostcli init with options under a temporary HOME, ostcli version, a
# command group through the service program, ostrel-local -h); runs lintian
# on it when lintian is installed.
#   scripts/check_package.sh [BUILD_DIR]      (default $BUILD_DIR or build)
# Exit 0 when all is well, 1 after a failure, 77 (skipped) without dpkg.
set -euo pipefail
build=${1:-${BUILD_DIR:-build}}
build=$(cd "$build" && pwd)

for tool in dpkg dpkg-deb dpkg-shlibdeps cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (dpkg and dpkg-dev build the package)"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The package, from what the build folder holds.
if ! (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB"
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# Its dependencies come from the shared libraries the programs link.
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
[[ $depends == *libc6* ]] || fail "Depends does not name libc6: $depends"

root=$work/root
dpkg -x "$deb" "$root"
for f in usr/bin/ostcli usr/bin/ostrel-local usr/lib/ostcli/ostcli-service \
         usr/share/man/man1/ostcli.1.gz usr/share/man/man1/ostrel-local.1.gz \
         usr/share/bash-completion/completions/ostcli usr/share/bash-completion/completions/ostrel-local \
         usr/share/zsh/vendor-completions/_ostcli usr/share/zsh/vendor-completions/_ostrel-local \
         usr/share/doc/ostcli/copyright usr/share/doc/ostcli/changelog.gz; do
  [ -f "$root/$f" ] || fail "the package has no $f"
done

# The installed programs run from the unpacked root.
home=$work/home
mkdir "$home"
out=$(HOME=$home "$root/usr/bin/ostcli" init -endpoint 127.0.0.1:7443 -project demo -collection products \
      -creds pkg-id,pkg-secret -profile pkg -force </dev/null) || fail "ostcli init: $out"
expected=$'ostcli init\nprofile [pkg] saved to ~/.config/ostrel/config (and set to default)'
[ "$out" = "$expected" ] || fail "ostcli init printed: $out"
config=$home/.config/ostrel/config
[ "$(stat -c %a "$config")" = 600 ] || fail "profile file mode $(stat -c %a "$config")"
[ "$(stat -c %a "$(dirname "$config")")" = 700 ] || fail "profile folder mode"
grep -q '"pkg-id"' "$config" || fail "profile file lacks the key id: $(cat "$config")"

out=$(HOME=$home "$root/usr/bin/ostcli" version) || fail "ostcli version: $out"
[[ $out == "version: "* ]] || fail "ostcli version printed: $out"
echo "$out" | head -n 1

# A command group runs in the service program, found from the installed
# ostcli; schema without a subcommand answers with the group's usage.
status=0
out=$(HOME=$home "$root/usr/bin/ostcli" schema 2>&1) || status=$?
[ "$status" = 1 ] && [[ $out == $'\nusage: ostcli schema <'*"> [options...]" ]] ||
  fail "ostcli schema (exit $status) printed: $out"

status=0
out=$("$root/usr/bin/ostrel-local" -h 2>&1) || status=$?
[ "$status" = 0 ] || fail "ostrel-local -h: exit $status"
[[ $out == "Usage of ostrel-local:"* && $out == *"-listen address"* ]] || fail "ostrel-local -h printed: $out"

if command -v lintian >/dev/null; then
  # Errors fail the check; warnings and notes are shown.
  if ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    fail "lintian found errors"
  fi
  cat "$work/lintian.log"
  echo "lintian: no errors"
else
  echo "lintian: not installed, not run (apt-get install lintian, or SETUP_EXTRA_PACKAGES=lintian scripts/setup.sh)"
fi
echo "package check passed"
