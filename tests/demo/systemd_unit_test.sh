#!/usr/bin/env bash
# Checks deploy/replybot.service: that systemd accepts every line of it, that the credential
# it loads is the file the bot is told to read, and that it starts the binary where
# `cmake --install` puts it. Exits 77 (skipped) when systemd-analyze is not installed, after
# the checks that do not need it.
#
#   systemd_unit_test.sh UNIT_FILE BUILD_DIR
set -uo pipefail
unit=$1
build=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/systemd_unit_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The value of the last uncommented KEY= line (systemd lets a later one win).
value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }

# LoadCredential=NAME:PATH must be what OPENAI_API_KEY_FILE=%d/NAME reads.
credential=$(value LoadCredential)
name=${credential%%:*}
if [ -z "$credential" ] || [ "$name" = "$credential" ]; then
  fail "no LoadCredential=NAME:PATH line"
fi
if ! grep -q -x -F "Environment=OPENAI_API_KEY_FILE=%d/$name" "$unit"; then
  fail "OPENAI_API_KEY_FILE does not name the loaded credential '$name'"
fi
grep -q '^Environment=OPENAI_API_KEY=' "$unit" && fail "the unit holds the key itself"

# ExecStart must be where the install step of the instructions puts the binary.
exec_start=$(value ExecStart)
case "$exec_start" in
  /usr/local/*) ;;
  *) fail "ExecStart=$exec_start is not under /usr/local" ;;
esac
if cmake --install "$build" --prefix "$work/usr/local" >"$work/install.log" 2>&1; then
  [ -x "$work$exec_start" ] || fail "cmake --install puts no executable at $exec_start: $(cat "$work/install.log")"
else
  fail "cmake --install failed: $(cat "$work/install.log")"
fi

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: the unit's syntax is not checked"
  [ "$failures" -eq 0 ] || exit 1
  exit 77
fi
# verify reports unknown keys and values it cannot parse on its output but still exits 0, so
# any output at all is a failure. It also wants the binary to exist: point it at the built one.
mkdir -p "$work/units"
sed "s|^ExecStart=.*|ExecStart=$work$exec_start|" "$unit" >"$work/units/replybot.service"
if ! systemd-analyze verify "$work/units/replybot.service" >"$work/verify.out" 2>&1 ||
   [ -s "$work/verify.out" ]; then
  fail "systemd-analyze verify: $(cat "$work/verify.out")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "systemd_unit_test: passed"
