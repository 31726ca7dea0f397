#!/usr/bin/env bash
# The Debian package as an operator meets it: scripts/package builds it, and lintian finds no
# error in it; `apt-get install ./replybot_*.deb` installs it in a clean Debian 12 root
# (debootstrap, minbase plus systemd, as on a server), which must then hold the binary, the
# unit (installed, not enabled), the README, the manual page and the copyright file, and no
# package of the build; systemd-analyze in the root accepts the unit; replybot run there
# without a key says so in its start-up line and exits 1; and `apt-get purge` removes the
# key file the README has the operator put in /etc/replybot.
#
#   package_test.sh SOURCE_DIR CACHE_DIR
#
# CACHE_DIR keeps, between runs, the root made once by debootstrap (as a tarball), the .debs
# apt fetched, and the package's build folder. Each run unpacks a fresh root from the tarball.
# Exits 77 (skipped) with the reason when it cannot run here: not root, no debootstrap,
# chroot or unshare, or the Debian mirror out of reach.
set -uo pipefail
src=$1
cache=$2
mirror=${REPLYBOT_DEBIAN_MIRROR:-http://deb.debian.org/debian}

skip() {
  echo "SKIPPED: $*"
  exit 77
}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[ "$(id -u)" -eq 0 ] || skip "installing into a Debian root needs root"
for tool in debootstrap chroot unshare tar lintian; do
  command -v "$tool" >/dev/null || skip "no $tool here (scripts/install-deps installs it)"
done

unshare --mount --propagation private true 2>/dev/null ||
  skip "no mount namespace can be made here (unshare --mount), so the root gets no /proc"

mkdir -p "$cache/apt-archives/partial"
work=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT

# The clean root, made once. A half-made one is never kept.
base=$cache/bookworm-minbase-systemd.tar
if [ ! -s "$base" ]; then
  echo "making a Debian 12 root with debootstrap (once; kept in $base) ..."
  if ! debootstrap --variant=minbase --include=systemd bookworm "$work/base" "$mirror" \
      >"$work/debootstrap.log" 2>&1; then
    tail -n 5 "$work/debootstrap.log"
    skip "debootstrap could not make a Debian 12 root from $mirror (log above)"
  fi
  tar -C "$work/base" --numeric-owner -cf "$base.partial" . && mv "$base.partial" "$base" ||
    skip "cannot keep the root in $base"
  rm -rf --one-file-system "$work/base"
fi

# The package, from this checkout.
if ! deb=$(REPLYBOT_PACKAGE_BUILD_DIR=$cache/build "$src/scripts/package" "$work/out"); then
  fail "scripts/package failed"
  exit 1
fi
case "$deb" in
  */replybot_*_*.deb) ;;
  *) fail "scripts/package printed '$deb', not the path of replybot_<version>_<arch>.deb"; exit 1 ;;
esac
echo "package: $(basename "$deb")"

# lintian, as Debian runs it on every upload: no error. Its whole report is shown.
lintian --info "$deb" >"$work/lintian.out" 2>&1
echo "--- lintian $(basename "$deb"):"
grep -v '^N:' "$work/lintian.out" | grep -v '^running with root privileges'
echo "---"
grep -q '^E:' "$work/lintian.out" && fail "lintian reports errors (above)"

root=$work/root
mkdir -p "$root"
tar -C "$root" --numeric-owner -xf "$base" || fail "cannot unpack $base"
cp "$deb" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# Everything in the root runs inside a private mount namespace, so that its mounts (/proc,
# /dev, apt's archive) go away with it, whatever happens here.
in_root() {  # in_root COMMAND...: runs COMMAND in the root, as root, with a plain environment
  unshare --mount --propagation private sh -c '
    root=$1 archives=$2; shift 2
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
      mount --bind "$archives" "$root/var/cache/apt/archives" || exit 125
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C DEBIAN_FRONTEND=noninteractive "$@"' sh "$root" "$cache/apt-archives" "$@"
}

if ! in_root apt-get update -qq >"$work/update.log" 2>&1; then
  cat "$work/update.log"
  skip "apt-get update in the root cannot reach $mirror (log above)"
fi
if ! in_root apt-get install -y -q "/tmp/$(basename "$deb")" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "apt-get install ./$(basename "$deb") failed in a clean Debian 12 root (log above)"
  exit 1
fi
echo "--- apt-get install:"
sed -n '/^The following NEW/,/^[^ T]/p' "$work/install.log" | grep -v '^[^ T]' 
echo "---"

# What the package put in place, and that the unit is not enabled.
for path in /usr/bin/replybot /lib/systemd/system/replybot.service \
            /usr/share/doc/replybot/README.md /usr/share/doc/replybot/copyright \
            /usr/share/doc/replybot/changelog.Debian.gz /usr/share/man/man8/replybot.8.gz; do
  in_root dpkg -S "$path" >/dev/null 2>&1 || fail "the package does not own $path"
done
[ -x "$root/usr/bin/replybot" ] || fail "no executable /usr/bin/replybot"
enabled=$(find "$root/etc/systemd" -name replybot.service 2>/dev/null)
[ -z "$enabled" ] || fail "the unit is enabled by the install: $enabled"

# Run-time dependencies only: nothing of the build came along with it.
build_only=$(in_root dpkg-query -W -f '${Package}\n' |
             grep -E -- '-dev$|^(g\+\+|gcc|cpp|cmake|ninja-build|pkg-config|make|binutils)(-[0-9]+)?$')
[ -z "$build_only" ] || fail "installing the package brought build packages along: $build_only"

# systemd accepts the installed unit as it stands. verify reports unknown keys and values it
# cannot parse on its output but still exits 0, so any output at all is a failure.
# It also runs `man` on the unit's Documentation= pages, and a minbase root has no man-db:
# that one complaint is the root's, not the unit's.
in_root systemd-analyze verify /lib/systemd/system/replybot.service >"$work/verify.all" 2>&1
verified=$?
if [ -x "$root/usr/bin/man" ]; then
  cp "$work/verify.all" "$work/verify.out"
else
  grep -v -F "Command 'man replybot(8)' failed" "$work/verify.all" >"$work/verify.out"
fi
if [ -s "$work/verify.out" ] || { [ "$verified" -ne 0 ] && cmp -s "$work/verify.all" "$work/verify.out"; }; then
  fail "systemd-analyze verify in the root: $(cat "$work/verify.out")"
fi
grep -q -F 'exec /usr/bin/replybot' "$root/lib/systemd/system/replybot.service" ||
  fail "the installed unit does not start /usr/bin/replybot"

# replybot without a key: its start-up line and exit status 1. Without a `keybase` on the
# path that is named too; with a stand-in that reports a logged-in account, the missing key is.
line_re='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} KEYBASE: '
start_cases=(  # what is in the root | a text its start-up lines must hold
  "no keybase|the Keybase client is not available"
  "a logged-in keybase|no completion key"
)
for row in "${start_cases[@]}"; do
  setup=${row%%|*} want=${row#*|}
  rm -f "$root/usr/local/bin/keybase"
  if [ "$setup" = "a logged-in keybase" ]; then
    printf '#!/bin/sh\necho %s\n' "'{\"Username\":\"bot1\",\"LoggedIn\":true}'" \
      >"$root/usr/local/bin/keybase"
    chmod +x "$root/usr/local/bin/keybase"
  fi
  in_root timeout 60 /usr/bin/replybot </dev/null >"$work/run.out" 2>"$work/run.err"
  rc=$?
  echo "--- replybot in the root, $setup (exit $rc):"
  cat "$work/run.err"
  echo "---"
  [ "$rc" -eq 1 ] || fail "$setup: replybot exited with $rc, not 1"
  [ ! -s "$work/run.out" ] || fail "$setup: replybot wrote to standard output: $(cat "$work/run.out")"
  grep -q -E "$line_re" "$work/run.err" || fail "$setup: no start-up line in the log's format"
  grep -v -q -E "$line_re" "$work/run.err" && fail "$setup: a line out of the log's format"
  grep -q -F -- "$want" "$work/run.err" || fail "$setup: no line says '$want'"
done

# The manual page reads: man-db is not in a minbase root, so its source is checked as
# installed.
zcat "$root/usr/share/man/man8/replybot.8.gz" 2>/dev/null | grep -q '^\.SH "EXIT STATUS"' ||
  fail "the installed manual page has no EXIT STATUS section"

# Purge removes the key the operator put in /etc/replybot, and the folder with it; the
# operator's drop-in stays, as the README says.
mkdir -p "$root/etc/replybot" "$root/etc/systemd/system/replybot.service.d"
(umask 077; echo sk-purge-test >"$root/etc/replybot/openai-api-key")
echo '[Service]' >"$root/etc/systemd/system/replybot.service.d/local.conf"
if ! in_root apt-get purge -y -q replybot >"$work/purge.log" 2>&1; then
  cat "$work/purge.log"
  fail "apt-get purge replybot failed (log above)"
fi
[ -e "$root/etc/replybot/openai-api-key" ] && fail "apt-get purge left /etc/replybot/openai-api-key"
[ -e "$root/etc/replybot" ] && fail "apt-get purge left the folder /etc/replybot"
[ -e "$root/etc/systemd/system/replybot.service.d/local.conf" ] ||
  fail "apt-get purge removed the operator's drop-in"
[ -e "$root/usr/bin/replybot" ] && fail "apt-get purge left /usr/bin/replybot"

[ "$failures" -eq 0 ] || exit 1
echo "package_test: passed"
