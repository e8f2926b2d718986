#!/usr/bin/env bash
# Installs what is missing, builds and starts corvane-demo (offline mock model by default).
#   scripts/demo.sh [--qt 5|6]

while [ $# -gt 0 ]; do
    case "$1" in
        --qt) QT_MAJOR="$2"; shift 2 ;;
        -h|--help) sed -n '2,3p' "$0"; exit 0 ;;
        *) echo "Unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing_packages
configure_and_build

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    say "No display (DISPLAY and WAYLAND_DISPLAY are unset): run it under a virtual one with 'xvfb-run -a scripts/demo.sh' (Debian package xvfb), or force a Qt platform, e.g. 'QT_QPA_PLATFORM=offscreen scripts/demo.sh'."
    say "Or render every page to PNG files without a display: '$BUILD_DIR/bin/corvane-shots shots/'."
    exit 1
fi
exec "$BUILD_DIR/bin/corvane-demo"
