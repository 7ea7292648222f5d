# Sourced by bench/run: the full-client figures. A synthetic client (200 files,
# about 520 MB) served by the test nginx; ours is bench_install.exe (download,
# write, verify, move into place), the peers a bare WinHTTP read loop and curl
# fetching the same URLs (nothing written or hashed), and sha256sum.

# Makes the client and its manifest below the nginx root once; prints the manifest URL.
install_bench_client() {
    local www="${VDL_NGINX_ROOT:-$VDL_BUILD/www}" port="${VDL_NGINX_PORT:-18480}" dir f i size digest
    dir="$www/bench-client"
    if [ ! -f "$dir/client-manifest.json" ]; then
        rm -rf "$dir" && mkdir -p "$dir/Data"
        for ((i = 0; i < 200; i++)); do
            size=$(( (i % 10 + 1) * 4766 * 99 ))  # 0.47 to 4.7 MB, 512 MiB in all
            openssl enc -aes-128-ctr -nosalt -pass "pass:vendral$i" -in /dev/zero 2>/dev/null |
                head -c "$size" >"$dir/Data/part-$i.bin"
        done
        printf 'MZ bench client\n' >"$dir/Wow.exe"
        {
            printf '{"type":"vendral-full-client","version":"bench","files":['
            i=0
            for f in Wow.exe $(cd "$dir" && ls Data/part-*.bin); do
                digest=$(sha256sum "$dir/$f" | cut -d' ' -f1)
                size=$(stat -c %s "$dir/$f")
                [ $i -gt 0 ] && printf ','
                printf '{"path":"%s","url":"http://127.0.0.1:%s/bench-client/%s","sha256":"%s","size":%s}' \
                    "$f" "$port" "$f" "$digest" "$size"
                i=$((i + 1))
            done
            printf ']}\n'
        } >"$dir/client-manifest.json.tmp" && mv "$dir/client-manifest.json.tmp" "$dir/client-manifest.json"
    fi
    printf 'http://127.0.0.1:%s/bench-client/client-manifest.json' "$port"
}

install_bench_nginx() {
    curl -s -o /dev/null "http://127.0.0.1:${VDL_NGINX_PORT:-18480}/" || "$root/tests/nginx/start" >/dev/null
}

bench_install_client() {
    local url root_dir ours=() bare=() peer=() i out bytes start end urls
    install_bench_nginx || return 1
    url=$(install_bench_client) || return 1
    root_dir="$work/install-client"
    urls=$(grep -o '"url":"[^"]*"' "${VDL_NGINX_ROOT:-$VDL_BUILD/www}/bench-client/client-manifest.json" | cut -d'"' -f4)
    for ((i = 0; i < RUNS; i++)); do
        out=$(wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$root_dir")" install 2>&1 | tr -d '\r')
        [[ "$out" =~ ^[0-9.]+\ [0-9]+$ ]] || { echo "bench_install: $out" >&2; return 1; }
        bytes=$(awk '{print $2}' <<<"$out")
        ours+=("$(awk '{printf "%.1f", $2 / $1 / 1e6}' <<<"$out")")
        out=$(wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$root_dir")" read 2>&1 | tr -d '\r')
        [[ "$out" =~ ^[0-9.]+\ [0-9]+$ ]] || { echo "bench_install: $out" >&2; return 1; }
        bare+=("$(awk '{printf "%.1f", $2 / $1 / 1e6}' <<<"$out")")
        rm -rf "$work/curl-client" && mkdir -p "$work/curl-client"
        start=$(now)
        (cd "$work/curl-client" && xargs curl -s --remote-name-all <<<"$urls")
        end=$(now)
        peer+=("$(awk "BEGIN{printf \"%.1f\", $bytes / ($end - $start) / 1e6}")")
    done
    rm -rf "$work/curl-client"
    row "Full client install from nginx, MB/s" "$(median "${ours[@]}")" "$(median "${bare[@]}")" \
        "bare WinHTTP read loop, same files, nothing written"
    row "Full client install from nginx, MB/s" "$(median "${ours[@]}")" "$(median "${peer[@]}")" \
        "curl (Linux), same files, nothing hashed"
}

bench_verify_client() {
    local url root_dir ours=() peer=() i out bytes start end
    install_bench_nginx || return 1
    url=$(install_bench_client) || return 1
    root_dir="$work/install-client"
    [ -f "$root_dir/Wow.exe" ] ||
        wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$root_dir")" install >/dev/null 2>&1
    for ((i = 0; i < RUNS; i++)); do
        out=$(wine "$VDL_BUILD/bench/bench_install.exe" "$url" "$(winpath "$root_dir")" verify 2>&1 | tr -d '\r')
        [[ "$out" =~ ^[0-9.]+\ [0-9]+$ ]] || { echo "bench_install: $out" >&2; return 1; }
        bytes=$(awk '{print $2}' <<<"$out")
        ours+=("$(awk '{printf "%.1f", $2 / $1 / 1e6}' <<<"$out")")
        start=$(now)
        (cd "$root_dir" && find . -type f ! -name '.vdl-client-version.json' -print0 | xargs -0 sha256sum >/dev/null)
        end=$(now)
        peer+=("$(awk "BEGIN{printf \"%.1f\", $bytes / ($end - $start) / 1e6}")")
    done
    row "Verify an installed client, MB/s" "$(median "${ours[@]}")" "$(median "${peer[@]}")" \
        "sha256sum over the same files"
}
