# Sourced by bench/run: the whole-client figures. A synthetic client of about
# 2.2 GiB with a realistic mix (four archives of 320 to 512 MiB, four of 96 MiB,
# 300 small files of 10 to 900 KiB, Wow.exe) served by the test nginx.

bench_client_www() { printf '%s/bench-client2' "${VDL_NGINX_ROOT:-$VDL_BUILD/www}"; }

# The client's relative paths and sizes in bytes, one "path size" a line, in manifest order.
bench_client_layout() {
    local i n=0 mib
    for mib in 512 448 384 320; do
        printf 'Data/archive-%d.MPQ %d\n' "$n" $((mib * 1048576))
        n=$((n + 1))
    done
    for ((i = 0; i < 4; i++)); do printf 'Data/enUS/patch-enUS-%d.MPQ %d\n' "$i" $((96 * 1048576)); done
    for ((i = 0; i < 300; i++)); do printf 'Interface/Icons/icon-%03d.blp %d\n' "$i" $(((i * 7919 % 890 + 10) * 1024)); done
}

# The files an update replaces: one 96 MiB archive and every 20th small file,
# about 5% of the client by bytes and by count.
bench_update_paths() {
    printf 'Data/enUS/patch-enUS-3.MPQ\n'
    bench_client_layout | awk '/^Interface/ && (NR - 9) % 20 == 0 {print $1}'
}

# "16 files, 103 MiB": what the update replaces.
bench_update_share() {
    bench_client_layout | awk 'NR == FNR {want[$1] = 1; next} ($1 in want) {n++; b += $2}
        END {printf "%d files, %.0f MiB", n, b / 1048576}' <(bench_update_paths) -
}

# Makes the client, its full-client manifest and an update manifest below the
# nginx root once; prints the full-client manifest URL.
install_bench_client() {
    local port="${VDL_NGINX_PORT:-18480}" dir f size digest i
    dir=$(bench_client_www)
    if [ ! -f "$dir/client-manifest.json" ]; then
        echo "making the benchmark client in $dir (about 2.2 GiB, once)" >&2
        rm -rf "$dir" && mkdir -p "$dir"
        while read -r f size; do
            mkdir -p "$dir/$(dirname "$f")"
            # head ends openssl early on purpose: judge the result by its size.
            openssl enc -aes-128-ctr -nosalt -pass "pass:vendral-$f" -in /dev/zero 2>/dev/null |
                head -c "$size" >"$dir/$f"
            [ "$(stat -c %s "$dir/$f")" -eq "$size" ] || { echo "could not write $dir/$f" >&2; return 1; }
        done < <(bench_client_layout)
        printf 'MZ bench client\n' >"$dir/Wow.exe"
        (cd "$dir" && { echo Wow.exe; bench_client_layout | cut -d' ' -f1; } | xargs sha256sum) >"$dir/SHA256SUMS"
        for kind in client update; do
            {
                if [ $kind = client ]; then
                    printf '{"type":"vendral-full-client","version":"bench","files":['
                else
                    printf '{"version":"bench-update","files":['
                fi
                i=0
                while read -r digest f; do
                    # An update may not replace executables.
                    [ $kind = update ] && [ "$f" = Wow.exe ] && continue
                    size=$(stat -c %s "$dir/$f")
                    [ $i -gt 0 ] && printf ','
                    printf '{"path":"%s","url":"http://127.0.0.1:%s/bench-client2/%s","sha256":"%s","size":%s}' \
                        "$f" "$port" "$f" "$digest" "$size"
                    i=$((i + 1))
                done <"$dir/SHA256SUMS"
                printf ']}\n'
            } >"$dir/$kind-manifest.json.tmp" && mv "$dir/$kind-manifest.json.tmp" "$dir/$kind-manifest.json"
        done
    fi
    # Made under another port (the test nginx takes the first free one): the URLs follow it.
    if ! grep -q "127.0.0.1:$port/" "$dir/client-manifest.json"; then
        for kind in client update; do
            sed -i -e "s#http://127.0.0.1:[0-9]*/bench-client2/#http://127.0.0.1:$port/bench-client2/#g" \
                "$dir/$kind-manifest.json"
        done
    fi
    printf 'http://127.0.0.1:%s/bench-client2/client-manifest.json' "$port"
}

install_bench_nginx() {
    curl -s -o /dev/null "http://127.0.0.1:${VDL_NGINX_PORT:-18480}/" || "$root/tests/nginx/start" >/dev/null
}

# The installed client the verify and update figures work on.
installed_bench_client() {
    local url=$1 root_dir="$work/install-client2"
    if [ ! -f "$root_dir/Wow.exe" ]; then
        wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$root_dir")" install >/dev/null 2>&1 ||
            return 1
    fi
    printf '%s' "$root_dir"
}

# mb_per_s <bytes> <seconds>
mb_per_s() { awk "BEGIN{printf \"%.1f\", $1 / $2 / 1e6}"; }

# "<MB/s>" of one bench_install run: install <url> into <root> with <connections>.
install_rate() {
    local out
    out=$(wine "$VDL_BUILD/bench/bench_install.exe" "$1" "$(winpath "$2")" install "$3" 2>&1 | tr -d '\r')
    [[ "$out" =~ ^[0-9.]+\ [0-9]+$ ]] || { echo "bench_install: $out" >&2; return 1; }
    rm -rf "$2"
    awk '{printf "%.1f", $2 / $1 / 1e6}' <<<"$out"
}

bench_install_client() {
    local url root_dir one=() four=() bare=() writer=() writers=() peer=() i out bytes start end urls readmode=read
    install_bench_nginx || return 1
    url=$(install_bench_client) || return 1
    root_dir="$work/install-client-fresh"
    urls=$(grep -o '"url":"[^"]*"' "$(bench_client_www)/client-manifest.json" | cut -d'"' -f4)
    bytes=$(awk '{n += $2} END {print n + 16}' < <(bench_client_layout))
    for ((i = 0; i < RUNS; i++)); do
        one+=("$(install_rate "$url" "$root_dir" 1)") || return 1
        four+=("$(install_rate "$url" "$root_dir" 4)") || return 1
        out=$(wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$root_dir")" $readmode 2>&1 | tr -d '\r')
        [[ "$out" =~ ^[0-9.]+\ [0-9]+$ ]] || { echo "bench_install: $out" >&2; return 1; }
        bare+=("$(awk '{printf "%.1f", $2 / $1 / 1e6}' <<<"$out")")
        # The peers that do an installer's work on the disk too: one writing loop, and four at once.
        out=$(wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$root_dir")" write 1 2>&1 | tr -d '\r')
        [[ "$out" =~ ^[0-9.]+\ [0-9]+$ ]] || { echo "bench_install: $out" >&2; return 1; }
        writer+=("$(awk '{printf "%.1f", $2 / $1 / 1e6}' <<<"$out")")
        out=$(wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$root_dir")" write 4 2>&1 | tr -d '\r')
        [[ "$out" =~ ^[0-9.]+\ [0-9]+$ ]] || { echo "bench_install: $out" >&2; return 1; }
        writers+=("$(awk '{printf "%.1f", $2 / $1 / 1e6}' <<<"$out")")
        rm -rf "$work/curl-client" && mkdir -p "$work/curl-client"
        start=$(now)
        (cd "$work/curl-client" && xargs curl -s --remote-name-all <<<"$urls")
        end=$(now)
        rm -rf "$work/curl-client"
        peer+=("$(mb_per_s "$bytes" "$(awk "BEGIN{print $end - $start}")")")
    done
    row "Full client install, 1 connection, MB/s" "$(median "${one[@]}")" "$(median "${writer[@]}")" \
        "bare WinHTTP loop writing each file, 1 MiB reads and writes (goal >= 0.9)"
    row "Full client install, 1 connection, MB/s" "$(median "${one[@]}")" "$(median "${bare[@]}")" \
        "bare WinHTTP loop, 1 MiB reads, nothing written"
    row "Full client install, 4 connections, MB/s" "$(median "${four[@]}")" "$(median "${writers[@]}")" \
        "four writing WinHTTP loops at once over the same files (goal >= 0.9)"
    row "Full client install, 4 connections, MB/s" "$(median "${four[@]}")" "$(median "${bare[@]}")" \
        "bare WinHTTP loop, one connection (goal >= 1.5)"
    row "Full client install, 4 connections, MB/s" "$(median "${four[@]}")" "$(median "${peer[@]}")" \
        "curl (Linux), one connection, nothing hashed (goal >= 0.5)"
}

# A manifest for a server on another port: the benchmark client's manifest with
# its port replaced, plus a base URL and mirrors when given (ports).
bench_manifest_on() {
    local port=$1 mirrors="" p
    shift
    for p in "$@"; do mirrors+="${mirrors:+,}\"http://127.0.0.1:$p/bench-client2/\""; done
    sed -e "s#http://127.0.0.1:[0-9]*/bench-client2/#http://127.0.0.1:$port/bench-client2/#g" \
        "$(bench_client_www)/client-manifest.json" |
        if [ -n "$mirrors" ]; then
            sed -e "s#^{#{\"baseUrl\":\"http://127.0.0.1:$port/bench-client2/\",\"mirrors\":[$mirrors],#"
        else
            cat
        fi
}

# shaped_rates <name> <filter>: the install of the benchmark client, its manifest
# passed through <filter> (a function reading and writing the manifest), from an
# nginx of its own that limits each connection to 16 MB/s; prints "<4 connections>
# <1 connection>", medians in MB/s.
shaped_rates() {
    local name=$1 filter=$2 www port one=() four=() i manifest url
    install_bench_nginx || return 1
    install_bench_client >/dev/null || return 1
    www=$(dirname "$(bench_client_www)")
    "$root/tests/nginx/instance" start "bench-$name" "$www" 16m || return 1
    port=$(cat "$VDL_BUILD/nginx-bench-$name/port")
    manifest="$(bench_client_www)/$name-manifest.json"
    url="http://127.0.0.1:$port/bench-client2/$name-manifest.json"
    bench_manifest_on "$port" | "$filter" >"$manifest"
    for ((i = 0; i < RUNS; i++)); do
        one+=("$(install_rate "$url" "$work/$name-client" 1)") || break
        four+=("$(install_rate "$url" "$work/$name-client" 4)") || break
    done
    "$root/tests/nginx/instance" stop "bench-$name"
    rm -f "$manifest"
    printf '%s %s' "$(median "${four[@]}")" "$(median "${one[@]}")"
}

# The four 96 MiB archives and the 300 small files: the large archives left out.
without_large_archives() { sed -e 's#{"path":"Data/archive-[^}]*},##g'; }
# Wow.exe and the 512 MiB archive alone, so only ranges can use more than one connection.
only_largest_archive() {
    grep -o '{"path":"\(Wow.exe\|Data/archive-0.MPQ\)"[^}]*}' | paste -sd, |
        sed -e 's#^#{"type":"vendral-full-client","version":"bench","files":[#' -e 's#$#]}#'
}

# Shaped links: many files over 4 connections against 1.
bench_install_shaped() {
    local rates
    rates=$(shaped_rates shaped without_large_archives) || return 1
    row "Install, 16 MB/s per connection, MB/s" ${rates% *} ${rates#* } \
        "the same install with 1 connection (goal >= 3)"
}

# One large file over shaped links: 4 connections (in ranges) against 1.
bench_install_ranges() {
    local rates
    rates=$(shaped_rates ranges only_largest_archive) || return 1
    row "One 512 MiB file, 16 MB/s per conn., MB/s" ${rates% *} ${rates#* } \
        "the same install with 1 connection (ranges: goal >= 3)"
}

# The body bytes of the benchmark client's files that an nginx instance sent in the
# requests its access log holds (tests/nginx/instance logs "sent=<bytes>" last).
client_bytes_sent() {
    [ -f "$1" ] || { echo 0; return; }
    awk '$2 ~ /^\/bench-client2\// && $2 !~ /manifest\.json$/ {sub(/^sent=/, "", $NF); n += $NF}
        END {printf "%.0f\n", n}' "$1"
}

# The first server is stopped half-way through the install (after half the time the
# same install took with no failure; 0.5 s more for Wine's start); the files go on
# from the mirror. Peer: the same two servers with no failure. The mirror's access
# log proves the stop came before the end: the mirror, asked only once the first
# server fails, sent part of the client (the first server sent the rest, less the
# bytes it had in flight, which are fetched again); otherwise the row fails. The
# first server's own log cannot tell: nginx logs no request cut off by its stop.
bench_install_mirror() {
    local www pa pb url ok=() failed=() shares=() i bytes root_dir="$work/mirror-client" out watcher mode mirror
    install_bench_nginx || return 1
    install_bench_client >/dev/null || return 1
    www=$(dirname "$(bench_client_www)")
    # Wow.exe included: the mirror may serve it too.
    bytes=$(awk '{n += $2} END {printf "%.0f\n", n + 16}' < <(bench_client_layout))
    for ((i = 0; i < RUNS; i++)); do
        for mode in ok failed; do
            "$root/tests/nginx/instance" start bench-first "$www" || return 1
            "$root/tests/nginx/instance" start bench-mirror "$www" || return 1
            pa=$(cat "$VDL_BUILD/nginx-bench-first/port")
            pb=$(cat "$VDL_BUILD/nginx-bench-mirror/port")
            bench_manifest_on "$pa" "$pb" >"$(bench_client_www)/mirror-manifest.json"
            url="http://127.0.0.1:$pa/bench-client2/mirror-manifest.json"
            rm -rf "$root_dir"
            watcher=""
            if [ $mode = failed ]; then
                # Half the time the same install took with both servers up: about half the bytes.
                (
                    sleep "$(awk -v b="$bytes" -v r="${ok[-1]}" 'BEGIN{printf "%.2f", b / r / 1e6 / 2 + 0.5}')"
                    "$root/tests/nginx/instance" stop bench-first
                ) &
                watcher=$!
            fi
            out=$(install_rate "$url" "$root_dir" 4) || out=""
            [ -n "$watcher" ] && { kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null; }
            "$root/tests/nginx/instance" stop bench-first
            "$root/tests/nginx/instance" stop bench-mirror
            [ -n "$out" ] || return 1
            if [ $mode = ok ]; then
                ok+=("$out")
                continue
            fi
            failed+=("$out")
            mirror=$(client_bytes_sent "$VDL_BUILD/nginx-bench-mirror/logs/access.log")
            if [ "$mirror" -eq 0 ] || [ "$mirror" -ge "$bytes" ]; then
                echo "install_mirror: the first server was not stopped during the install: the mirror sent" \
                    "$mirror of $bytes bytes" >&2
                return 1
            fi
            shares+=("$(awk -v a="$mirror" -v b="$bytes" 'BEGIN{printf "%.0f", 100 * a / b}')")
        done
    done
    rm -f "$(bench_client_www)/mirror-manifest.json"
    row "Install, first server stopped halfway, MB/s" "$(median "${failed[@]}")" "$(median "${ok[@]}")" \
        "the same install with both servers up (the mirror sent $(median "${shares[@]}")% after the stop; goal >= 0.8)"
}

# served_mib <instance>: the MiB of file bodies an nginx of tests/nginx/instance
# sent, from its access log (the manifest left out).
served_mib() {
    awk '!/manifest\.json/ {for (i = 1; i <= NF; i++) if ($i ~ /^sent=[0-9]+$/) {sub(/^sent=/, "", $i); s += $i}}
        END {printf "%.0f", s / 1048576}' "$VDL_BUILD/nginx-$1/logs/access.log"
}

# largest_share "a/b/c": the largest of the three as a percentage of their sum.
largest_share() {
    awk -F/ '{t = $1 + $2 + $3; l = $1; if ($2 > l) l = $2; if ($3 > l) l = $3; printf "%.0f", (t > 0 ? 100 * l / t : 0)}' <<<"$1"
}

# Three servers, the manifest's host and two mirrors: the MiB each sent for
# installs with 4 connections, RUNS of them with "spread": true, each as another
# player (a new installation value), and one without "spread". The figure is the
# largest server's share of the bytes of the spread installs together (a third
# is even); peer: the install without spreading, where the manifest's host sends
# everything.
bench_install_spread() {
    local www mode n ports url out mib i runs total=(0 0 0) each=() plain value
    install_bench_nginx || return 1
    install_bench_client >/dev/null || return 1
    www=$(dirname "$(bench_client_www)")
    value="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Vendral/Updater/spread-value"
    for ((i = 0; i <= RUNS; i++)); do
        mode=spread
        [ $i = "$RUNS" ] && mode=plain
        ports=()
        for n in a b c; do
            "$root/tests/nginx/instance" start "bench-spread-$n" "$www" || return 1
            ports+=("$(cat "$VDL_BUILD/nginx-bench-spread-$n/port")")
        done
        bench_manifest_on "${ports[@]}" |
            if [ $mode = spread ]; then sed -e 's#"mirrors":\[#"spread":true,"mirrors":[#'; else cat; fi \
                >"$(bench_client_www)/spread-manifest.json"
        url="http://127.0.0.1:${ports[0]}/bench-client2/spread-manifest.json"
        rm -f "$value"
        out=$(install_rate "$url" "$work/spread-client" 4) || out=""
        mib=""
        for n in a b c; do mib+="${mib:+/}$(served_mib "bench-spread-$n")"; done
        for n in a b c; do "$root/tests/nginx/instance" stop "bench-spread-$n"; done
        [ -n "$out" ] || return 1
        if [ $mode = spread ]; then
            each+=("$mib")
            IFS=/ read -r -a runs <<<"$mib"
            for n in 0 1 2; do total[n]=$((total[n] + runs[n])); done
        else
            plain=$mib
        fi
    done
    rm -f "$(bench_client_www)/spread-manifest.json"
    row_lower "Spread install, largest server's share, %" "$(largest_share "${total[0]}/${total[1]}/${total[2]}")" \
        "$(largest_share "$plain")" \
        "no spread ($plain MiB); spread, MiB each install: ${each[*]} (goal <= 40)"
}

# served_kib <instance>: the KiB its access log says it sent (manifests left out).
served_kib() {
    awk '!/manifest\.json/ {for (i = 1; i <= NF; i++) if ($i ~ /^sent=[0-9]+$/) {sub(/^sent=/, "", $i); s += $i}}
        END {printf "%.0f", s / 1024}' "$VDL_BUILD/nginx-$1/logs/access.log"
}

# MaxDownloadKiBps 256 over 4 connections: the KiB/s an install receives in
# 10 s (then it is cancelled); peer: curl --limit-rate 256k for 10 s from the
# same server. The goal: within 15% of 256. What nginx logs sending is shown
# beside: on loopback it runs ahead by what the socket buffers hold (megabytes).
bench_install_limit() {
    local www port url out seconds ours peer curled logged_ours logged_peer before
    install_bench_nginx || return 1
    install_bench_client >/dev/null || return 1
    www=$(dirname "$(bench_client_www)")
    "$root/tests/nginx/instance" start bench-limit "$www" || return 1
    port=$(cat "$VDL_BUILD/nginx-bench-limit/port")
    sed -e "s#127\\.0\\.0\\.1:${VDL_NGINX_PORT:-18480}/#127.0.0.1:$port/#g" "$(bench_client_www)/client-manifest.json" \
        >"$(bench_client_www)/limit-manifest.json"
    url="http://127.0.0.1:$port/bench-client2/limit-manifest.json"
    out=$(wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$work/limit-client")" limit 4 256 10 2>&1 |
        tr -d '\r')
    if ! [[ "$out" =~ ^[0-9.]+\ [0-9]+$ ]]; then
        echo "bench_install: $out" >&2
        "$root/tests/nginx/instance" stop bench-limit
        return 1
    fi
    seconds=$(awk '{print $1}' <<<"$out")
    ours=$(awk '{printf "%.0f", $2 / 1024 / $1}' <<<"$out")
    sleep 1  # the cancelled requests reach the log
    before=$(served_kib bench-limit)
    logged_ours=$(awk "BEGIN{printf \"%.0f\", $before / $seconds}")
    curled=$(curl -s -o /dev/null -w '%{size_download} %{time_total}' --limit-rate 256k --max-time 10 \
        "http://127.0.0.1:$port/bench-client2/Data/archive-0.MPQ")
    peer=$(awk '{printf "%.0f", $1 / 1024 / $2}' <<<"$curled")
    sleep 1
    logged_peer=$(awk -v b="$before" -v a="$(served_kib bench-limit)" -v t="$(awk '{print $2}' <<<"$curled")" \
        'BEGIN{printf "%.0f", (a - b) / t}')
    "$root/tests/nginx/instance" stop bench-limit
    rm -f "$(bench_client_www)/limit-manifest.json"
    row "Install limited to 256 KiB/s, 4 conn., KiB/s" "$ours" "$peer" \
        "curl --limit-rate 256k, both as received in 10 s; nginx logged $logged_ours and $logged_peer (goal: within 15% of 256)"
}

bench_verify_client() {
    local url root_dir ours=() sums=() ossl=() i out bytes start end
    install_bench_nginx || return 1
    url=$(install_bench_client) || return 1
    root_dir=$(installed_bench_client "$url") || { echo "could not install the benchmark client" >&2; return 1; }
    cp "$(bench_client_www)/SHA256SUMS" "$work/SHA256SUMS"
    for ((i = 0; i < RUNS; i++)); do
        out=$(wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$root_dir")" verify 2>&1 | tr -d '\r')
        [[ "$out" =~ ^[0-9.]+\ [0-9]+$ ]] || { echo "bench_install: $out" >&2; return 1; }
        bytes=$(awk '{print $2}' <<<"$out")
        ours+=("$(awk '{printf "%.1f", $2 / $1 / 1e6}' <<<"$out")")
        start=$(now)
        (cd "$root_dir" && sha256sum --quiet -c "$work/SHA256SUMS") ||
            { echo "verify_client: sha256sum -c finds the installed client differs from its digests" >&2; return 1; }
        end=$(now)
        sums+=("$(mb_per_s "$bytes" "$(awk "BEGIN{print $end - $start}")")")
        start=$(now)
        (cd "$root_dir" && cut -c67- "$work/SHA256SUMS" | xargs openssl dgst -sha256 >/dev/null)
        end=$(now)
        ossl+=("$(mb_per_s "$bytes" "$(awk "BEGIN{print $end - $start}")")")
    done
    row "Verify a whole client (2.2 GiB), MB/s" "$(median "${ours[@]}")" "$(median "${ossl[@]}")" \
        "openssl dgst -sha256 over the same files (goal >= $(grep -qw sha_ni /proc/cpuinfo && echo 1.6 || echo 1.4))"
    row "Verify a whole client (2.2 GiB), MB/s" "$(median "${ours[@]}")" "$(median "${sums[@]}")" \
        "sha256sum -c over the same files"
}

# Spoils the update's files in the installed client without changing their sizes.
spoil_update_files() {
    local f
    while read -r f; do
        printf 'X' | dd of="$1/$f" bs=1 seek=100 conv=notrunc status=none
    done < <(bench_update_paths)
}

bench_update_client() {
    local url root_dir www ours=() peer=() i out start end
    install_bench_nginx || return 1
    url=$(install_bench_client) || return 1
    root_dir=$(installed_bench_client "$url") || { echo "could not install the benchmark client" >&2; return 1; }
    www=$(bench_client_www)
    for ((i = 0; i < RUNS; i++)); do
        spoil_update_files "$root_dir"
        out=$(wine "$VDL_BUILD/bench/bench_update.exe" "${url%client-manifest.json}update-manifest.json" \
            "$(winpath "$root_dir")" 2>&1 | tr -d '\r')
        [[ "$out" =~ ^[0-9.]+\ Update\ complete ]] || { echo "bench_update: $out" >&2; return 1; }
        ours+=("$(awk '{print $1}' <<<"$out")")
        spoil_update_files "$root_dir"
        start=$(now)
        (cd "$www" && bench_update_paths | xargs -I{} cp {} "$root_dir/{}")
        end=$(now)
        peer+=("$(awk "BEGIN{printf \"%.3f\", $end - $start}")")
    done
    row_lower "Update replacing $(bench_update_share), s" "$(median "${ours[@]}")" "$(median "${peer[@]}")" \
        "cp of the same files (no hashing of the other 95%)"
}
