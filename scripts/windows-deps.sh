#!/usr/bin/env bash
# Builds the Windows libraries MORVENTA links (Qt 5 qtbase, libcurl with Schannel, GoogleTest)
# from Debian's source packages with MinGW-w64, into a cache outside the checkout:
#   ${MORVENTA_WIN_CACHE:-/var/cache/morventa-win}/<name>-<version>-<key>
# The key covers the source package's version, the configure options, this recipe and the
# compiler's version, so a change to any of them builds that library again and anything else
# is reused. A build runs in a temporary folder inside the cache and is moved into place only
# when it is complete, so an interrupted run leaves nothing that a later run would trust.
# The header-only libraries (nlohmann/json, Asio) are copied from the Debian packages.
#
# Writes build/windows/deps.env (MORVENTA_WIN_DEPS: the prefixes, for windows/mingw-w64.cmake)
# and prints each step's time.
# Jobs: all cores under CI (CI=true), otherwise at most 6 (the machine is shared);
# MORVENTA_WIN_JOBS overrides both.
set -u -o pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
WINDOWS_DEPS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                       dpkg-dev xz-utils perl python3 make cmake ninja-build
                       nlohmann-json3-dev libasio-dev libcli11-dev ca-certificates
                       qtbase5-dev-tools)
need_packages "${WINDOWS_DEPS_PACKAGES[@]}"

CACHE=${MORVENTA_WIN_CACHE:-/var/cache/morventa-win}
OUT=$ROOT/build/windows
TRIPLE=x86_64-w64-mingw32
# Bump when the way a library is built changes in a way the options below do not show.
RECIPE=1

if [ -n "${MORVENTA_WIN_JOBS:-}" ]; then
    J=$MORVENTA_WIN_JOBS
elif [ "${CI:-}" = true ]; then
    J=$(jobs_count)
else
    J=$(jobs_count)
    [ "$J" -gt 6 ] && J=6
fi

mkdir -p "$OUT" || exit 1
if ! mkdir -p "$CACHE" || [ ! -w "$CACHE" ]; then
    echo "windows-deps: cannot write to $CACHE; set MORVENTA_WIN_CACHE to a folder of yours"
    exit 1
fi
exec 9>"$CACHE/.lock"
if ! flock -n 9; then
    echo "Another windows-deps.sh is building in $CACHE; waiting for it..."
    flock 9
fi

# Compiler wrappers under the names Qt's win32-g++ mkspec derives from CROSS_COMPILE, so that
# Qt is built with the POSIX-threads variant whatever update-alternatives points to.
TOOLBIN=$OUT/toolbin
mkdir -p "$TOOLBIN"
ln -sfn "/usr/bin/$TRIPLE-gcc-posix" "$TOOLBIN/$TRIPLE-gcc"
ln -sfn "/usr/bin/$TRIPLE-g++-posix" "$TOOLBIN/$TRIPLE-g++"
export PATH=$TOOLBIN:$PATH

COMPILER_ID="$($TRIPLE-g++-posix --version | head -1) $(dpkg-query -W -f='${Version}' \
    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 2>/dev/null)"

step_start=0
step() { step_start=$(date +%s); echo "-- $1"; }
step_done() { echo "   $1 ($(($(date +%s) - step_start)) s)"; }

# Debian's source index in a place of our own: the system's apt set-up is left alone.
APTDIR=$CACHE/apt
APT=(-o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$APTDIR/sources.list.d"
     -o Dir::State::Lists="$APTDIR/lists" -o Dir::Cache="$APTDIR/cache" -o APT::Sandbox::User=root)
apt_ready=0
apt_index() {
    [ $apt_ready -eq 1 ] && return 0
    step "source index"
    mkdir -p "$APTDIR/sources.list.d" "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial"
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        sed 's/^Types:.*$/Types: deb-src/' "$f" >"$APTDIR/sources.list.d/$(basename "$f")"
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$APTDIR/sources.list.d/main.list"
    fi
    if ! apt-get -q "${APT[@]}" update >"$APTDIR/update.log" 2>&1; then
        if ls "$APTDIR"/lists/*Sources* >/dev/null 2>&1; then
            echo "   apt-get update failed (see $APTDIR/update.log); using the index from before"
        else
            cat "$APTDIR/update.log"
            return 1
        fi
    fi
    apt_ready=1
    step_done "done"
}

# source_version PKG: the version `apt-get source PKG` fetches.
source_version() {
    apt-get "${APT[@]}" source --print-uris "$1" 2>/dev/null \
        | sed -n "s/^'[^']*' $1_\([^ ]*\)\.dsc .*/\1/p" | head -1
}

# fetch_source PKG DIR: unpacks PKG's source (Debian's patches applied) into DIR/src.
fetch_source() {
    mkdir -p "$2/dl"
    run "$2/dl" "$2/source.log" apt-get -q "${APT[@]}" source "$1" || {
        tail -20 "$2/source.log"
        return 1
    }
    local d
    d=$(find "$2/dl" -mindepth 1 -maxdepth 1 -type d | head -1)
    [ -n "$d" ] && mv "$d" "$2/src"
}

key_of() { printf '%s\n' "$@" | sha256sum | cut -c1-16; }

# prepare NAME PKG OPTIONS...: sets DEST (the cache entry) and returns 0 when it is already there.
# Otherwise sets TMP (a fresh temporary folder in the cache) and VERSION.
prepare() {
    local name=$1 pkg=$2
    shift 2
    apt_index || return 2
    VERSION=$(source_version "$pkg")
    if [ -z "$VERSION" ]; then
        echo "No source package $pkg in Debian's index" >&2
        return 2
    fi
    local key
    key=$(key_of "$name" "$pkg=$VERSION" "recipe=$RECIPE" "$COMPILER_ID" "$@")
    DEST=$CACHE/$name-${VERSION//[^A-Za-z0-9.+-]/_}-$key
    if [ -f "$DEST/.complete" ]; then
        echo "-- $name $VERSION: reused $DEST"
        return 0
    fi
    rm -rf "$DEST"
    TMP=$(mktemp -d "$CACHE/.tmp-$name-XXXXXX") || return 2
    TMPS+=("$TMP")
    {
        echo "$pkg $VERSION"
        echo "recipe $RECIPE"
        echo "compiler $COMPILER_ID"
        printf 'option %s\n' "$@"
    } >"$TMP/manifest.txt"
    return 1
}

# finish: moves the installed tree into place.
finish() {
    cp "$TMP/manifest.txt" "$TMP/root$DEST/manifest.txt" || return 1
    touch "$TMP/root$DEST/.complete"
    mv "$TMP/root$DEST" "$DEST" || return 1
    rm -rf "$TMP"
}

TMPS=()
CHILD=
# run DIR LOG COMMAND...: runs a long step in DIR, output to LOG, as a process group of its own
# (without the lock's descriptor), so that a signal to this script stops the whole step at once.
run() {
    local dir=$1 log=$2
    shift 2
    (cd "$dir" && exec setsid "$@" >"$log" 2>&1 9>&-) &
    CHILD=$!
    wait $CHILD
    local rc=$?
    CHILD=
    return $rc
}
cleanup() {
    local t
    if [ -n "${others_pid:-}" ]; then
        kill -TERM "$others_pid" 2>/dev/null
        wait "$others_pid" 2>/dev/null
    fi
    if [ -n "$CHILD" ]; then
        kill -TERM -- "-$CHILD" 2>/dev/null
        wait "$CHILD" 2>/dev/null
    fi
    for t in "${TMPS[@]}"; do rm -rf "$t"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Leftovers of a run that was killed before its trap could run.
find "$CACHE" -maxdepth 1 -name '.tmp-*' -exec rm -rf {} + 2>/dev/null

total_start=$(date +%s)
PREFIXES=()
QT_BUILT=

# --- Qt 5 qtbase: Core, Gui, Widgets and the windows platform plugin -----------------------
# The host tools (moc, rcc, uic, tracegen, ...) are Debian's own (qtbase5-dev-tools, the same Qt
# release), named with -external-hostbindir; the recipe's addition to src/src.pro then leaves the
# tools' folders out, so the build makes only the Windows libraries and plug-ins (otherwise it
# first builds a Linux copy of much of QtCore, the bootstrap library, and every tool on it: about
# 15 % of the build). The features turned off are parts of Qt that MORVENTA never uses: dialogs,
# graphics view, MDI, undo, state machines, CJK codecs, QPicture, PDF, Markdown, ODF, QMovie and
# GIF, the tray icon.
QT_HOST_TOOLS=/usr/lib/qt5/bin
QT_OPTIONS=(-opensource -confirm-license -release -shared -xplatform win32-g++
    -device-option CROSS_COMPILE=$TRIPLE- -nomake tests -nomake examples -no-pkg-config
    -external-hostbindir "$QT_HOST_TOOLS"
    -no-opengl -no-dbus -no-icu -no-direct2d -no-vulkan -no-feature-tabletevent
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz
    -no-feature-sql -no-feature-network -no-feature-xml -no-feature-testlib
    -no-feature-concurrent -no-feature-printer
    -no-feature-filedialog -no-feature-fscompleter -no-feature-dirmodel -no-feature-filesystemmodel
    -no-feature-graphicsview -no-feature-graphicseffect -no-feature-mdiarea -no-feature-wizard
    -no-feature-datetimeedit -no-feature-calendarwidget -no-feature-colordialog
    -no-feature-fontdialog -no-feature-fontcombobox -no-feature-errormessage
    -no-feature-progressdialog -no-feature-splashscreen -no-feature-undoview -no-feature-undogroup
    -no-feature-undostack -no-feature-undocommand -no-feature-columnview -no-feature-lcdnumber
    -no-feature-dial -no-feature-keysequenceedit -no-feature-syntaxhighlighter
    -no-feature-textbrowser -no-feature-statemachine -no-feature-commandlineparser
    -no-feature-big_codecs -no-feature-picture -no-feature-pdf -no-feature-textodfwriter
    -no-feature-textmarkdownreader -no-feature-textmarkdownwriter -no-feature-movie
    -no-feature-gif -no-feature-systemtrayicon)
# The tools the build runs, and what the recipe adds to src/src.pro: both are in the key.
QT_TOOLS=(moc rcc uic tracegen qlalr qvkgen)
QT_SRC_PRO='
# Added by MORVENTA'"'"'s recipe: with -external-hostbindir the host tools are those, not built here.
!isEmpty(HOST_QT_TOOLS) {
    host_tools = src_tools_bootstrap src_tools_moc src_tools_rcc src_tools_tracegen \
                 src_tools_qlalr src_tools_uic src_tools_qvkgen
    SUBDIRS -= $$host_tools
    for(subdir, SUBDIRS): $${subdir}.depends -= $$host_tools
    TOOLS =
    sub-tools.depends =
}'
build_qt() {
    local tools_version tool
    tools_version=$(dpkg-query -W -f='${Version}' qtbase5-dev-tools 2>/dev/null)
    prepare qt qtbase-opensource-src "${QT_OPTIONS[@]}" "host tools: qtbase5-dev-tools=$tools_version" \
        "src.pro: $QT_SRC_PRO"
    case $? in 0) QT_PREFIX=$DEST; return 0 ;; 2) return 1 ;; esac
    QT_BUILT=1
    if [ "${tools_version%%+*}" != "${VERSION%%+*}" ]; then
        echo "windows-deps: the host tools (qtbase5-dev-tools $tools_version) are not Qt $VERSION"
        return 1
    fi
    step "qt $VERSION: source"
    fetch_source qtbase-opensource-src "$TMP" || return 1
    printf '%s\n' "$QT_SRC_PRO" >>"$TMP/src/src/src.pro" || return 1
    step_done "unpacked"
    step "qt $VERSION: configure"
    mkdir -p "$TMP/build"
    # MAKEFLAGS: configure builds qmake first, serially unless told otherwise.
    run "$TMP/build" "$TMP/configure.log" env MAKEFLAGS=-j"$J" "$TMP/src/configure" -prefix "$DEST" \
        "${QT_OPTIONS[@]}" || { tail -40 "$TMP/configure.log"; return 1; }
    # What each tool's own folder would have written for the build: where the tool is.
    for tool in "${QT_TOOLS[@]}"; do
        printf 'QT_TOOL.%s.binary = %s\nQT_TOOL.%s.depends =\n' "$tool" "$QT_HOST_TOOLS/$tool" "$tool" \
            >"$TMP/build/mkspecs/modules/qt_tool_$tool.pri" || return 1
    done
    step_done "configured"
    step "qt $VERSION: build (-j$J)"
    run "$TMP/build" "$TMP/build.log" make -j"$J" \
        || { grep -m20 -B2 -A5 'error' "$TMP/build.log" | tail -60; return 1; }
    step_done "built"
    step "qt $VERSION: install"
    run "$TMP/build" "$TMP/install.log" make -j"$J" install INSTALL_ROOT="$TMP/root" \
        || { tail -30 "$TMP/install.log"; return 1; }
    # Qt's CMake files find moc, rcc and uic in the prefix: a copy of each, so the prefix stands alone.
    for tool in moc rcc uic; do
        cp -L "$QT_HOST_TOOLS/$tool" "$TMP/root$DEST/bin/" || return 1
    done
    finish || return 1
    step_done "installed in $DEST ($(du -sh "$DEST" | cut -f1))"
    QT_PREFIX=$DEST
}

# cmake_dep NAME PKG CMAKE-OPTIONS...: a library built with CMake and the project's toolchain.
cmake_dep() {
    local name=$1 pkg=$2
    shift 2
    prepare "$name" "$pkg" "$@" "toolchain=$(sha256sum <"$ROOT/windows/mingw-w64.cmake" | cut -c1-16)"
    case $? in 0) CMAKE_DEP_PREFIX=$DEST; return 0 ;; 2) return 1 ;; esac
    step "$name $VERSION: source"
    fetch_source "$pkg" "$TMP" || return 1
    step_done "unpacked"
    step "$name $VERSION: configure, build, install (-j$J)"
    run "$TMP" "$TMP/configure.log" env MORVENTA_WIN_DEPS= cmake -S "$TMP/src" -B "$TMP/build" \
        -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/windows/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$DEST" "$@" \
        || { tail -40 "$TMP/configure.log"; return 1; }
    run "$TMP" "$TMP/build.log" cmake --build "$TMP/build" -j "$J" \
        || { grep -m20 -A5 'error' "$TMP/build.log" | tail -60; return 1; }
    run "$TMP" "$TMP/install.log" env DESTDIR="$TMP/root" cmake --install "$TMP/build" \
        || { tail -30 "$TMP/install.log"; return 1; }
    finish || return 1
    step_done "installed in $DEST ($(du -sh "$DEST" | cut -f1))"
    CMAKE_DEP_PREFIX=$DEST
}

CURL_OPTIONS=(-DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DHTTP_ONLY=ON -DENABLE_UNICODE=ON)
GTEST_OPTIONS=(-DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON)

# --- header-only libraries, copied so that the Windows build sees no other system header ---
headers() {
    local pkgs="nlohmann-json3-dev libasio-dev libcli11-dev" v
    v=$(dpkg-query -W -f='${Package}=${Version}\n' $pkgs)
    DEST=$CACHE/headers-$(key_of "$v" "recipe=$RECIPE")
    if [ ! -f "$DEST/.complete" ]; then
        step "header-only libraries"
        TMP=$(mktemp -d "$CACHE/.tmp-headers-XXXXXX") || return 1
        TMPS+=("$TMP")
        mkdir -p "$TMP/root$DEST/include" "$TMP/root$DEST/share/cmake"
        cp -a /usr/include/nlohmann /usr/include/asio /usr/include/asio.hpp /usr/include/CLI \
            "$TMP/root$DEST/include/" \
            && cp -a /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$TMP/root$DEST/share/cmake/" \
            || return 1
        echo "$v" >"$TMP/manifest.txt"
        finish || return 1
        step_done "copied to $DEST"
    else
        echo "-- header-only libraries: reused $DEST"
    fi
    HEADERS_PREFIX=$DEST
}

fail() { echo "windows-deps: $1 FAILED"; exit 1; }
apt_index || fail "source index"
# curl and GoogleTest build beside Qt: Qt's configure runs its tests one at a time and its build
# has serial stretches (qmake in each folder, the links), and curl's configure is serial too, so
# on a machine of few cores the two together take little longer than Qt alone.
others_pid=
if ! prepare curl curl "${CURL_OPTIONS[@]}" "toolchain=$(sha256sum <"$ROOT/windows/mingw-w64.cmake" | cut -c1-16)" >/dev/null \
    || ! prepare gtest googletest "${GTEST_OPTIONS[@]}" "toolchain=$(sha256sum <"$ROOT/windows/mingw-w64.cmake" | cut -c1-16)" >/dev/null; then
    for t in "${TMPS[@]}"; do rm -rf "$t"; done
    TMPS=()
    (
        TMPS=() CHILD=
        trap cleanup EXIT
        trap 'exit 130' INT TERM
        cmake_dep curl curl "${CURL_OPTIONS[@]}" || exit 1
        cmake_dep gtest googletest "${GTEST_OPTIONS[@]}" || exit 1
    ) &
    others_pid=$!
fi
qt_start=$(date +%s)
build_qt || { [ -n "$others_pid" ] && kill "$others_pid" 2>/dev/null; fail qt; }
qt_seconds=$(($(date +%s) - qt_start))
others_built=
if [ -n "$others_pid" ]; then
    wait "$others_pid" || { others_pid=; fail "curl or googletest"; }
    others_pid= others_built=1
fi
others_seconds=$(($(date +%s) - qt_start))
cmake_dep curl curl "${CURL_OPTIONS[@]}" || fail curl
CURL_PREFIX=$CMAKE_DEP_PREFIX
cmake_dep gtest googletest "${GTEST_OPTIONS[@]}" || fail googletest
GTEST_PREFIX=$CMAKE_DEP_PREFIX
headers || fail "header-only libraries"

{
    echo "# Written by scripts/windows-deps.sh: the Windows libraries' prefixes in $CACHE."
    echo "MORVENTA_WIN_QT=$QT_PREFIX"
    echo "MORVENTA_WIN_CURL=$CURL_PREFIX"
    echo "MORVENTA_WIN_GTEST=$GTEST_PREFIX"
    echo "MORVENTA_WIN_HEADERS=$HEADERS_PREFIX"
    echo "MORVENTA_WIN_DEPS=\"$QT_PREFIX;$CURL_PREFIX;$GTEST_PREFIX;$HEADERS_PREFIX\""
} >"$OUT/deps.env"
total=$(($(date +%s) - total_start))
echo "Windows libraries ready in $total s: $OUT/deps.env"
if [ -z "$QT_BUILT$others_built" ]; then
    step_time "Windows libraries" "$total" "all reused from $CACHE"
else
    step_time "Windows libraries" "$total" "Qt ${QT_BUILT:+built in }$qt_seconds s; curl and GoogleTest${others_built:+ built beside it, done at $others_seconds s}${others_built:- reused}"
fi
