#!/usr/bin/env bash
# Builds korvex-update in release mode, runs every benchmark against the pad
# emulator (answering without delay unless a row says otherwise) and prints one
# table. Never part of the test suite's pass or fail: it exits 0 whenever it got
# its numbers, met or missed.
#
#   bench/run.sh [BUILD_DIR]        (default: build-bench in the source tree)
#
# Needs the packages of scripts/setup.sh (strace for the system-call count).
# Takes about three and a half minutes on 2 cores
# once built; a first build adds three to five.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-bench.XXXXXX")
# KORVEX_BENCH_KEEP=1 keeps the packages, transcripts and logs for a look.
pad_pids=()

cleanup() {
    local pid
    for pid in "${pad_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "${KORVEX_BENCH_KEEP:-0}" = 1 ]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'say "stopped: line $LINENO: $BASH_COMMAND"' ERR

say() { echo "bench: $*" >&2; }

# --- build -------------------------------------------------------------------
say "building in $build (Release)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEX_BUILD_BENCHMARKS=ON \
    -DKORVEX_BUILD_TESTS=OFF -DKORVEX_BUILD_WINDOW=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target korvex-measure korvex-bench-package \
    korvex-bench-reports korvex-bench-floor korvex-update-cli korvex-pad-emulator korvex-update \
    >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }

measure=$build/bench/korvex-measure
cli=$build/src/cli/korvex-update-cli
emulator=$build/emulator/korvex-pad-emulator
window=$build/src/window/korvex-update

# --- helpers -----------------------------------------------------------------
# key=value out of a korvex-measure result line.
field() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<<"$1"; }
# awk arithmetic on the arguments: calc 'expression' a b ...
calc() { local expr=$1; shift; awk -v a="${1:-0}" -v b="${2:-0}" -v c="${3:-0}" "BEGIN { print $expr }"; }
verdict() { # verdict 'condition on a, b and c' a [b [c]]
    if [ "$(calc "($1) ? 1 : 0" "$2" "${3:-0}" "${4:-0}")" = 1 ]; then echo met; else echo MISSED; fi
}

rows=()
row() { rows+=("| $1 | $2 | $3 | $4 |"); }

# start_pad DIR ARG...: a pad emulator serving in DIR; returns once its socket is there.
start_pad() {
    local dir=$1
    shift
    mkdir -p "$dir"
    "$emulator" --dir "$dir" "$@" >"$dir.out" 2>"$dir.err" &
    pad_pids+=($!)
    pad_pid=$!
    for _ in $(seq 500); do
        compgen -G "$dir/*.sock" >/dev/null && return 0
        sleep 0.01
    done
    say "the pad emulator did not come up: $(cat "$dir.err")"
    exit 1
}
# wait_pad: waits for the last pad to end by itself; its verdict line (if any) is in DIR.out.
wait_pad() { wait "$pad_pid" || true; }
stop_pad() { kill "$pad_pid" 2>/dev/null || true; wait "$pad_pid" 2>/dev/null || true; }

payload() { head -c "$2" /dev/urandom >"$1"; }

# Median and maximum of numbers, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
maximum() { sort -n | tail -1; }

# A transcript time stamp: first field of the first line matching the pattern.
# Nothing (not a failure) when a run broke off before that line.
stamp() { { grep -m1 -E "$2" "$1" || true; } | awk '{ print $1 }'; }
last_stamp() { { grep -E "$2" "$1" || true; } | tail -1 | awk '{ print $1 }'; }

# --- 1. boot-mode update, two 32 KiB images ------------------------------------
say "1. boot-mode update of two 32 KiB images (3 runs)"
payload "$work/main.bin" 32768
payload "$work/atmcu.bin" 32768
# The ATmcu version word goes to 0x80000000, so the ATmcu image starts past it.
"$cli" pack "$work/boot2.dat" --image "$work/main.bin" --version 1.51 \
    --image "$work/atmcu.bin" --version 1.51 --pid 1 --address 0x8000 2>/dev/null
images=2
writes=$((images * (32768 + 45) / 46))
floor_ms=$((images * 1000 + (writes + images) * 5))
boot_ratios=() boot_cpus=() boot_gaps=() boot_checks=() boot_loads=()
for run in 1 2 3; do
    start_pad "$work/pads-boot$run" --row 2 --exit-after-reset --timeout 120 \
        --transcript "$work/boot$run.tr" --verify-package "$work/boot2.dat"
    boot_loads+=("$(cut -d' ' -f1 /proc/loadavg)")
    result=$(KORVEX_HID_EMULATOR_DIR=$work/pads-boot$run "$measure" -- \
        "$cli" flash "$work/boot2.dat" --yes --no-verify 2>"$work/boot$run.cli")
    wait_pad
    check=$(head -1 "$work/pads-boot$run.out")
    check=${check%%:*}
    [ "$(field "$result" status)" = 0 ] || check="flash failed: $(tail -1 "$work/boot$run.cli")"
    boot_checks+=("$check")
    boot_ratios+=("$(calc 'sprintf("%.4f", b ? a / b : 0)' "$(field "$result" wall_ms)" "$floor_ms")")
    boot_cpus+=("$(field "$result" cpu_pct)")
    # Per write, as the pad saw it: from one image write request to the next.
    boot_gaps+=("$({ grep -E 'tool->pad  \[65\] 00 05 03 ' "$work/boot$run.tr" || true; } |
        awk '{ if (NR > 1) printf "%.3f\n", $1 - last; last = $1 }' | median)")
    [ "$run" = 1 ] && boot_rss=$(field "$result" maxrss_kib)
done
ratio=$(printf '%s\n' "${boot_ratios[@]}" | median)
ratio_low=$(printf '%s\n' "${boot_ratios[@]}" | sort -n | head -1)
ratio_high=$(printf '%s\n' "${boot_ratios[@]}" | maximum)
row "1 boot, 2 x 32 KiB: wall / protocol floor ${floor_ms} ms (median of 3; load average $(printf '%s ' "${boot_loads[@]}")at the runs' starts)" \
    "**$ratio** (runs $(printf '%s ' "${boot_ratios[@]}")= spread $(calc 'sprintf("%.4f", a - b)' "$ratio_high" "$ratio_low"); median write-to-write $(printf '%s ' "${boot_gaps[@]}")ms; pad: $(printf '%s ' "${boot_checks[@]}"))" \
    "≤ 1.005 quiet; ≤ 1.01 under a parallel build" \
    "$(verdict 'a <= 1.005' "$ratio") quiet; $(verdict 'a <= 1.01' "$ratio") loaded"
cpu=$(printf '%s\n' "${boot_cpus[@]}" | median)
row "1 boot: CPU (user+sys) / wall (median of 3)" \
    "**$cpu %** (runs $(printf '%s ' "${boot_cpus[@]}")%)" "≤ 2 %" "$(verdict 'a <= 2' "$cpu")"
row "1 boot: peak RSS" "$boot_rss KiB" "—" "info"

# --- 2. application-mode update, 64 KiB image --------------------------------------
# app_run NAME IMAGE_DAT [EMULATOR_ARG...]: one application-mode flash; sets
# result, check (the pad's verdict), and from the pad's transcript span_ms
# (start request to end command), turn_us (median time from the pad's data
# request to the tool's block) and blocks. With APP_TRANSCRIPT=0 no transcript
# is kept (it would slow the pad down on long runs) and those three are empty.
app_run() {
    local name=$1 package=$2
    shift 2
    local transcript=(--transcript "$work/$name.tr")
    [ "${APP_TRANSCRIPT:-1}" = 1 ] || transcript=()
    start_pad "$work/pads-$name" --row 0 --exit-after-end --timeout 300 "${transcript[@]}" \
        --verify-package "$package" "$@"
    result=$(KORVEX_HID_EMULATOR_DIR=$work/pads-$name "$measure" -- \
        "$cli" flash "$package" --yes --no-verify 2>"$work/$name.cli")
    wait_pad
    check=$(head -1 "$work/pads-$name.out")
    check=${check%%:*}
    [ "$(field "$result" status)" = 0 ] || check="flash failed: $(tail -1 "$work/$name.cli")"
    span_ms="" turn_us="" blocks=""
    [ "${APP_TRANSCRIPT:-1}" = 1 ] || return 0
    blocks=$(grep -c -E 'tool->pad  \[64\] 81 27 00 16 ' "$work/$name.tr" || true)
    local start end
    start=$(stamp "$work/$name.tr" 'tool->pad  \[64\] 81 05 00 1a ')
    end=$(last_stamp "$work/$name.tr" 'tool->pad  \[64\] 81 05 00 16 01 00 02 ')
    span_ms=$(calc 'sprintf("%.1f", b - a)' "$start" "$end")
    turn_us=$(awk '
        / pad->tool  \[64\] 81 05 00 16 01 00 14 / { asked = $1; next }
        / tool->pad / && asked != "" { printf "%.0f\n", ($1 - asked) * 1000; asked = "" }' \
        "$work/$name.tr" | median)
}

say "2. application-mode update of a 64 KiB image"
payload "$work/app64.bin" 65536
"$cli" pack "$work/app64.dat" --image "$work/app64.bin" --version 1.60 2>/dev/null
app_run app64 "$work/app64.dat"
wall=$(field "$result" wall_ms)
ratio=$(calc 'sprintf("%.3f", b ? a / b : 0)' "$wall" "$span_ms")
cpu=$(field "$result" cpu_pct)
row "2 app, 64 KiB, pad without delay: wall / pad's exchange span" \
    "$(printf '%.1f ms / %s ms = **%s**' "$wall" "$span_ms" "$ratio") (${blocks} blocks; tool's median turnaround ${turn_us} µs from request to block; pad: ${check})" \
    "≤ 1.03" "$(verdict 'a <= 1.03' "$ratio")"
row "2 app, 64 KiB: CPU (user+sys) / wall" \
    "$(field "$result" user_ms) + $(field "$result" sys_ms) ms = **$cpu %**" "≤ 2 %" \
    "$(verdict 'a <= 2' "$cpu")"
row "2 app, 64 KiB: peak RSS" "$(field "$result" maxrss_kib) KiB" "—" "info"

# The same with a pad that takes 1 ms for each answer, the interval of a
# full-speed USB interrupt endpoint: the pad then has a pace of its own. Three
# runs for the CPU share, then one more under strace for the system calls.
paced_cpus=() paced_ratios=() paced_checks=() paced_per_block=()
for run in 1 2 3; do
    app_run "app64paced$run" "$work/app64.dat" --answer-delay 1
    paced_cpus+=("$(field "$result" cpu_pct)")
    paced_ratios+=("$(calc 'sprintf("%.3f", b ? a / b : 0)' "$(field "$result" wall_ms)" "$span_ms")")
    paced_per_block+=("$(calc 'sprintf("%.1f", c ? 1000 * (a + b) / c : 0)' "$(field "$result" user_ms)" "$(field "$result" sys_ms)" "$blocks")")
    paced_checks+=("$check")
done
cpu=$(printf '%s\n' "${paced_cpus[@]}" | median)
ratio=$(printf '%s\n' "${paced_ratios[@]}" | median)
row "2b app, 64 KiB, pad answering after 1 ms: wall / span; CPU (median of 3)" \
    "**$ratio**; CPU **$cpu %** (runs $(printf '%s ' "${paced_cpus[@]}")%), $(printf '%s ' "${paced_per_block[@]}")µs per block (pads: $(printf '%s ' "${paced_checks[@]}"))" \
    "≤ 1.03; ≤ 1 %" "$(verdict 'a <= 1.03 && b <= 1' "$ratio" "$cpu")"
# System calls of the whole process (start and exit included) per block; the
# pad is the same 1 ms pad, so the tool waits in the kernel as it would.
if command -v strace >/dev/null; then
    start_pad "$work/pads-strace" --row 0 --exit-after-end --timeout 300 --answer-delay 1
    KORVEX_HID_EMULATOR_DIR=$work/pads-strace strace -f -c -o "$work/strace.txt" \
        "$cli" flash "$work/app64.dat" --yes --no-verify >/dev/null 2>&1 || true
    wait_pad
    # strace -c: "% time, seconds, usecs/call, calls, [errors,] syscall"; calls is field 4.
    total_calls=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
    top_calls=$(awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" { print $NF, $4 }' "$work/strace.txt" |
        sort -k2 -n -r | head -4 | awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }')
    row "2b app: system calls per block (strace -c -f, whole process, 2048 blocks)" \
        "**$(calc 'sprintf("%.2f", a / 2048)' "$total_calls")** ($total_calls in all; most: $top_calls)" \
        "fewer than the 3.25 before (6665 in all)" "$(verdict 'a / 2048 < 3.25' "$total_calls")"
else
    row "2b app: system calls per block" "strace not installed (scripts/setup.sh)" "fewer than the 3.25 before" "—"
fi

# --- 2c. the machine's own floor --------------------------------------------------
# The same two loops with nothing of the tool in them (bench/platform_floor.cpp),
# three times: what a wake-up and an exchange cost here, whatever the tool does.
say "2c. the machine's floor for a sleep and an exchange (3 runs)"
floor_lines=()
for _ in 1 2 3; do floor_lines+=("$("$build/bench/korvex-bench-floor")"); done
floor_field() { for line in "${floor_lines[@]}"; do field "$line" "$1"; done; }
floor_runs() { floor_field "$1" | tr '\n' ' '; }
row "2c machine floor: a 5 ms sleep to a deadline (slack 1 ns), late by (median of 3 runs of 400: their medians; their means)" \
    "$(floor_field sleep_late_us_median | median) µs; $(floor_field sleep_late_us_mean | median) µs (runs: $(floor_runs sleep_late_us_mean)µs)" "—" "info"
row "2c machine floor: a bare boot write cycle (send, sleep to 5 ms after it, read): mean above 5 ms; CPU (median of 3)" \
    "$(floor_field boot_cycle_late_us_mean | median) µs per cycle (runs: $(floor_runs boot_cycle_late_us_mean)µs) = $(calc 'sprintf("%.4f", 1 + a / 5000)' "$(floor_field boot_cycle_late_us_mean | median)") of 5 ms; CPU $(floor_field boot_cpu_pct | median) % (runs: $(floor_runs boot_cpu_pct)%)" "—" "info"
row "2c machine floor: a bare block exchange with a 1 ms pad (blocking receive, send), CPU (median of 3)" \
    "$(floor_field app_cpu_us_per_block | median) µs per block = $(floor_field app_cpu_pct | median) % (runs: $(floor_runs app_cpu_pct)%)" "—" "info"

# --- 3. peak memory across package sizes -------------------------------------------
# The package is held whole in memory, so a 16 MiB package (the largest the
# tool reads) may take its 15 MiB more than a 1 MiB one, and nothing else: peak
# RSS of the same run varies by some 300 KiB from one run to the next, so the
# small package is run three times and the large one may exceed the largest of
# those by no more than 15 MiB + max(256 KiB, their spread). A leak per request
# would show as megabytes more on the 16 MiB runs (half a million blocks in
# application mode).
say "3. peak memory with 1 MiB and 16 MiB packages"
for size in 1 16; do
    payload "$work/big$size.bin" $((size * 1024 * 1024 - 28))
    "$cli" pack "$work/big$size.dat" --image "$work/big$size.bin" --version 1.70 2>/dev/null
done
# boot_bounded SIZE: boot mode writes 46 bytes per 5 ms (16 MiB would take an
# hour), so a run is measured over its first 4 s (package checks, information
# query, erase and some 500 writes) and then ended with SIGTERM.
boot_bounded() {
    start_pad "$work/pads-bootbig" --row 2
    KORVEX_HID_EMULATOR_DIR=$work/pads-bootbig "$measure" --term-after 4000 -- \
        "$cli" flash "$work/big$1.dat" --yes --no-verify 2>/dev/null
    stop_pad
    rm -rf "$work/pads-bootbig"
}
boot_small=() boot_large=() app_small=() app_checks=()
for _ in 1 2 3; do
    boot_small+=("$(field "$(boot_bounded 1)" maxrss_kib)")
    boot_large+=("$(field "$(boot_bounded 16)" maxrss_kib)")
    # Application mode runs to the end at the emulator's pace.
    APP_TRANSCRIPT=0 app_run appsmall "$work/big1.dat"
    rm -rf "$work/pads-appsmall"
    app_small+=("$(field "$result" maxrss_kib)")
    app_checks+=("$check")
done
# The 16 MiB application run (half a million blocks, minutes on a busy machine)
# is ended after 15 s: by then it has sent several times the 32768 blocks of a
# whole 1 MiB run, and it has read the whole 16 MiB package at its start.
start_pad "$work/pads-applarge" --row 0
result=$(KORVEX_HID_EMULATOR_DIR=$work/pads-applarge "$measure" --term-after 15000 -- \
    "$cli" flash "$work/big16.dat" --yes --no-verify 2>"$work/applarge.cli")
stop_pad
app_large=$(field "$result" maxrss_kib)
app_large_reached=$(grep -o 'progress [0-9]*% [0-9]*' "$work/applarge.cli" | tail -1 |
    awk '{ printf "%.0f", $3 / 32 }')
# flat_row LABEL LARGE SMALL...: the verdict on the large run(s) against the small ones.
flat_row() {
    local label=$1 large=$2
    shift 2
    local low high
    low=$(printf '%s\n' "$@" | sort -n | head -1)
    high=$(printf '%s\n' "$@" | sort -n | tail -1)
    row "$label" "$(printf '%s ' "$@")KiB → $large KiB" \
        "bounded: ≤ largest small run + 15 MiB + max(256 KiB, spread)" \
        "$(verdict 'c <= b + 15360 + ((b - a) > 256 ? (b - a) : 256)' "$low" "$high" "$large")"
}
flat_row "3 boot, first 4 s: peak RSS 1 MiB (3 runs) → 16 MiB (largest of 3)" \
    "$(printf '%s\n' "${boot_large[@]}" | sort -n | tail -1)" "${boot_small[@]}"
flat_row "3 app: peak RSS 1 MiB, whole runs (3; pads: $(printf '%s ' "${app_checks[@]}")) → 16 MiB, first 15 s (≥ ${app_large_reached:-0} blocks)" \
    "$app_large" "${app_small[@]}"

# --- 4. window start-up to the first shown frame -------------------------------------
say "4. window start-up"
# window_runs N DIR: N start-ups with the pads in DIR; prints mark_ms and maxrss_kib lines.
window_runs() {
    local n=$1 dir=$2 i
    for i in $(seq "$n"); do
        KORVEX_HID_EMULATOR_DIR=$dir QT_QPA_PLATFORM=offscreen KORVEX_EXIT_AFTER_SHOWN=1 \
            "$measure" --mark shown -- "$window" 2>/dev/null
    done
}
mkdir -p "$work/pads-none"
window_runs 1 "$work/pads-none" >/dev/null # fonts and libraries into the page cache
window_runs 7 "$work/pads-none" >"$work/win-none.txt"
start_pad "$work/pads-silent" --row 0 --no-version-answer
window_runs 5 "$work/pads-silent" >"$work/win-silent.txt"
stop_pad
start_pad "$work/pads-silentboot" --row 2 --drop-answer all
window_runs 5 "$work/pads-silentboot" >"$work/win-silentboot.txt"
stop_pad
marks() { while read -r line; do field "$line" mark_ms; done <"$1"; }
rss() { while read -r line; do field "$line" maxrss_kib; done <"$1"; }
window_row() { # window_row LABEL FILE RUNS
    local ms
    ms=$(marks "$2" | median)
    row "4 window, $1: start to first shown frame (median of $3, max)" \
        "**$ms ms** (max $(marks "$2" | maximum) ms)" "≤ 300 ms" "$(verdict 'a >= 0 && a <= 300' "$ms")"
}
window_row "no pad" "$work/win-none.txt" 7
window_row "silent application pad" "$work/win-silent.txt" 5
window_row "silent boot-mode pad" "$work/win-silentboot.txt" 5
row "4 window: peak RSS (no pad; silent pad)" \
    "$(rss "$work/win-none.txt" | median) KiB; $(rss "$work/win-silent.txt" | median) KiB" "—" "info"

# --- 5. Google Benchmark programs -------------------------------------------------
say "5. package walk and report coding"
for program in korvex-bench-package korvex-bench-reports; do
    TMPDIR=$work "$build/bench/$program" --benchmark_min_time=0.2 --benchmark_format=csv \
        2>/dev/null >"$work/$program.csv"
done
while IFS=, read -r name iterations real cpu unit bytes _; do
    name=${name//\"/}
    [[ $name == BM_* ]] || continue
    extra=""
    [ -n "$bytes" ] && extra=" ($(calc 'sprintf("%.0f", a / 1048576)' "$bytes") MiB/s)"
    row "5 $name" "$(printf '%.3g %s real, %.3g %s CPU' "$real" "$unit" "$cpu" "$unit") per call$extra" "—" "info"
done < <(cat "$work/korvex-bench-package.csv" "$work/korvex-bench-reports.csv")

# --- 6. every pad at once ---------------------------------------------------------
# flash --all on 4 emulated bootloaders against flash on one, with the package of
# row 1: each pad has its own worker, so four take as long as one.
say "6. flash --all on 4 boot-mode pads against flash on one"
# all_run NAME PADS [CLI_ARG...]: PADS named bootloaders in one directory, each
# checking its flash against the package and ending after its reset; sets
# result and checks (each pad's verdict).
all_run() {
    local name=$1 count=$2 i pids=()
    shift 2
    mkdir -p "$work/pads-$name"
    for i in $(seq "$count"); do
        "$emulator" --dir "$work/pads-$name" --row 2 --name "p$i" --exit-after-reset --timeout 120 \
            --verify-package "$work/boot2.dat" >"$work/$name-p$i.out" 2>"$work/$name-p$i.err" &
        pids+=($!)
        pad_pids+=($!)
    done
    for _ in $(seq 500); do
        [ "$(compgen -G "$work/pads-$name/*.sock" | wc -l)" -ge "$count" ] && break
        sleep 0.01
    done
    result=$(KORVEX_HID_EMULATOR_DIR=$work/pads-$name "$measure" -- \
        "$cli" flash "$work/boot2.dat" --yes --no-verify "$@" 2>"$work/$name.cli")
    for i in "${pids[@]}"; do wait "$i" || true; done
    checks=""
    for i in $(seq "$count"); do
        local check
        check=$(head -1 "$work/$name-p$i.out")
        checks+="${check%%:*} "
    done
    [ "$(field "$result" status)" = 0 ] || checks="flash failed: $(tail -1 "$work/$name.cli")"
}
all_run one 1
one_ms=$(field "$result" wall_ms)
one_checks=$checks
all_run four 4 --all
four_ms=$(field "$result" wall_ms)
ratio=$(calc 'sprintf("%.4f", b ? a / b : 0)' "$four_ms" "$one_ms")
row "6 boot, 2 x 32 KiB: wall of flash --all on 4 pads / wall of flash on 1" \
    "$(printf '%.1f ms / %.1f ms = **%s**' "$four_ms" "$one_ms" "$ratio") (CPU $(field "$result" cpu_pct) %; pads: ${one_checks}/ ${checks})" \
    "≤ 1.05" "$(verdict 'a > 0 && a <= 1.05' "$ratio")"

# --- the table ---------------------------------------------------------------------
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "korvex-update benchmarks, $(date -u +%Y-%m-%d), $(nproc) cores, load average at the end: $load"
echo
echo "| measurement | result | target | verdict |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
