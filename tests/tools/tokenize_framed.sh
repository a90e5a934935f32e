#!/bin/sh
# Framed input of vesk-tokenize: empty lines where a length line may stand are
# skipped, and a bad frame keeps the output of every record before it.
#   tokenize_framed.sh <path to vesk-tokenize>
tool="$1"
fail() { echo "FAIL: $*"; exit 1; }

out=$(printf '2\nhi\n3\nabc\n' | "$tool" --framed --count) || fail "trailing newline exits $?"
[ "$out" = "$(printf '1\n1')" ] || fail "trailing newline output: $out"

out=$(printf '2\nhi\n\n\n3\nabc' | "$tool" --framed --count) || fail "blank lines exit $?"
[ "$out" = "$(printf '1\n1')" ] || fail "blank lines output: $out"

out=$(printf '2\nhi\nxyz\nabc' | "$tool" --framed --count 2>/tmp/tokenize_framed_err.$$)
rc=$?
err=$(cat /tmp/tokenize_framed_err.$$); rm -f /tmp/tokenize_framed_err.$$
[ $rc -eq 1 ] || fail "bad frame exits $rc"
[ "$out" = "1" ] || fail "bad frame lost the earlier output: '$out'"
case "$err" in *"record 2 at byte 5: bad length 'xyz'"*) ;; *) fail "bad frame message: $err" ;; esac

out=$(printf '2\nhi\n9\nabc' | "$tool" --framed --count 2>/dev/null)
[ $? -eq 1 ] && [ "$out" = "1" ] || fail "short record: '$out'"
echo "ok"
