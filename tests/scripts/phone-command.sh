#!/usr/bin/env bash
# scripts/phone builds only the command-line phone and runs it with the arguments given, in the
# folder it was started from, with nothing but the phone's own output on standard output. The
# scripts run from a copy of the tree's scripts with a stand-in cmake, so nothing is built.
#   phone-command.sh <scripts folder>
set -euo pipefail
scripts=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tree/scripts" "$scratch/bin" "$scratch/here"
cp "$scripts/phone" "$scripts/build" "$scratch/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$scratch/tree/scripts/setup"
chmod +x "$scratch/tree/scripts/setup"
cat >"$scratch/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
[ "$1" = --build ] || exit 0
echo "$*" >>"$(dirname "$0")/builds"
mkdir -p "$2/tests"
printf '#!/bin/sh\necho "phone $* in $(pwd)"\n' >"$2/tests/corvane-phone"
chmod +x "$2/tests/corvane-phone"
echo "[100%] Built target corvane-phone"
FAKE
chmod +x "$scratch/bin/cmake"

out=$(cd "$scratch/here" && PATH="$scratch/bin:$PATH" "$scratch/tree/scripts/phone" pair 10.77.0.1 47317 ABC123 2>"$scratch/err")
expected="phone pair 10.77.0.1 47317 ABC123 in $scratch/here"
if [ "$out" != "$expected" ]; then
  echo "standard output: $out" >&2
  echo "expected: $expected" >&2
  cat "$scratch/err" >&2
  exit 1
fi
builds=$(cat "$scratch/bin/builds")
case $builds in
  "--build $scratch/tree/build/phone --target corvane-phone "*) ;;
  *) echo "built: $builds" >&2; exit 1 ;;
esac
grep -q "Built target corvane-phone" "$scratch/err" || { echo "the build's progress is not on standard error" >&2; exit 1; }
echo "phone command ok"
