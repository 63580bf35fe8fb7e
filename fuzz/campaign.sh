#!/usr/bin/env bash
# A fuzz campaign over the libFuzzer targets of the sanitizer tree:
#   scripts/dev.sh run 'fuzz/campaign.sh [-t SECONDS] [-j PARALLEL] [TARGET...]'
# Each target (fuzz_qoi, ...; all by default) runs SECONDS (default 600) on its
# own corpus, seeded with tests/data/<plugin>, with fuzz/dict/<plugin>.dict when
# there is one. Inputs that crash, leak, take over a second, or allocate more
# at once than the targets' allocation limit (256 MB) allows are copied to
# tests/data/<plugin>/fuzz/, where the CTest fuzz run replays them; fix each
# and keep it there as a regression fixture. Seeds (and corpus inputs) that
# already take over a second, or fail, are set aside and named before the run:
# libFuzzer would stop on them while it loads its corpus. Prints the
# executions, coverage and findings of every target; the logs are in
# <build>-checked/fuzz/campaign/.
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
[ ${#targets[@]} -gt 0 ] || targets=($(cd "$build/fuzz" && find . -maxdepth 1 -type f -executable -name 'fuzz_*' -printf '%f\n' | sort))
out=$build/fuzz/campaign
mkdir -p "$out"
# Reports name the source lines; without llvm-symbolizer the sanitizers can use addr2line.
if ! command -v llvm-symbolizer >/dev/null && command -v addr2line >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v addr2line)}
    export UBSAN_SYMBOLIZER_PATH=${UBSAN_SYMBOLIZER_PATH:-$ASAN_SYMBOLIZER_PATH}
fi

# Under the sanitizers, as the targets run here: a second a unit at most.
options=(-rss_limit_mb=2048 -malloc_limit_mb=320 -timeout=1)

fuzz() {
    QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan-suppressions.txt "$build/fuzz/$1" "${options[@]}" "${@:2}"
}

# Runs every seed and corpus input once. Those that pass go on: the seeds as
# links in $dir/seeds; those that time out or fail are set aside (corpus
# inputs moved to $dir/set-aside) and named in $dir/set-aside.txt. libFuzzer
# names each input before it runs it and stops at the first that fails, so
# the run goes on after that one until all have run.
screen() {
    local target=$1 plugin=${1#fuzz_} dir=$2 files=() log=$2/screen.log last why
    rm -rf "$dir/seeds" "$dir/screen-artifacts"
    mkdir -p "$dir/seeds" "$dir/set-aside" "$dir/screen-artifacts"
    : >"$dir/set-aside.txt"
    mapfile -t files < <(find "tests/data/$plugin" "$dir/corpus" -type f | sort)
    while [ ${#files[@]} -gt 0 ]; do
        if fuzz "$target" -artifact_prefix="$dir/screen-artifacts/" "${files[@]}" >"$log" 2>&1; then
            break
        fi
        last=$(sed -n 's/^Running: //p' "$log" | tail -n 1)
        [ -n "$last" ] || { echo "campaign.sh: $target does not run; see $log" >&2; return 1; }
        why=fails
        grep -q 'ERROR: libFuzzer: timeout' "$log" && why=slow
        echo "$why $last" >>"$dir/set-aside.txt"
        case $last in
        "$dir/corpus/"*) mv "$last" "$dir/set-aside/" ;;
        esac
        # The inputs before it have run; the rest are tried again.
        local left=()
        for i in "${!files[@]}"; do
            if [ "${files[$i]}" = "$last" ]; then
                left=("${files[@]:$((i + 1))}")
                break
            fi
        done
        [ ${#left[@]} -lt ${#files[@]} ] || { echo "campaign.sh: $target: $last is no input given; see $log" >&2; return 1; }
        files=("${left[@]}")
    done
    rm -rf "$dir/screen-artifacts"
    while read -r f; do
        grep -qxF -e "slow $f" -e "fails $f" "$dir/set-aside.txt" || ln -s "$PWD/$f" "$dir/seeds/$(echo "$f" | tr / _)"
    done < <(find "tests/data/$plugin" -type f | sort)
}

# libFuzzer stops at a finding: the target starts again on its corpus until
# its time is used up (a few restarts at most: a finding that recurs that often
# needs its fix first).
run_one() {
    local target=$1 plugin=${1#fuzz_} dict=() dir=$out/${1#fuzz_} end left runs=0
    mkdir -p "$dir/corpus" "$dir/artifacts"
    [ -f "fuzz/dict/$plugin.dict" ] && dict=(-dict="fuzz/dict/$plugin.dict")
    screen "$target" "$dir" || return 0
    : >"$dir/log"
    end=$(($(date +%s) + seconds))
    while left=$((end - $(date +%s))) && [ "$left" -gt 0 ] && [ "$runs" -lt 10 ]; do
        fuzz "$target" -max_total_time="$left" -print_final_stats=1 "${dict[@]}" -artifact_prefix="$dir/artifacts/" \
            "$dir/corpus" "$dir/seeds" >>"$dir/log" 2>&1 || true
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

printf '%-12s %12s %8s %8s %8s %s\n' target executions cov ft findings "set aside"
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
    aside=$(wc -l <"$dir/set-aside.txt" 2>/dev/null || echo '?')
    printf '%-12s %12s %8s %8s %8s %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$findings" "$aside"
done
# Each input set aside, and why: slow (over the timeout) or fails. A seed
# stays in tests/data; a corpus input waits in <plugin>/set-aside/.
for t in "${targets[@]}"; do
    sed "s/^/set aside: /" "$out/${t#fuzz_}/set-aside.txt" 2>/dev/null || true
done
