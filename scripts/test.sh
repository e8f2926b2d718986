#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
#   scripts/test.sh [--qt 5|6] [--sanitize] [--werror] [--build-dir DIR] [--jobs N]
# Default: Qt 5 into build/qt5.

while [ $# -gt 0 ]; do
    case "$1" in
        --qt) QT_MAJOR="$2"; shift 2 ;;
        --sanitize) SANITIZE=ON; shift ;;
        --werror) WERROR=ON; shift ;;
        --build-dir) BUILD_DIR="$2"; shift 2 ;;
        --jobs) JOBS="$2"; shift 2 ;;
        -h|--help) sed -n '2,4p' "$0"; exit 0 ;;
        *) echo "Unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing_packages
configure_and_build

# The MCP server is also tested against the official TypeScript SDK's client when node is here;
# without network the install fails quietly and that test is skipped.
if command -v npm >/dev/null && [ ! -d "$BUILD_DIR/mcp-sdk/node_modules/@modelcontextprotocol/sdk" ]; then
    npm install --prefix "$BUILD_DIR/mcp-sdk" --no-audit --no-fund --silent \
        "@modelcontextprotocol/sdk@1" >/dev/null 2>&1 || true
fi

export QT_QPA_PLATFORM=offscreen
if [ "$SANITIZE" = ON ]; then
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp:print_suppressions=0}"
fi
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
