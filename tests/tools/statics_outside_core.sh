#!/bin/sh
# The function-local statics of the binding and the programs, read from their
# object files: every guard variable must be one of those the module makes
# while it initialises, listed in statics_made_at_import.txt (the fork suite
# checks the core's at run time). Any other is named with its object file.
#   statics_outside_core.sh <list of allowed guards> '<object>;<object>;...' ...
command -v nm >/dev/null 2>&1 || { echo "nm not found"; exit 77; }
allowed_file="$1"
shift
[ -f "$allowed_file" ] || { echo "FAIL: no list $allowed_file"; exit 1; }
allowed=$(mktemp)
trap 'rm -f "$allowed"' EXIT
grep -v '^#' "$allowed_file" > "$allowed"
found=0
checked=0
for list in "$@"; do
  old_ifs=$IFS
  IFS=';'
  for object in $list; do
    IFS=$old_ifs
    [ -f "$object" ] || { echo "FAIL: no object file $object"; exit 1; }
    checked=$((checked + 1))
    guards=$(nm -C --defined-only "$object" | sed -n 's/^[0-9a-f]* [A-Za-z] \(guard variable for .*\)$/\1/p' | grep -v -x -F -f "$allowed")
    if [ -n "$guards" ]; then
      printf '%s\n' "$guards" | sed "s|^|$object: |"
      found=1
    fi
    IFS=';'
  done
  IFS=$old_ifs
done
[ "$checked" -gt 0 ] || { echo "FAIL: no object files given"; exit 1; }
[ "$found" -eq 0 ] || { echo "FAIL: function-local statics not made at import (above)"; exit 1; }
echo "ok: $checked object files, no function-local static outside those made at import"
