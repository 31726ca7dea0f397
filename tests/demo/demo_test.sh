#!/usr/bin/env bash
# Runs scripts/demo as a newcomer would, with scripted messages and then end of input, on the
# binaries of one build folder, and checks the conversation it shows, that it used the local
# stand-in service whatever the environment says, and that it leaves no process behind; then
# at a terminal (a pseudo-terminal from script(1)), where a typed line of any length must
# arrive whole and the terminal's settings must come back however the demo ends; then
# --real, with its settings missing and with a key file.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/demo_test.XXXXXX")
service_pid=""
trap '[ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A key and an address exported by the person must not be used without --real.
export OPENAI_API_KEY=sk-exported-key-the-demo-must-not-use
export OPENAI_BASE_URL=http://127.0.0.1:9/v1
export REPLYBOT_BUILD_DIR=$build REPLYBOT_DEMO_DIR=$work/run REPLYBOT_DEMO_WAIT=30

# 199 bytes and then a two-byte character: the stand-in's 200-byte echo must leave it out whole.
long=$(printf 'x%.0s' $(seq 199))
printf 'hello there\nwhat is 2+2?\nfail on purpose\n%s\n' "${long}éé" >"$work/input"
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
  "you: ${long}éé"
  "bot1: (stand-in completion) You said: ${long}... (the stand-in echoes at most 200 bytes)"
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
[ "$answers" -eq 4 ] || fail "expected 4 answers from bot1, saw $answers"
# Piped input is not invited to type: the invitation and the hint are for a terminal.
for invitation in "Type a message" "Ctrl-D" "Start a message with"; do
  grep -q -F -- "$invitation" "$work/out" && fail "piped, the demo still says '$invitation'"
done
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
all_gone() {  # all_gone RUN_DIR HOW: the demo's processes have left, however it ended
  local f pid
  for f in replybot.pid stub.pid keybase/demo/listener.ready; do
    if [ ! -s "$1/$f" ]; then
      fail "$2: no $f in the demo's folder"
      continue
    fi
    pid=$(cat "$1/$f")
    gone_within "$pid" 5 || fail "$2: process $pid ($f) still runs after the demo ended"
  done
}
all_gone "$work/run" "scripted input"

wait_for() {  # wait_for FILE FIXED_TEXT SECONDS: whether the text shows up in the file in time
  local deadline=$((SECONDS + $3))
  until grep -q -F -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -ge "$deadline" ] && return 1
    sleep 0.05
  done
}

# At a terminal: a line longer than the 4095 bytes that a terminal keeps of a typed line, then
# the demo ended by KEYS, after which each EXPECTED line must show, in order; the shell after
# it must find the terminal as it was, with nothing typed left for it to read. With
# LATE_KEYS, the bot is held (SIGSTOP) before KEYS, so that its answer stays pending, and
# LATE_KEYS are typed once the demo says that it waits; then the bot goes on.
at_terminal() {  # at_terminal NAME KEYS EXPECTED_EXIT [EXPECTED...]
  local name=$1 keys=$2 want=$3 dir=$work/tty-$1
  shift 3
  mkdir -p "$dir"
  mkfifo "$dir/keys"
  # `trap : INT`: the shell survives Ctrl-C to report; the demo gets the signal's default.
  # `read -n 1` after the demo reads a key the way an interactive shell does, one at a time
  # without waiting for a line end: a key left over (a Ctrl-D) comes back at once; with
  # nothing left, it times out (a status above 128). script(1) runs the command with $SHELL,
  # unset under CI (then sh, whose read knows no -s or -n): bash is named.
  SHELL=$BASH REPLYBOT_DEMO_DIR=$dir/run DEMO=$src/scripts/demo timeout 120 \
    script -q -e -c 'trap : INT; "$DEMO"; rc=$?
      if read -r -s -n 1 -t 2 left; then r="a key: $(printf %s "$left" | od -An -c)"; else r="status $?"; fi
      echo "demo exit $rc"; echo "then the shell read: $r"; stty -a' /dev/null \
    <"$dir/keys" >"$dir/out" 2>&1 &
  local pid=$!
  exec 3>"$dir/keys"
  local typed
  typed=$(printf 'y%.0s' $(seq 5000))
  if wait_for "$dir/out" "Conversation with bot1" 60; then
    printf '%s\r' "$typed" >&3
    wait_for "$dir/out" "You said: yyyyy" 60 || fail "$name: no answer to the long line"
    local bot=""
    if [ -n "${LATE_KEYS:-}" ]; then
      bot=$(cat "$dir/run/replybot.pid")
      kill -STOP "$bot"
    fi
    printf '%b' "$keys" >&3
    if [ -n "$bot" ]; then
      wait_for "$dir/out" "(waiting for the bot's reply" 60 || fail "$name: the demo does not wait"
      printf '%b' "$LATE_KEYS" >&3
      sleep 0.5  # typed while the answer is pending; the demo reads it, or drops it at its end
      kill -CONT "$bot"
    fi
  else
    fail "$name: the demo did not start at a terminal"
  fi
  wait_for "$dir/out" "demo exit" 60 || fail "$name: the demo did not end"
  exec 3>&-
  wait "$pid"
  echo "--- at a terminal, ended by $name:"
  tr -d '\r' <"$dir/out" | sed 's/y\{100,\}/<y...>/g'
  echo "---"
  grep -q -F "demo exit $want" "$dir/out" || fail "$name: expected the demo to exit with $want"
  grep -q -E "then the shell read: status (129|1[3-9][0-9]|2[0-9][0-9])" "$dir/out" ||
    fail "$name: the shell read what was typed during the demo: $(grep -a 'then the shell' "$dir/out")"
  local after=0 found expected
  for expected in "$@"; do
    found=$(tail -n +"$((after + 1))" "$dir/out" | grep -n -F -m1 -- "$expected" | cut -d: -f1)
    if [ -z "$found" ]; then
      fail "$name: expected, after line $after of the output: $expected"
      break
    fi
    after=$((after + found))
  done
  grep -q -E "\"body\":\"y{5000}\"" "$dir/run/keybase/demo/messages.jsonl" ||
    fail "$name: the 5000-byte line did not reach the conversation whole"
  all_gone "$dir/run" "$name"
  for mode in icanon echo; do
    grep -q -E "(^| )$mode( |\$)" "$dir/out" || fail "$name: the terminal is left without $mode"
  done
}
# A line edited with the arrow keys left, Home and End (as xterm sends them), then Ctrl-D at
# once, while its answer is still pending.
at_terminal ctrl-d 'wrld\033[D\033[D\033[Do\033[Hhello \033[F!\r\004' 0 \
  "(waiting for the bot's reply …)" "bot1: (stand-in completion) You said: hello world!" \
  "(end of the demo)"
at_terminal ctrl-c '\003' 130
# Ctrl-D, and a second one while the answer is pending: the demo takes it, the shell does not
# (where it would log the person out).
LATE_KEYS='\004' at_terminal second-ctrl-d 'pending\r\004' 0 \
  "(waiting for the bot's reply …)" "bot1: (stand-in completion) You said: pending" \
  "(end of the demo)"

# --real: without the settings it stops at once and says what is missing, and never offers an
# address of its own; with a key file it answers through the service at OPENAI_BASE_URL.
real_run() {  # real_run NAME EXPECTED_EXIT EXPECTED_TEXT [VAR=VALUE...]: from $work
  local name=$1 want=$2 text=$3 rc
  shift 3
  (cd "$work" && env -u OPENAI_API_KEY -u OPENAI_API_KEY_FILE -u OPENAI_BASE_URL \
     REPLYBOT_DEMO_DIR="$work/real-$name" "$@" \
     timeout 60 "$src/scripts/demo" --real <"$work/real-input" >"$work/real-$name.out" 2>&1)
  rc=$?
  [ "$rc" -eq "$want" ] || fail "--real $name exited with $rc: $(cat "$work/real-$name.out")"
  grep -q -F -- "$text" "$work/real-$name.out" ||
    fail "--real $name: expected '$text' in: $(cat "$work/real-$name.out")"
  if grep -q -i "api.openai.com" "$work/real-$name.out"; then
    fail "--real $name offers the retired default address"
  fi
}
echo "hello real service" >"$work/real-input"
"$build/demo/completion_stub" --url-file "$work/service.url" >/dev/null &
service_pid=$!
wait_for "$work/service.url" "http://" 30 || fail "the completion service for --real did not start"
service=$(cat "$work/service.url")
printf 'sk-key-from-the-file\n' >"$work/key.txt"
real_run no-address 2 "OPENAI_BASE_URL" OPENAI_API_KEY=sk-x
real_run no-key 2 "OPENAI_API_KEY" OPENAI_BASE_URL="$service"
real_run missing-key-file 2 "OPENAI_API_KEY_FILE" OPENAI_BASE_URL="$service" \
  OPENAI_API_KEY_FILE="$work/no-such-file"
real_run key-file 0 "bot1: (stand-in completion) You said: hello real service" \
  OPENAI_BASE_URL="$service" OPENAI_API_KEY_FILE=key.txt
grep -q -F "Completions: the service at $service." "$work/real-key-file.out" ||
  fail "--real key-file does not say which service it uses"
if grep -q -r -F "sk-key-from-the-file" "$work"/real-*; then
  fail "--real shows the key from the file"
fi

[ "$failures" -eq 0 ] || exit 1
echo "demo_test: passed"
