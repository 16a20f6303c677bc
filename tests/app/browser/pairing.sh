#!/usr/bin/env bash
# Runs a test of command-line phones and the real program (pairing.mjs by default): the program
# and the browser run in a "mac" network namespace, the phones in a "phone" one, joined by a veth
# pair with private addresses. Both namespaces are the test's own and go away when it ends,
# however it ends.
#   pairing.sh <program> <corvane-phone> [test.mjs]
set -euo pipefail
[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: pairing.sh <program> <corvane-phone> [test.mjs]" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: network namespaces need root"
  exit 77
fi
command -v zbarimg >/dev/null || { echo "zbarimg is missing: run scripts/setup-browser" >&2; exit 1; }

prefix=corvane-e2e
# Namespaces left by a run that was killed outright carry the id of a process that is gone.
for ns in $(ip netns list | awk '{print $1}' | grep "^$prefix-" || true); do
  pid=${ns##*-}
  kill -0 "$pid" 2>/dev/null || ip netns del "$ns" 2>/dev/null || true
done

mac=$prefix-mac-$$
phone=$prefix-phone-$$
subnet=10.77.$(( $$ % 250 + 1 ))
cleanup() {
  ip netns del "$mac" 2>/dev/null || true
  ip netns del "$phone" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

ip netns add "$mac"
ip netns add "$phone"
ip -n "$mac" link set lo up
ip -n "$phone" link set lo up
# The pair is made inside the namespaces, so nothing of it appears in the host's own.
ip -n "$mac" link add corv-mac type veth peer name corv-phone netns "$phone"
ip -n "$mac" addr add "$subnet.1/24" dev corv-mac
ip -n "$phone" addr add "$subnet.2/24" dev corv-phone
ip -n "$mac" link set corv-mac up
ip -n "$phone" link set corv-phone up

here=$(cd "$(dirname "$0")" && pwd)
ip netns exec "$mac" node "$here/${3:-pairing.mjs}" "$1" "$2" "$phone" "$subnet.1"
