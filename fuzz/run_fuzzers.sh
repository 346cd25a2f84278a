#!/bin/bash
# Runs the fuzz targets of a CODEC_FUZZ build (preset fuzz), one after the other, each for SECONDS
# with WORKERS parallel workers (default: every core) over its corpus fuzz/corpus/<target>/ (see
# make_seeds.sh), which grows with what they find. Prints per target the executions, the coverage
# (cov: and ft: of libFuzzer's last stats) and the findings; each new finding (crash, timeout, oom,
# leak) is minimised and saved as tests/data/fuzz/<target>/<kind>-<what>-<where>, which the
# regression tests then replay.
#   fuzz/run_fuzzers.sh BUILD SECONDS [TARGET...]      (targets: decode header container nifti params roundtrip)
set -euo pipefail

if [ $# -lt 2 ] || [ ! -d "$1/fuzz" ]; then
    echo "usage: [WORKERS=N] $0 BUILD SECONDS [TARGET...]   (BUILD: a build of the preset fuzz)" >&2
    exit 2
fi
BUILD=$(realpath "$1")
SECONDS_EACH=$2
shift 2
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(decode header container nifti params roundtrip)
WORKERS=${WORKERS:-$(nproc)}
FUZZ=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$FUZZ")
OPTIONS=(-rss_limit_mb=2048 -timeout=10)

# Options of one target: the readers of NIfTI bytes get its dictionary; the decoder takes inputs of at
# most 256 bytes (the size of its largest seeds, see make_seeds.sh), since its time grows with the
# bytes it decodes, and longer inputs reach no code that short ones miss; the round trip of a volume
# of the largest size that it codes takes seconds on a busy machine.
target_options() {
    case $1 in
    container | nifti) echo "-dict=$FUZZ/nifti.dict" ;;
    decode) echo "-max_len=256" ;;
    roundtrip) echo "-timeout=30" ;;
    esac
}

# What a worker's log says it found: the sanitizer's or libFuzzer's kind, and the first frame in the
# project's sources (else the function the summary names), as a file name.
finding_name() {
    local log=$1 summary kind where
    summary=$(grep -m1 '^SUMMARY: ' "$log" || true)
    kind=$(sed -nE 's/^SUMMARY: [A-Za-z]+: ([A-Za-z-]+( [a-z]+)?).*/\1/p; s/.* leaked in .*/leak/p' <<<"$summary" | tr ' ' -)
    [ -n "$kind" ] || kind=unknown
    where=$(grep -m1 -oE "$ROOT/(src|fuzz)/[^ :]+:[0-9]+" "$log" | sed -E 's/.*\/([^/]+):([0-9]+)$/\1-\2/' || true)
    [ -n "$where" ] || where=$(sed -nE 's/.* in ([A-Za-z_][A-Za-z0-9_:]*).*/\1/p' <<<"$summary" | tr ':' '_')
    echo "${kind}${where:+-$where}"
}

# Minimises a crash or timeout into the destination; keeps the input whole where that fails.
minimise() {
    local program=$1 input=$2 destination=$3
    "$program" "${OPTIONS[@]}" -minimize_crash=1 -max_total_time=60 -exact_artifact_path="$destination" \
        "$input" >"$destination.log" 2>&1 || true
    [ -s "$destination" ] || cp "$input" "$destination"
    rm -f "$destination.log"
}

run_target() {
    local target=$1 program=$BUILD/fuzz/${1}_fuzzer run=$BUILD/fuzz-runs/$1 saved=$ROOT/tests/data/fuzz/$1
    local corpus=$FUZZ/corpus/$1 executions=0 cov=0 ft=0 found=0 log artifact name kind
    [ -x "$program" ] || { echo "$target: no $program: build the preset fuzz first" >&2; return 1; }
    [ -d "$corpus" ] || { echo "$target: no corpus $corpus: run make_seeds.sh first" >&2; return 1; }
    rm -rf "$run" && mkdir -p "$run" "$saved"
    # shellcheck disable=SC2046  # the options are one word or none
    (cd "$run" && "$program" "${OPTIONS[@]}" $(target_options "$target") -jobs="$WORKERS" -workers="$WORKERS" \
        -max_total_time="$SECONDS_EACH" -print_final_stats=1 -artifact_prefix="$run/" "$corpus" >"$run/jobs.log" 2>&1) || true
    for log in "$run"/fuzz-*.log; do
        [ -e "$log" ] || continue
        local units last
        units=$(sed -nE 's/^stat::number_of_executed_units: ([0-9]+)/\1/p' "$log" | tail -1)
        [ -n "$units" ] || units=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
        executions=$((executions + ${units:-0}))
        last=$(grep -E ' cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
        if [[ $last =~ cov:\ ([0-9]+)\ ft:\ ([0-9]+) ]]; then
            ((BASH_REMATCH[1] > cov)) && cov=${BASH_REMATCH[1]}
            ((BASH_REMATCH[2] > ft)) && ft=${BASH_REMATCH[2]}
        fi
        # A worker stops at its first finding.
        artifact=$(sed -nE 's/.*Test unit written to (.*)$/\1/p' "$log" | tail -1)
        if [ -z "$artifact" ] || [ ! -f "$artifact" ]; then continue; fi
        kind=$(basename "$artifact" | cut -d- -f1)
        name=$kind-$(finding_name "$log")
        found=$((found + 1))
        if [ -e "$saved/$name" ]; then
            echo "  $kind: $(basename "$artifact"): $name, saved already"
        else
            minimise "$program" "$artifact" "$saved/$name"
            echo "  $kind: $(basename "$artifact"): saved as tests/data/fuzz/$target/$name ($(stat -c %s "$saved/$name") bytes)"
            grep -m1 '^SUMMARY: ' "$log" | sed 's/^/    /' || true
        fi
    done
    echo "$target: $executions executions in ${SECONDS_EACH}s x $WORKERS workers, cov: $cov ft: $ft," \
        "$(find "$corpus" -type f | wc -l) corpus inputs; findings: $found" \
        "(crash $(find "$run" -name 'crash-*' | wc -l), timeout $(find "$run" -name 'timeout-*' | wc -l)," \
        "oom $(find "$run" -name 'oom-*' | wc -l), leak $(find "$run" -name 'leak-*' | wc -l))"
}

for target in "${TARGETS[@]}"; do run_target "$target"; done
