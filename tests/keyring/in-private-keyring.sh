#!/bin/sh
# Runs a test program against a Secret Service of its own: a private session bus with a GNOME
# Keyring in a throwaway home, its login collection made and unlocked with a throwaway password.
# Nothing of the user's own session bus or keyring is touched. Exits 77 (skipped) only when the
# tools are not installed (scripts/setup installs them).
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing: run scripts/setup"
    exit 77
  fi
done
if [ -z "${CORVANE_PRIVATE_BUS:-}" ]; then
  # The bus, and the keyring daemon with it, ends when the test program does.
  CORVANE_PRIVATE_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/corvane-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
unset DISPLAY WAYLAND_DISPLAY
printf 'throwaway' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
