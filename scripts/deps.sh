# Sourced by the README's commands: makes sure the Debian packages they need are present.
# need_packages PKG...: installs the missing ones with apt-get when running as root; otherwise
# prints the exact apt-get line to run and exits.
need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q >/dev/null || apt-get update
        apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null \
            || apt-get install -y --no-install-recommends "${missing[@]}" || exit 1
    else
        echo "Missing packages. Run this first, then try again:"
        echo "  sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
}

# iproute2 and nftables: the relay tests between network namespaces (root only; skipped elsewhere).
# strace: what a second start of the window does not do (no listener, no network).
BUILD_PACKAGES=(cmake ninja-build g++ qtbase5-dev libcurl4-openssl-dev nlohmann-json3-dev
                libasio-dev libcli11-dev libgtest-dev fonts-dejavu-core openssl python3 adb ca-certificates
                iproute2 nftables strace)

jobs_count() { nproc 2>/dev/null || echo 2; }

# configure_and_build DIR [cmake options...]
configure_and_build() {
    local dir=$1
    shift
    local py=()
    [ -x /usr/bin/python3 ] && py=(-DPython3_EXECUTABLE=/usr/bin/python3)
    cmake --no-warn-unused-cli -S "$ROOT" -B "$dir" -G Ninja "${py[@]}" "$@" >/dev/null || cmake -S "$ROOT" -B "$dir" -G Ninja "${py[@]}" "$@" || return 1
    cmake --build "$dir" -j "$(jobs_count)" || return 1
}

# step_time NAME SECONDS [NOTE]: notes how long a step took, for the table of step times that
# scripts/test.sh prints at its end (the file MORVENTA_STEP_TIMES names; unset: nothing is noted).
step_time() {
    [ -n "${MORVENTA_STEP_TIMES:-}" ] || return 0
    printf '%s\t%s\t%s\n' "$1" "$2" "${3:-}" >>"$MORVENTA_STEP_TIMES"
}
