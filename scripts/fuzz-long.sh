#!/bin/sh
# The long fuzzing run: every fuzz target (or the TARGETs named, such as
# http) for RUNS executions (10 million unless given; a million for policy,
# each of whose executions is a whole schedule), each from its seed
# corpus into a working corpus that it keeps in build/fuzz/corpus, then one
# table of what each run did. A target that finds a fault stops the script,
# with the input that shows it in build/fuzz/.
set -eu
cd "$(dirname "$0")/.."
given_runs=${1:-}
[ $# -gt 0 ] && shift
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
cd build/fuzz
table=""
targets=${*:-$(ls bin | sed -n 's/_fuzzer$//p')}
for name in $targets; do
    fuzzer=bin/${name}_fuzzer
    runs=${given_runs:-10000000}
    [ -z "$given_runs" ] && [ "$name" = policy ] && runs=1000000
    mkdir -p "corpus/$name"
    echo "== $name: $runs executions"
    start=$(date +%s)
    "$fuzzer" -runs="$runs" -close_fd_mask=1 -print_final_stats=1 "corpus/$name" "../../fuzz/corpus/$name" \
        2>"$name.log"
    seconds=$(($(date +%s) - start))
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$name.log")
    coverage=$(grep -o 'cov: [0-9]*' "$name.log" | tail -n 1 | cut -d' ' -f2)
    # When coverage last grew: the first line that reports the final figure.
    grew=$(grep -E "^#[0-9]+.*cov: $coverage " "$name.log" | head -n 1 | sed 's/^#\([0-9]*\).*/\1/')
    # When the corpus last changed: the last line that reports a new or shorter input.
    last_new=$(grep -E '^#[0-9]+.*(NEW|REDUCE)' "$name.log" | tail -n 1 | sed 's/^#\([0-9]*\).*/\1/')
    inputs=$(ls "corpus/$name" | wc -l)
    table="$table$(printf '| %s | %s | %s s | %s | %s | %s | %s |' "$name" "$executed" "$seconds" "$coverage" \
        "${grew:-0}" "$inputs" "${last_new:-0}")
"
done
echo
echo "| target | executions | time | coverage (edges) | coverage last grew at execution | corpus inputs |" \
    "last new or reduced input at execution |"
echo "|---|---|---|---|---|---|---|"
printf '%s' "$table"
