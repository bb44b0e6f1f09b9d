#!/usr/bin/env bash
# Source coverage that the fuzz corpora reach: builds the fuzz targets once more with clang's
# source-based coverage (build/fuzz-cov), runs each target once over its corpus (the seeds and
# what a run of scripts/fuzz.sh grew, under $FUZZ_WORK or build/fuzz), and prints, per target, the
# region and line coverage of the functions it fuzzes.
#   scripts/fuzz-coverage.sh [target...]
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages clang llvm libclang-rt-14-dev

OUT=$ROOT/build/fuzz-cov
WORK=${FUZZ_WORK:-$ROOT/build/fuzz}
ALL=(token_file phone_reply phone_row text_form form_encode device_listing days_left mask_token port_memory)
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL[@]}")

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVENTA_BUILD_FUZZ=ON -DMORVENTA_BUILD_APP=OFF -DMORVENTA_BUILD_TESTS=OFF \
    -DMORVENTA_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null &&
    cmake --build "$OUT" -j "${FUZZ_BUILD_JOBS:-$(jobs_count)}" >/dev/null ||
    { echo "coverage build FAILED"; exit 1; }

# The source file of each target's functions, and the functions (a regex on their names).
sources() {
    case $1 in
        token_file) echo "src/account/token_file.cpp|parse_tokens|decoded|without_marks|token_of|utf16_to_utf8|is_white_space" ;;
        phone_reply) echo "src/account/rental_service.cpp|phone_list_outcome|read_reply|decode_body|charset_of|nesting_depth|lower|trim" ;;
        phone_row) echo "src/account/phone_rows.cpp|read_phone_row|parse_port|is_usable_host|is_unspecified_ipv4" ;;
        text_form) echo "src/account/text_form.cpp|text_form|float_text" ;;
        form_encode) echo "src/account/rental_service.cpp|form_encode" ;;
        device_listing) echo "src/adb/adb_listing.cpp|parse_device_listing|is_ascii|contains" ;;
        days_left) echo "src/watchers/watchers.cpp|run_expiry_watcher|classify_days" ;;
        mask_token) echo "src/account/shown_token.cpp|shown_token" ;;
        port_memory) echo "src/session/port_table.cpp|read_port_table|whole_number|bound_port_table|used_later" ;;
    esac
}

printf '%-16s %-30s %-22s %s\n' target function '  regions covered' '  lines covered'
for name in "${TARGETS[@]}"; do
    dir=$OUT/profiles/$name
    rm -rf "$dir" && mkdir -p "$dir"
    corpora=("$ROOT/fuzz/corpus/$name")
    [ -d "$WORK/corpus/$name" ] && corpora+=("$WORK/corpus/$name")
    LLVM_PROFILE_FILE="$dir/%p.profraw" "$OUT/fuzz/fuzz_$name" -runs=0 "${corpora[@]}" \
        >"$dir/run.log" 2>&1
    llvm-profdata merge -sparse "$dir"/*.profraw -o "$dir/merged.profdata" || continue
    IFS='|' read -r file functions <<<"$(sources "$name")"
    # One row per fuzzed function of the file (its names are mangled: <length><name>), with
    # the regions and lines covered.
    llvm-cov report -show-functions "$OUT/fuzz/fuzz_$name" -instr-profile="$dir/merged.profdata" \
        "$ROOT/$file" 2>/dev/null |
        awk -v t="$name" -v list="$functions" '
            BEGIN { n = split(list, wanted, "|") }
            NF >= 10 && $2 ~ /^[0-9]+$/ {
                for (i = 1; i <= n; ++i) {
                    if (index($1, length(wanted[i]) wanted[i]) == 0) continue;
                    lambda = index($1, "clE") > 0 ? " (lambda)" : "";
                    printf "%-16s %-30s %6d/%-6d %8s %6d/%-6d %8s\n", t, wanted[i] lambda, \
                        $2 - $3, $2, $4, $5 - $6, $5, $7;
                    break;
                }
            }'
done
