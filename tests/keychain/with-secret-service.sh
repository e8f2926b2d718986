#!/bin/sh
# Runs a test on a session bus of its own with an unlocked GNOME Keyring, so the keychain
# tests meet a real secret service, also as root with no display (CI). The keyring lives in a
# scratch directory that goes with the run. Where no bus or keyring can be started, the test
# runs as it is and skips with a reason.
set -u
if ! command -v dbus-run-session >/dev/null 2>&1 ||
    ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    exec "$@"
fi
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime"
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
unset DISPLAY WAYLAND_DISPLAY
# With the service up the test must not skip: it fails instead, so a broken service shows.
dbus-run-session -- sh -c '
    if printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
        export QTAGENT_SECRET_SERVICE_STARTED=1
    fi
    exec "$@"' sh "$@"
