# Shared by scripts/demo.sh and scripts/test.sh: installs what is missing, configures, builds.
# Sourced, not run. Reads QT_MAJOR, SANITIZE, WERROR, BUILD_DIR, JOBS.

set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QT_MAJOR="${QT_MAJOR:-5}"
SANITIZE="${SANITIZE:-OFF}"
WERROR="${WERROR:-OFF}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

say() { printf '%s\n' "$*" >&2; }

install_missing_packages() {
    # dbus and gnome-keyring give the keychain tests a session bus and a secret service.
    local packages=(cmake ninja-build g++ pkg-config clang-format doxygen fonts-wqy-microhei
        dbus gnome-keyring)
    if [ "$QT_MAJOR" = 6 ]; then
        packages+=(qt6-base-dev libqt6sql6-sqlite libpoppler-qt6-dev qtkeychain-qt6-dev
            qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools)
    else
        packages+=(qtbase5-dev libqt5sql5-sqlite libpoppler-qt5-dev qtkeychain-qt5-dev
            qttools5-dev qttools5-dev-tools)
    fi
    local missing=()
    for package in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ "${#missing[@]}" -eq 0 ] && return 0

    if ! command -v apt-get >/dev/null 2>&1; then
        say "Missing packages (${missing[*]}) and no apt-get to install them: install them by hand."
        exit 1
    fi
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            say "Missing packages (${missing[*]}): run as root or install sudo."
            exit 1
        fi
        sudo=(sudo)
    fi
    say "Installing: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

configure_and_build() {
    local suffix="qt${QT_MAJOR}"
    [ "$SANITIZE" = ON ] && suffix="${suffix}-asan"
    BUILD_DIR="${BUILD_DIR:-$ROOT/build/$suffix}"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
        -DQTAGENT_QT_MAJOR="$QT_MAJOR" \
        -DQTAGENT_SANITIZE="$SANITIZE" \
        -DQTAGENT_WERROR="$WERROR" >/dev/null
    cmake --build "$BUILD_DIR" -j "$JOBS"
}
