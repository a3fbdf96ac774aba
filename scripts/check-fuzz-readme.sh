#!/usr/bin/env bash
# Checks that fuzz/README.md's table of readers stays true: every function, class or member it
# names in backticks stands in the code of src/ (not only in its comments), and every target it
# names is one in fuzz/.
#
#   scripts/check-fuzz-readme.sh [REPOSITORY]
set -uo pipefail

here=${1:-$(cd "$(dirname "$0")/.." && pwd)}
readme=$here/fuzz/README.md
# The table: the rows after its heading, up to the next heading.
rows=$(awk '/^## The readers and their targets/ {on = 1; next} /^## / {on = 0} on && /^\|/' "$readme")
if [ -z "$rows" ]; then
  echo "check-fuzz-readme: no table of readers in $readme" >&2
  exit 1
fi
status=0
targets=$(awk -F'|' 'NR > 2 {print $(NF-1)}' <<<"$rows" | tr -d ' `' | grep . | sort -u)
for target in $targets; do
  if [ ! -f "$here/fuzz/$target.cpp" ]; then
    echo "fuzz/README.md names the target $target, which fuzz/ does not have"
    status=1
  fi
done
# Every identifier in backticks in the readers' column ("A::b" is two; pieces such as "_millis"
# continue the name before them and are left out).
names=$(awk -F'|' '{print $2}' <<<"$rows" | grep -o '`[^`]*`' | tr -d '`' | sed 's/::/\n/g' |
        grep -E '^[A-Za-z][A-Za-z0-9_]*$' | sort -u)
# A name counts only in code: what a comment says of a reader that is gone proves nothing.
found=$(find "$here/src" \( -name '*.cpp' -o -name '*.hpp' \) -exec sed -e 's://.*$::' {} + |
        grep -owF -f <(printf '%s\n' $names) | sort -u)
missing=$(comm -23 <(printf '%s\n' $names) <(printf '%s\n' $found))
for name in $missing; do
  echo "fuzz/README.md names $name, which src/ does not hold"
  status=1
done
exit $status
