#!/usr/bin/env bash
# Cross-builds the Windows program with MinGW-w64 (warnings as errors) and lays out the folder a
# user unpacks, then zips it:
#   build/windows/package/MORVENTA/       MORVENTA.exe, the DLLs it needs, platforms/qwindows.dll,
#                                         the image-format and style plug-ins, qt.conf, bin/img,
#                                         an empty bin/token.txt, bin/fonts (Noto Sans and its
#                                         licence), ADB/ with its note
#   build/windows/MORVENTA-windows-x64.zip
# The DLLs are found by walking the imports of every program and DLL in the folder
# (x86_64-w64-mingw32-objdump -p) and taking each from the Qt, curl and MinGW folders that
# windows-deps.sh and the compiler provide; an import found in none of them must be one of
# Windows' own DLLs (Wine ships one of that name), or the layout fails.
# The build tree (build/windows/build) also holds the Windows test programs (*_test.exe) and the
# tools of the checks (tools/adb.exe, tools/taskkill.exe).
#
#   MORVENTA_WIN_TESTS=ON   also builds the GoogleTest suites (tests/) for Windows
#   MORVENTA_HARNESS_FLAGS  the optimisation of the test programs' own sources (default -O1; the
#                           program and its libraries are always built Release)
set -u -o pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 cmake ninja-build zip wine64 fonts-noto-core

OUT=$ROOT/build/windows
BUILD=$OUT/build
PKG=$OUT/package/MORVENTA
ZIP=$OUT/MORVENTA-windows-x64.zip
TRIPLE=x86_64-w64-mingw32
OBJDUMP=$TRIPLE-objdump

step_start=0
step() { step_start=$(date +%s); echo "-- $1"; }
step_done() { echo "   $1 ($(($(date +%s) - step_start)) s)"; }

"$ROOT/scripts/windows-deps.sh" || exit 1
. "$OUT/deps.env"
build_start=$(date +%s)

J=${MORVENTA_WIN_JOBS:-}
if [ -z "$J" ]; then
    J=$(jobs_count)
    [ "${CI:-}" != true ] && [ "$J" -gt 6 ] && J=6
fi

step "configure"
cmake --no-warn-unused-cli -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/windows/mingw-w64.cmake" -DMORVENTA_WIN_DEPS="$MORVENTA_WIN_DEPS" \
    -DCMAKE_BUILD_TYPE=Release -DMORVENTA_WERROR=ON -DMORVENTA_BUILD_BENCH=OFF \
    -DMORVENTA_BUILD_TESTS="${MORVENTA_WIN_TESTS:-OFF}" -DMORVENTA_WINDOWS_CHECKS=ON \
    -DMORVENTA_HARNESS_FLAGS="${MORVENTA_HARNESS_FLAGS--O1}" \
    -DPython3_EXECUTABLE=/usr/bin/python3 >"$OUT/configure.log" 2>&1 \
    || { cat "$OUT/configure.log"; echo "windows-build: configure FAILED"; exit 1; }
step_done "configured"

step "build (-j$J)"
cmake --build "$BUILD" -j "$J" || { echo "windows-build: build FAILED"; exit 1; }
step_done "built"

step "package folder"
rm -rf "$PKG" && mkdir -p "$PKG" || exit 1
cmake --install "$BUILD" --prefix "$PKG" --strip >"$OUT/install.log" 2>&1 \
    || { cat "$OUT/install.log"; exit 1; }

# Plug-ins are loaded at run time, not imported: the platform plug-in, the Windows style, and an
# image-format plug-in for each kind of image in bin/img (Qt Gui reads PNG and BMP itself).
QT_PLUGINS=$MORVENTA_WIN_QT/plugins
plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll)
for image in "$PKG"/bin/img/*; do
    ext=${image##*.}
    ext=${ext,,}
    case $ext in
        png | bmp) ;;
        jpg | jpeg) plugins+=(imageformats/qjpeg.dll) ;;
        *) plugins+=("imageformats/q$ext.dll") ;;
    esac
done
mapfile -t plugins < <(printf '%s\n' "${plugins[@]}" | sort -u)
for plugin in "${plugins[@]}"; do
    [ -f "$QT_PLUGINS/$plugin" ] || { echo "windows-build: no Qt plug-in $plugin"; exit 1; }
    mkdir -p "$PKG/$(dirname "$plugin")"
    cp "$QT_PLUGINS/$plugin" "$PKG/$plugin" || exit 1
done
# Qt looks for its plug-ins beside the program and nowhere else (not in the build's Qt prefix).
printf '[Paths]\nPrefix = .\nPlugins = .\n' >"$PKG/qt.conf"

# Where the DLLs the folder imports may come from, in this order.
GCC_DLLS=$(dirname "$($TRIPLE-g++-posix -print-libgcc-file-name)")
DLL_DIRS=("$MORVENTA_WIN_QT/bin" "$MORVENTA_WIN_CURL/bin" "$GCC_DLLS" "/usr/$TRIPLE/lib")
WINE_DLLS=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
find_dll() {  # NAME -> path of the DLL that is to be copied; nothing for a Windows DLL
    local dir hit
    for dir in "${DLL_DIRS[@]}"; do
        hit=$(find "$dir" -maxdepth 1 -iname "$1" -print -quit 2>/dev/null)
        [ -n "$hit" ] && { echo "$hit"; return 0; }
    done
    return 1
}
is_windows_dll() {
    case ${1,,} in api-ms-win-* | ext-ms-win-*) return 0 ;; esac
    [ -n "$(find "$WINE_DLLS" -maxdepth 1 -iname "$1" -print -quit 2>/dev/null)" ]
}
imports_of() { "$OBJDUMP" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' | tr -d '\r'; }

declare -A seen=()
queue=()
while IFS= read -r -d '' f; do queue+=("$f"); done \
    < <(find "$PKG" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
copied=()
while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for dll in $(imports_of "$file"); do
        key=${dll,,}
        [ -n "${seen[$key]:-}" ] && continue
        seen[$key]=1
        [ -e "$PKG/$dll" ] && continue
        if src=$(find_dll "$dll"); then
            cp "$src" "$PKG/" || exit 1
            # MinGW's runtime DLLs come with their debugging sections (libstdc++ is 23 MB).
            "$TRIPLE-strip" --strip-debug "$PKG/$(basename "$src")" || exit 1
            copied+=("$dll")
            queue+=("$PKG/$(basename "$src")")
        elif ! is_windows_dll "$dll"; then
            echo "windows-build: $(basename "$file") imports $dll, which is neither built here nor part of Windows"
            exit 1
        fi
    done
done
echo "   DLLs from the imports: ${copied[*]}"
echo "   plug-ins: ${plugins[*]}"
step_done "laid out in $PKG ($(du -sh "$PKG" | cut -f1))"

step "zip"
rm -f "$ZIP"
(cd "$(dirname "$PKG")" && zip -qr -9 "$ZIP" "$(basename "$PKG")") || exit 1
step_done "$ZIP ($(du -h "$ZIP" | cut -f1), $(stat -c %s "$ZIP") bytes)"
step_time "Windows build and package" $(($(date +%s) - build_start)) "tests ${MORVENTA_WIN_TESTS:-OFF}"
