#!/usr/bin/env bash
# Checks the fuzz contracts themselves: plants known faults in the readers of outside input, one
# at a time, each in a throw-away copy of this tree, and runs the fuzz target that is meant to
# catch it the way scripts/fuzz.sh runs it (its clang build, its seeds, its options, a fresh work
# corpus), for PLANT_SECONDS. Reports for each fault whether it was caught, after how long and how
# many executions, and by which contract line. Not part of the test command (it builds the fuzz
# targets once per fault); run it by hand after changing a fuzz target or one of these readers.
#   tools/plant-faults.sh [fault...]    default: every fault; "tools/plant-faults.sh list" lists them
#   PLANT_SECONDS=60                    fuzzing time per fault
#   PLANT_BASELINE=1                    first fuzzes the targets on an unplanted copy: each must pass
#                                       there, or a catch proves nothing
#   PLANT_BUILD_JOBS=8                  compile jobs per copy
#   PLANT_KEEP=1                        keeps the copies (the folder is printed)
#   PLANT_SEEDS=0                       empties the target's seed folder in the copy: the contract
#                                       must then catch the fault from what the fuzzer finds alone
# A fault is planted by replacing distinctive pieces of code wherever they are under src/ (files
# move, line numbers change). A piece that is not there, or is there more than once, leaves the
# fault "NOT PLANTED" (the table below needs updating), never "not caught"; so does a plant that
# does not build. Exit status: 0 when every fault was planted and caught.
set -u -o pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_EACH=${PLANT_SECONDS:-60}
BUILD_JOBS=${PLANT_BUILD_JOBS:-8}

# The faults: each a target and the replacements that plant it (old text -> new text, each old
# text found exactly once in one file under src/).
read -r -d '' PLANTER <<'PY'
import os, sys

FAULTS = [
    ("bom_after_line_1", "token_file",
     "a UTF-8 byte-order mark after the first line stays in its token",
     [("        if (out.size() >= kBom.size() &&\n",
       "        if (out.find_first_of(\"\\r\\n\") == std::string::npos && out.size() >= kBom.size() &&\n"),
      ("if (cp == 0 || cp == 0xFEFF) continue;", "if (cp == 0) continue;")]),
    ("mask_half_rounded_up", "mask_token",
     "the shown token may hold half of its bytes rounded up",
     [("2 * (bytes(0, head) + bytes(n - tail, tail)) > token.size())",
       "2 * (bytes(0, head) + bytes(n - tail, tail)) > token.size() + 1)")]),
    ("serial_keeps_cr", "device_listing",
     "a serial that ends in CRs keeps all but the last one",
     [("while (!serial.empty() && serial.back() == '\\r') serial.remove_suffix(1);",
       "if (!serial.empty() && serial.back() == '\\r') serial.remove_suffix(1);")]),
    ("offline_listed", "device_listing",
     "an offline device is listed as an online network device",
     [(" || contains(piece, \"offline\")", "")]),
    ("status_500_refused", "phone_reply",
     "a reply at status 500 that is no device list is read as a refusal",
     [("if (status >= 500) return PhoneQuery::no_answer();",
       "if (status > 500) return PhoneQuery::no_answer();")]),
    ("hex_zero_host", "phone_row",
     "a host spelling 0.0.0.0 in hex (\"0x0\") is accepted",
     [("const bool hex = part.size() >= 2 &&", "const bool hex = false && part.size() >= 2 &&")]),
]


def plant(root, name):
    fault = next((f for f in FAULTS if f[0] == name), None)
    if fault is None:
        sys.exit("no fault named " + name)
    sources = []
    for folder, _, files in os.walk(os.path.join(root, "src")):
        for file in files:
            if file.endswith((".cpp", ".h")):
                sources.append(os.path.join(folder, file))
    texts = {path: open(path, encoding="utf-8", errors="surrogateescape").read() for path in sources}
    changed = {}
    for old, new in fault[3]:
        holders = [p for p in sources if old in changed.get(p, texts[p])]
        count = sum(changed.get(p, texts[p]).count(old) for p in holders)
        if count != 1:
            where = ", ".join(os.path.relpath(p, root) for p in holders) or "nowhere under src/"
            sys.exit("the code to change is found %d times (%s): %r" % (count, where, old.strip()))
        path = holders[0]
        changed[path] = changed.get(path, texts[path]).replace(old, new)
    for path, text in changed.items():
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as out:
            out.write(text)
        print(os.path.relpath(path, root))


if sys.argv[1] == "list":
    for name, target, what, _ in FAULTS:
        print("%s\t%s\t%s" % (name, target, what))
else:
    plant(sys.argv[2], sys.argv[3])
PY

fault_list=$(python3 -c "$PLANTER" list) || exit 1
if [ "${1:-}" = list ]; then
    printf '%s\n' "$fault_list" | awk -F'\t' '{ printf "%-22s %-15s %s\n", $1, $2, $3 }'
    exit 0
fi
NAMES=("$@")
[ ${#NAMES[@]} -eq 0 ] && mapfile -t NAMES < <(printf '%s\n' "$fault_list" | cut -f1)
target_of() { printf '%s\n' "$fault_list" | awk -F'\t' -v n="$1" '$1 == n { print $2 }'; }
what_of() { printf '%s\n' "$fault_list" | awk -F'\t' -v n="$1" '$1 == n { print $3 }'; }
for name in "${NAMES[@]}"; do
    [ -n "$(target_of "$name")" ] || { echo "no fault named $name (see: $0 list)"; exit 2; }
done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/plant-faults.XXXXXX")
if [ "${PLANT_KEEP:-0}" = 1 ]; then
    echo "copies kept in $TMP"
else
    trap 'rm -rf "$TMP"' EXIT
fi

# copy_tree DIR: the tree as it is now (tracked and new files, edits included), without build/.
copy_tree() {
    mkdir -p "$1"
    if git -C "$ROOT" rev-parse --show-toplevel >/dev/null 2>&1; then
        (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard |
            tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$1"
    else
        (cd "$ROOT" && tar --exclude=./build -cf - .) | tar -xf - -C "$1"
    fi
}

# fuzz COPY TARGET...: scripts/fuzz.sh in the copy; prints "<target> <seconds>" as each target
# ends, timed from the start of the fuzzing (after the build), or "BUILD FAILED".
fuzz() {
    local copy=$1
    shift
    local start="" name
    (cd "$copy" && FUZZ_SECONDS=$SECONDS_EACH FUZZ_JOBS=2 FUZZ_BUILD_JOBS=$BUILD_JOBS \
        ./scripts/fuzz.sh "$@" 2>&1) | while IFS= read -r line; do
        case $line in
            "fuzz build FAILED"*) echo "BUILD FAILED" ;;
            Fuzzing\ *) start=$EPOCHREALTIME ;;
            "  "*": ok" | "  "*": FAILED")
                name=${line#  }
                name=${name%%:*}
                echo "$name $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
                ;;
        esac
    done
}

# report COPY TARGET: "caught ..." or "not caught ..." from the target's log in the copy.
report() {
    local log=$1/build/fuzz/logs/$2.log seconds=$3
    local execs reason when
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
    [ -z "$execs" ] && execs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
    reason=$(grep -m1 -oE 'contract broken at .*|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer).*|runtime error.*' "$log")
    if grep -q 'DONE' "$log" && [ -z "$reason" ]; then
        echo "not caught in ${seconds} s, ${execs:-?} executions"
        return 1
    fi
    # libFuzzer prints INITED once it has run every seed.
    if grep -q 'INITED' "$log"; then
        when="while fuzzing"
    else
        when="on a starting input (a seed, or the empty input)"
    fi
    reason=${reason#contract broken at }
    reason=${reason#"$1"/}
    [ "$execs" = 1 ] && execs="1 execution," || execs="${execs:-?} executions,"
    echo "CAUGHT after ${seconds} s, ${execs} ${when}: ${reason:-$(tail -1 "$log")}"
}

declare -A baseline_failed=()
if [ "${PLANT_BASELINE:-0}" = 1 ]; then
    mapfile -t targets < <(for name in "${NAMES[@]}"; do target_of "$name"; done | sort -u)
    echo "== baseline: ${targets[*]} on an unplanted copy, ${SECONDS_EACH} s each"
    copy_tree "$TMP/baseline"
    while read -r target seconds; do
        if [ "$target" = BUILD ]; then
            echo "   the unplanted tree does not build"
            exit 1
        fi
        # The targets ran two at a time: the time since the start is not this target's own.
        if line=$(report "$TMP/baseline" "$target" "$SECONDS_EACH"); then
            echo "   $target: FAILS unplanted, so its catches prove nothing: ${line#CAUGHT }"
            baseline_failed[$target]=1
        else
            echo "   $target: passes (${line#not caught in })"
        fi
    done < <(fuzz "$TMP/baseline" "${targets[@]}")
    [ "${PLANT_KEEP:-0}" = 1 ] || rm -rf "$TMP/baseline"
fi

status=0
for name in "${NAMES[@]}"; do
    target=$(target_of "$name")
    echo "== $name ($target): $(what_of "$name")"
    copy=$TMP/$name
    copy_tree "$copy"
    if ! planted=$(python3 -c "$PLANTER" plant "$copy" "$name" 2>&1); then
        echo "   NOT PLANTED: $planted"
        status=1
        continue
    fi
    echo "   planted in ${planted//$'\n'/, }"
    if [ "${PLANT_SEEDS:-1}" = 0 ]; then
        rm -rf "$copy/fuzz/corpus/$target"
        mkdir -p "$copy/fuzz/corpus/$target"
    fi
    result=$(fuzz "$copy" "$target")
    if [ "$result" = "BUILD FAILED" ] || [ -z "$result" ]; then
        echo "   NOT PLANTED: the planted copy does not build"
        status=1
    elif line=$(report "$copy" "$target" "${result#* }"); then
        echo "   $line"
        [ -n "${baseline_failed[$target]:-}" ] && { echo "   (but $target fails unplanted too)"; status=1; }
    else
        echo "   $line"
        status=1
    fi
    [ "${PLANT_KEEP:-0}" = 1 ] || rm -rf "$copy"
done
exit $status
