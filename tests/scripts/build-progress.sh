#!/usr/bin/env bash
# scripts/build shows each line of the build's progress as the build writes it, not when the build
# ends: a stand-in cmake prints one progress line and then waits until this test has seen it.
#   build-progress.sh <scripts/build>
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkfifo "$scratch/go"
mkdir "$scratch/bin"
cat >"$scratch/bin/cmake" <<FAKE
#!/usr/bin/env bash
[ "\$1" = --build ] || exit 0
echo "Scanning dependencies of target x"
echo "[ 10%] Building CXX object x.o"
read -r _ <"$scratch/go"
echo "[100%] Built target x"
FAKE
chmod +x "$scratch/bin/cmake"

exec 3< <(PATH="$scratch/bin:$PATH" "$build" "$scratch/out" 2>&1)
seen=0
while IFS= read -r -t 20 line <&3; do
  if [ "$line" = "[ 10%] Building CXX object x.o" ]; then seen=1; break; fi
done
if [ "$seen" != 1 ]; then
  echo "the progress line did not come while the build was running" >&2
  echo go >"$scratch/go"
  exit 1
fi
echo go >"$scratch/go"
rest=$(cat <&3)
case $rest in
  *"[100%] Built target x"*"built $scratch/out in"*) ;;
  *) echo "the end of the build did not come through: $rest" >&2; exit 1 ;;
esac
case $rest in *"Scanning dependencies"*) echo "cmake's noise came through" >&2; exit 1 ;; esac
echo "build progress ok"
