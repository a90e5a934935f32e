#!/usr/bin/env bash
# scripts/wait_for_package_lock against lock files of its own in a temporary
# directory (never the real apt locks): a free lock passes at once; a lock
# held by flock(1) or by an fcntl(2) record lock, as apt and dpkg take it, is
# waited for with a line on standard error naming it; a lock held past the
# time-out gives up with exit 1. scripts/setup waits before it calls apt-get.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
waiter="$root/scripts/wait_for_package_lock"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
passed=0 failed=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $name" >&2; fi
}

run_waiter() {  # run_waiter LOCKFILE TIMEOUT: sets rc, err, took
  local start=$SECONDS
  rc=0
  err=$(VESK_APT_LOCK_FILES="$1 $work/absent" VESK_APT_LOCK_TIMEOUT=$2 VESK_APT_LOCK_POLL=0.2 bash "$waiter" 2>&1 >/dev/null) || rc=$?
  took=$((SECONDS - start))
}

# Holds a lock on $2 for $3 seconds; returns once the lock is taken.
hold() {
  local kind=$1 file=$2 seconds=$3 ready="$work/ready.$RANDOM"
  if [ "$kind" = flock ]; then
    flock "$file" sh -c "touch '$ready'; sleep $seconds" &
  else
    perl -MFcntl -e '
      open(my $fh, ">>", $ARGV[0]) or die "open: $!";
      my $lock = pack("s s x![q] q q i x![q]", F_WRLCK, 0, 0, 0, 0);
      fcntl($fh, F_SETLKW, $lock) or die "lock: $!";
      open(my $r, ">", $ARGV[1]) or die; close($r);
      sleep($ARGV[2]);
    ' "$file" "$ready" "$seconds" &
  fi
  for _ in $(seq 100); do [ -e "$ready" ] && return 0; sleep 0.05; done
  echo "could not take the $kind lock" >&2
  return 1
}

lock="$work/lock-frontend"
touch "$lock"
run_waiter "$lock" 5
check "a free lock passes at once" test "$rc" -eq 0 -a -z "$err"

for kind in flock fcntl; do
  hold "$kind" "$lock" 2
  run_waiter "$lock" 20
  check "$kind: waits until the lock is free" test "$rc" -eq 0 -a "$took" -ge 1
  check "$kind: says which lock it waits for" grep -qF "setup: waiting for the package lock $lock" <<<"$err"
  wait
done

hold fcntl "$lock" 3
run_waiter "$lock" 1
check "a lock held past the time-out gives up" test "$rc" -eq 1
check "the give-up line names the lock" grep -qF "setup: gave up after 1s waiting for the package lock $lock" <<<"$err"
kill $(jobs -p) 2>/dev/null
wait

# scripts/setup asks for the lock before its first apt-get.
wait_line=$(grep -n 'scripts/wait_for_package_lock' "$root/scripts/setup" | head -1 | cut -d: -f1)
apt_line=$(grep -n 'apt-get' "$root/scripts/setup" | grep -v '^[0-9]*: *#' | head -1 | cut -d: -f1)
check "setup waits before apt-get" test -n "$wait_line" -a -n "$apt_line" -a "${wait_line:-0}" -lt "${apt_line:-0}"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
