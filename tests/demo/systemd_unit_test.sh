#!/usr/bin/env bash
# Checks deploy/replybot.service: that systemd accepts every line of it, that the credential
# it loads is the file the bot is told to read, that it starts the binary where the package
# puts it (/usr/bin), and `cmake --install` under another prefix installs the unit naming the
# binary there, with XDG_RUNTIME_DIR naming the runtime folder of its user, and
# that its service settings fit the bot (readiness, stop time, no core files). Exits 77
# (skipped) when systemd-analyze is not installed, after the checks that do not need it.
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

# ExecStart must run the binary where the package puts it; an install under another prefix
# puts the binary and a unit that names it there.
exec_start=$(value ExecStart)
binary=/usr/bin/replybot
grep -q -F "exec $binary'" <<<"$exec_start" || fail "ExecStart=$exec_start does not run $binary"
if cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  [ -x "$work/prefix/bin/replybot" ] ||
    fail "cmake --install puts no executable at bin/replybot: $(cat "$work/install.log")"
  installed=$work/prefix/lib/systemd/system/replybot.service
  grep -q -F "exec $work/prefix/bin/replybot'" "$installed" 2>/dev/null ||
    fail "cmake --install puts no unit starting $work/prefix/bin/replybot at $installed"
else
  fail "cmake --install failed: $(cat "$work/install.log")"
fi

# The command line as systemd runs it: "$$" is a "$"; a lone "$" would be systemd's own
# variable, which it replaces before anything runs. Then run with a probe in the binary's place
# that reports XDG_RUNTIME_DIR: the Keybase client finds its service under /run/user/<uid>.
if grep -q -E '(^|[^$])\$([^$]|$)' <<<"${exec_start//\$\$/}"; then
  fail "ExecStart=$exec_start has a lone \$, which systemd would expand"
fi
mkdir -p "$work/probe"
printf '#!/bin/sh\nprintf "%%s\\n" "${XDG_RUNTIME_DIR-unset}" >"$PROBE_OUT"\n' >"$work/probe/replybot"
chmod +x "$work/probe/replybot"
eval "command_line=(${exec_start//\$\$/\$})"
command_line=("${command_line[@]//$binary/$work/probe/replybot}")
uid=$(id -u)
xdg_cases=(  # XDG_RUNTIME_DIR before | what the bot gets
  "unset|/run/user/$uid"
  "/run/elsewhere|/run/elsewhere"
)
for row in "${xdg_cases[@]}"; do
  before=${row%%|*} want=${row#*|}
  rm -f "$work/probe.out"
  if [ "$before" = unset ]; then
    env -u XDG_RUNTIME_DIR PROBE_OUT="$work/probe.out" "${command_line[@]}"
  else
    env XDG_RUNTIME_DIR="$before" PROBE_OUT="$work/probe.out" "${command_line[@]}"
  fi
  got=$(cat "$work/probe.out" 2>/dev/null || echo "(the binary did not run)")
  [ "$got" = "$want" ] || fail "XDG_RUNTIME_DIR $before before ExecStart: the bot gets $got, not $want"
done

# Service settings the bot relies on: it reports readiness (READY=1) once it listens; it may
# take 35 s to answer what it read before it stops, so systemd must wait longer than that
# before it kills it; and a core file would hold the key.
[ "$(value Type)" = notify ] || fail "Type=$(value Type), not notify: the bot reports readiness"
[ "$(value LimitCORE)" = 0 ] || fail "LimitCORE=$(value LimitCORE), not 0"
# The journal files the lines under the bot's name, not the shell's; the watchdog restarts a
# stuck bot, and its timeout leaves room for two of the bot's pings (every half of it).
[ "$(value SyslogIdentifier)" = replybot ] || fail "SyslogIdentifier=$(value SyslogIdentifier), not replybot"
[[ "$(value WatchdogSec)" =~ ^[1-9][0-9]*s?$ ]] || fail "WatchdogSec=$(value WatchdogSec): no watchdog"
case "$(value Restart)" in
  on-failure | on-watchdog | on-abnormal | always) ;;
  *) fail "Restart=$(value Restart) does not restart a bot the watchdog ended" ;;
esac
stop=$(value TimeoutStopSec)
case "$stop" in
  *min) seconds=$((${stop%min} * 60)) ;;
  *s) seconds=${stop%s} ;;
  *) seconds=$stop ;;
esac
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  fail "TimeoutStopSec=$stop: not a span this check reads (N, Ns or Nmin)"
elif [ "$seconds" -le 35 ]; then
  fail "TimeoutStopSec=$stop does not exceed the bot's 35 s drain"
fi

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: the unit's syntax is not checked"
  [ "$failures" -eq 0 ] || exit 1
  exit 77
fi
# verify reports unknown keys and values it cannot parse on its output but still exits 0, so
# any output at all is a failure. It also wants the binary to exist: point it at the built one.
# It runs `man` on the Documentation= pages too: here that finds the page of this tree
# (MANPATH), the one the package installs. Without man-db there is no page to find, and that
# complaint alone is the machine's.
mkdir -p "$work/units" "$work/man/man8"
sed "s|$binary|$work/prefix/bin/replybot|g" "$unit" >"$work/units/replybot.service"
cp "$(dirname "$unit")/../doc/replybot.8" "$work/man/man8/replybot.8"
MANPATH=$work/man systemd-analyze verify "$work/units/replybot.service" >"$work/verify.all" 2>&1
verified=$?
if command -v man >/dev/null; then
  cp "$work/verify.all" "$work/verify.out"
else
  grep -v -F "Command 'man replybot(8)' failed" "$work/verify.all" >"$work/verify.out"
fi
if [ -s "$work/verify.out" ] || { [ "$verified" -ne 0 ] && cmp -s "$work/verify.all" "$work/verify.out"; }; then
  fail "systemd-analyze verify: $(cat "$work/verify.all")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "systemd_unit_test: passed"
