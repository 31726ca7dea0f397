#!/usr/bin/env bash
# Runs scripts/demo as a newcomer would, with three scripted messages and then end of input,
# on the binaries of one build folder, and checks the conversation it shows, that it used the
# local stand-in service whatever the environment says, and that it leaves no process behind.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/demo_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A key and an address exported by the person must not be used without --real.
export OPENAI_API_KEY=sk-exported-key-the-demo-must-not-use
export OPENAI_BASE_URL=http://127.0.0.1:9/v1
export REPLYBOT_BUILD_DIR=$build REPLYBOT_DEMO_DIR=$work/run REPLYBOT_DEMO_WAIT=30

printf 'hello there\nwhat is 2+2?\nfail on purpose\n' >"$work/input"
timeout 120 "$src/scripts/demo" <"$work/input" >"$work/out" 2>&1
rc=$?
echo "--- scripts/demo output (exit $rc):"
cat "$work/out"
echo "---"
[ "$rc" -eq 0 ] || fail "scripts/demo exited with $rc"

# The lines must appear in this order, each matched as a fixed string or (with ~) a regex.
expected=(
  "you: hello there"
  "bot1: (stand-in completion) You said: hello there"
  "you: what is 2+2?"
  "bot1: (stand-in completion) You said: what is 2+2?"
  "you: fail on purpose"
  "~^  replybot log: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} KEYBASE: \[500:server_error\] .*fail"
  "  (bot1 reacted :-1: to 'fail on purpose')"
  "(end of the demo)"
)
line=0
for want in "${expected[@]}"; do
  if [ "${want:0:1}" = "~" ]; then
    found=$(tail -n +"$((line + 1))" "$work/out" | grep -n -E -m1 -- "${want:1}" | cut -d: -f1)
  else
    found=$(tail -n +"$((line + 1))" "$work/out" | grep -n -x -F -m1 -- "$want" | cut -d: -f1)
  fi
  if [ -z "$found" ]; then
    fail "expected, after line $line of the output: $want"
    break
  fi
  line=$((line + found))
done

# Exactly one answer per message: no duplicate replies, no reply to the bot's own messages.
answers=$(grep -c -E '^bot1: |^  \(bot1 reacted ' "$work/out")
[ "$answers" -eq 3 ] || fail "expected 3 answers from bot1, saw $answers"
if grep -q -r -F "sk-exported-key" "$work/out" "$work/run"; then
  fail "the exported key shows up in the demo's output or files"
fi

# Nothing of the demo still runs once the script is back: the bot, the stand-in service, and
# the stand-in client's listener (which leaves when the bot has gone).
gone_within() {  # gone_within PID SECONDS
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = "Z" ] && return 0
    [ $SECONDS -ge "$deadline" ] && return 1
    sleep 0.05
  done
}
for f in replybot.pid stub.pid keybase/demo/listener.ready; do
  if [ ! -s "$work/run/$f" ]; then
    fail "no $f in the demo's folder"
    continue
  fi
  pid=$(cat "$work/run/$f")
  gone_within "$pid" 5 || fail "process $pid ($f) still runs after the demo ended"
done

# --real without a key stops at once and says what is missing.
OPENAI_API_KEY= timeout 30 "$src/scripts/demo" --real </dev/null >"$work/real.out" 2>&1
rc=$?
[ "$rc" -ne 0 ] || fail "scripts/demo --real without a key exited 0"
grep -q "OPENAI_API_KEY" "$work/real.out" || fail "scripts/demo --real without a key: $(cat "$work/real.out")"

[ "$failures" -eq 0 ] || exit 1
echo "demo_test: passed"
