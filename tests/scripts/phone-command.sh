#!/usr/bin/env bash
# scripts/phone builds only the command-line phone, in the build folder and with the options of
# scripts/run (so the program's build serves it), and runs it with the arguments given, in the
# folder it was started from, with nothing but the phone's own output on standard output. And
# scripts/run says it starts the program only when the program starts ("--help" starts nothing).
# The scripts run from a copy of the tree's scripts with a stand-in cmake, so nothing is built.
#   phone-command.sh <scripts folder>
set -euo pipefail
scripts=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tree/scripts" "$scratch/bin" "$scratch/here"
cp "$scripts/phone" "$scripts/run" "$scripts/build" "$scratch/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$scratch/tree/scripts/setup"
chmod +x "$scratch/tree/scripts/setup"
cat >"$scratch/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
if [ "$1" != --build ]; then
  echo "configure $*" >>"$(dirname "$0")/builds"
  exit 0
fi
echo "$*" >>"$(dirname "$0")/builds"
mkdir -p "$2/tests" "$2/CorvaneConsoleMac"
printf '#!/bin/sh\necho "phone $* in $(pwd)"\n' >"$2/tests/corvane-phone"
printf '#!/bin/sh\necho "program $*"\n' >"$2/CorvaneConsoleMac/CorvaneConsoleMac"
chmod +x "$2/tests/corvane-phone" "$2/CorvaneConsoleMac/CorvaneConsoleMac"
echo "[100%] Built target corvane-phone"
FAKE
chmod +x "$scratch/bin/cmake"
fail() {
  echo "$1" >&2
  cat "$scratch/bin/builds" "$scratch/err" >&2 2>/dev/null || true
  exit 1
}

out=$(cd "$scratch/here" && PATH="$scratch/bin:$PATH" "$scratch/tree/scripts/phone" pair 10.77.0.1 47317 ABC123 2>"$scratch/err")
expected="phone pair 10.77.0.1 47317 ABC123 in $scratch/here"
[ "$out" = "$expected" ] || fail "standard output: $out, expected: $expected"
# The same configuration, whether the script names the folder from the tree's root or in full.
configured() { grep '^configure ' "$scratch/bin/builds" | sed "s#$scratch/tree/##g"; }
phoneConfigure=$(configured)
case $(grep -v '^configure ' "$scratch/bin/builds") in
  "--build $scratch/tree/build/release --target corvane-phone "*) ;;
  *) fail "not only the phone was built, or not in the program's build folder" ;;
esac
grep -q "Built target corvane-phone" "$scratch/err" || fail "the build's progress is not on standard error"

rm "$scratch/bin/builds"
out=$(PATH="$scratch/bin:$PATH" "$scratch/tree/scripts/run" --dry-run --port 47400 2>&1)
[ "$(configured)" = "$phoneConfigure" ] ||
  fail "scripts/run configures its build otherwise than scripts/phone"
case $out in *"starting Corvane Remote"*"program --dry-run --port 47400") ;; *) fail "run: $out" ;; esac
for args in "--help" "--dry-run --help" "--dryrun"; do
  # shellcheck disable=SC2086
  out=$(PATH="$scratch/bin:$PATH" "$scratch/tree/scripts/run" $args 2>&1)
  case $out in *starting*) fail "scripts/run $args says the program starts: $out" ;; esac
  case $out in *"program $args") ;; *) fail "scripts/run $args did not pass its arguments on: $out" ;; esac
done
out=$(PATH="$scratch/bin:$PATH" "$scratch/tree/scripts/run" --port --help 2>&1)
case $out in *"starting Corvane Remote"*) ;; *) fail "--help as the port's value starts the program: $out" ;; esac
echo "phone command ok"
