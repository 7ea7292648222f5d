# Sourced by bench/run: the window figures. Times in ms and memory in MB: less is
# better, so these rows use row_lower (ratio = peer / ours).

# Start-up to the end of the first paint, and the peak working set after 1.5 s idle:
# the launcher's test-hooks build (which alone writes the paint mark) beside a minimal
# Win32 window that paints once, started alternately by one driver (after one
# uncounted run of each, which pays for starting Wine's desktop).
bench_startup() {
    local out ours peer
    out=$(wine "$VDL_BUILD/bench/bench_startup.exe" \
        "$(winpath "$VDL_BUILD/cmd/launcher/VendralLauncherTestHooks.exe")" \
        "$(winpath "$VDL_BUILD/bench/bench_minimal_window.exe")" "$(winpath "$work/startup")" \
        $((RUNS * 2 + 1)) 2>&1 | tr -d '\r')
    [[ "$out" =~ startup\ [0-9.]+\ [0-9.]+ ]] || { echo "bench_startup: $out" >&2; return 1; }
    read -r _ ours peer < <(grep '^startup' <<<"$out")
    row_lower "Start-up to first paint, ms" "$ours" "$peer" "minimal Win32 window painting once (goal: ratio >= 0.77, at most 1.3x it)"
    # Where our start-up spends its time and memory, step by step (ms from process
    # creation, working set in MB at the end of the step).
    grep '^step' <<<"$out" | sed 's/^step /  start-up step: /' >&2 || true
    read -r _ ours peer < <(grep '^memory' <<<"$out")
    row_lower "Peak working set when idle, MB" "$ours" "$peer" "the same minimal window (goal: ours <= 30)"
    # A first start has no frame kept from an earlier one: it decodes and scales the skin.
    read -r _ ours peer < <(grep '^firststart' <<<"$out")
    row_lower "Start-up to first paint, first start, ms" "$ours" "$peer" "minimal Win32 window painting once"
    read -r _ ours peer < <(grep '^firstmemory' <<<"$out")
    row_lower "Peak working set when idle, first start, MB" "$ours" "$peer" "the same minimal window"
}

# bench_ui_runs <line>: the two numbers of that line of bench_ui, one run each a line.
bench_ui_runs() {
    local i out
    for ((i = 0; i < RUNS; i++)); do
        out=$(wine "$VDL_BUILD/bench/bench_ui.exe" 2>&1 | tr -d '\r')
        grep "^$1 " <<<"$out" || { echo "bench_ui: $out" >&2; return 1; }
    done
}

bench_frame() {
    local lines
    lines=$(bench_ui_runs frame) || return 1
    row_lower "One frame with the download panel, ms" "$(median $(awk '{print $2}' <<<"$lines"))" \
        "$(median $(awk '{print $3}' <<<"$lines"))" "skin copy + HALFTONE stretch per frame, as before (goal <= 8)"
}

bench_region() {
    local lines
    lines=$(bench_ui_runs region) || return 1
    grep -q ' NO$' <<<"$lines" && echo "warning: the two window shapes differ" >&2
    row_lower "Window shape from the skin, ms" "$(median $(awk '{print $2}' <<<"$lines"))" \
        "$(median $(awk '{print $3}' <<<"$lines"))" "CreateRectRgn + CombineRgn per run (goal <= 20)"
}

# The UI thread's CPU time while a whole client installs and every progress
# repaint is painted, as a share of one core. No program to compare with: the
# peer column holds the goal.
bench_download_cpu() {
    local url i out share=() paints=()
    install_bench_nginx || return 1
    url=$(install_bench_client) || return 1
    for ((i = 0; i < RUNS; i++)); do
        out=$(wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$work/install-client-cpu")" cpu 2>&1 |
            tr -d '\r')
        [[ "$out" =~ ^[0-9.]+\ [0-9.]+\ [0-9]+$ ]] || { echo "bench_install: $out" >&2; return 1; }
        share+=("$(awk '{printf "%.1f", 100 * $2 / $1}' <<<"$out")")
        paints+=("$(awk '{printf "%.1f", $3 / $1}' <<<"$out")")
    done
    rm -rf "$work/install-client-cpu"
    row_lower "UI CPU while installing, % of a core" "$(median "${share[@]}")" "10.0" \
        "goal, not a program ($(median "${paints[@]}") paints/s)"
}
