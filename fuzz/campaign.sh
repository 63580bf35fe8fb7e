#!/usr/bin/env bash
# A fuzz campaign over the libFuzzer targets of the sanitizer tree:
#   scripts/dev.sh run 'fuzz/campaign.sh [-t SECONDS] [-j PARALLEL] [TARGET...]'
# Each target (fuzz_qoi, ...; all by default) runs SECONDS (default 600) on its
# own corpus, seeded with tests/data/<plugin>, with fuzz/dict/<plugin>.dict when
# there is one. Inputs that crash, leak, take over a second, or allocate more
# at once than the targets' allocation limit (256 MB) allows are copied to
# tests/data/<plugin>/fuzz/, where the CTest fuzz run replays them; fix each
# and keep it there as a regression fixture. Prints the executions, coverage
# and findings of every target; the logs are in <build>-checked/fuzz/campaign/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=600
parallel=$(nproc)
while getopts t:j: opt; do
    case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
build=${PIXO_BUILD:-build}-checked
[ -d "$build/fuzz" ] || { echo "campaign.sh: build the sanitizer tree first (scripts/dev.sh test)" >&2; exit 1; }
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=($(cd "$build/fuzz" && ls fuzz_* | grep -v -e _autogen -e '\.'))
out=$build/fuzz/campaign
mkdir -p "$out"
# Reports name the source lines; without llvm-symbolizer the sanitizers can use addr2line.
if ! command -v llvm-symbolizer >/dev/null && command -v addr2line >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v addr2line)}
    export UBSAN_SYMBOLIZER_PATH=${UBSAN_SYMBOLIZER_PATH:-$ASAN_SYMBOLIZER_PATH}
fi

# libFuzzer stops at a finding: the target starts again on its corpus until
# its time is used up (a few restarts at most: a finding that recurs that often
# needs its fix first).
run_one() {
    local target=$1 plugin=${1#fuzz_} dict=() dir=$out/${1#fuzz_} end left runs=0
    mkdir -p "$dir/corpus" "$dir/artifacts"
    [ -f "fuzz/dict/$plugin.dict" ] && dict=(-dict="fuzz/dict/$plugin.dict")
    : >"$dir/log"
    end=$(($(date +%s) + seconds))
    while left=$((end - $(date +%s))) && [ "$left" -gt 0 ] && [ "$runs" -lt 10 ]; do
        QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan-suppressions.txt "$build/fuzz/$target" -max_total_time="$left" -print_final_stats=1 \
            -rss_limit_mb=2048 -malloc_limit_mb=320 -timeout=1 "${dict[@]}" -artifact_prefix="$dir/artifacts/" \
            "$dir/corpus" "tests/data/$plugin" >>"$dir/log" 2>&1 || true
        runs=$((runs + 1))
    done
}

running=0
for t in "${targets[@]}"; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait

printf '%-12s %12s %8s %8s %s\n' target executions cov ft findings
for t in "${targets[@]}"; do
    plugin=${t#fuzz_}
    dir=$out/$plugin
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/log" | awk '{n += $2} END {print n}' || true)
    cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | awk '{print $2}' || true)
    ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -1 | awk '{print $2}' || true)
    findings=0
    for f in "$dir"/artifacts/*; do
        [ -f "$f" ] || continue
        mkdir -p "tests/data/$plugin/fuzz"
        # crash-<sha1> and the like, renamed <plugin>-crash-<sha1>: the
        # top-level .gitignore keeps libFuzzer's own names out of the tree.
        cp "$f" "tests/data/$plugin/fuzz/$plugin-$(basename "$f")"
        findings=$((findings + 1))
    done
    printf '%-12s %12s %8s %8s %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$findings"
done
