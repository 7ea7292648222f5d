# Sourced by bench/run: Play to game start with a current client, where the
# update check trusts the quick-check record, beside the same check hashing
# every file (no record) and beside a 10 MiB client.
#
# The 13 GiB client is sparse: 16 archives of 512 MiB and one of 5 GiB, past the
# offsets where 32-bit arithmetic fails, each with a line of its own at the start
# (the 5 GiB one also at 2 GiB and 4 GiB), the rest holes; plus 300 small files
# of real bytes. Holes take no disk space, yet hashing still reads every
# byte of them. The files are never served: only the update manifest is, by the
# test nginx.

play_www() { printf '%s/bench-play' "${VDL_NGINX_ROOT:-$VDL_BUILD/www}"; }

# "path size" a line: the big client, or with "small" the 10 MiB one.
play_layout() {
    local i
    if [ "$1" = small ]; then
        for ((i = 0; i < 10; i++)); do printf 'Data/small-%d.MPQ %d\n' "$i" 1048576; done
        return
    fi
    for ((i = 0; i < 16; i++)); do printf 'Data/archive-%02d.MPQ %d\n' "$i" $((512 * 1048576)); done
    printf 'Data/lichking.MPQ %d\n' $((5 * 1073741824))
    for ((i = 0; i < 300; i++)); do printf 'Interface/Icons/icon-%03d.blp %d\n' "$i" $(((i * 7919 % 890 + 10) * 1024)); done
}

# Makes the client <kind> (big or small) in $work/play-<kind> once, with its
# digests in $work/play-<kind>.sums; writes its update manifest below the nginx
# root for the port in use; prints "<client folder> <manifest URL>".
play_client() {
    local kind=$1 port="${VDL_NGINX_PORT:-18480}" dir="$work/play-$1" sums="$work/play-$1.sums" www f size digest i
    www=$(play_www)
    # Made again when missing or of another layout (a client made before a file was added).
    if [ ! -f "$sums" ] || [ ! -f "$dir/Wow.exe" ] ||
        ! cmp -s <(awk '{print $3, $2}' "$sums") <(play_layout "$kind"); then
        echo "making the $kind Play benchmark client in $dir (once)" >&2
        rm -rf "$dir" "$sums" && mkdir -p "$dir"
        while read -r f size; do
            mkdir -p "$dir/$(dirname "$f")"
            if [ "$size" -ge 67108864 ]; then
                printf 'vendral play bench %s\n' "$f" >"$dir/$f"
                truncate -s "$size" "$dir/$f"
                # Bytes past 2 GiB and 4 GiB, where 32-bit offsets would go astray.
                for at in 2147483648 4294967296; do
                    [ "$size" -gt $((at + 64)) ] || continue
                    printf 'vendral play bench %s at %d\n' "$f" "$at" |
                        dd of="$dir/$f" bs=1 seek="$at" conv=notrunc status=none
                done
            else
                openssl enc -aes-128-ctr -nosalt -pass "pass:vendral-$f" -in /dev/zero 2>/dev/null |
                    head -c "$size" >"$dir/$f"
            fi
            [ "$(stat -c %s "$dir/$f")" -eq "$size" ] || { echo "could not write $dir/$f" >&2; return 1; }
        done < <(play_layout "$kind")
        # The test client's stand-in: started with no record file, it ends at once.
        cp "$VDL_BUILD/tests/client/Wow.exe" "$dir/Wow.exe" || return 1
        # Old files, as a client's are: none is too new for the record to trust.
        find "$dir" -type f -exec touch -d '2 days ago' {} +
        while read -r f size; do
            printf '%s %s %s\n' "$(openssl dgst -sha256 -r "$dir/$f" | cut -d' ' -f1)" "$size" "$f"
        done < <(play_layout "$kind") >"$sums.tmp" && mv "$sums.tmp" "$sums"
    fi
    mkdir -p "$www"
    {
        printf '{"version":"play-bench","files":['
        i=0
        while read -r digest size f; do
            [ $i -gt 0 ] && printf ','
            printf '{"path":"%s","url":"http://127.0.0.1:%s/bench-play/%s","sha256":"%s","size":%s}' \
                "$f" "$port" "$f" "$digest" "$size"
            i=$((i + 1))
        done <"$sums"
        printf ']}\n'
    } >"$www/$kind-manifest.json.tmp" && mv "$www/$kind-manifest.json.tmp" "$www/$kind-manifest.json"
    printf '%s http://127.0.0.1:%s/bench-play/%s-manifest.json' "$dir" "$port" "$kind"
}

# play_once <client folder> <manifest URL>: seconds from the check's start to Wow.exe started.
play_once() {
    local out
    out=$(wine "$VDL_BUILD/bench/bench_update.exe" "$2" "$(winpath "$1")" play 2>&1 | tr -d '\r')
    [[ "$out" =~ ^[0-9.]+\ Launching\ World\ of\ Warcraft ]] || { echo "bench_update play: $out" >&2; return 1; }
    awk '{print $1}' <<<"$out"
}

bench_play_client() {
    local big small quick=() full=() tiny=() i t bytes
    install_bench_nginx || return 1
    big=$(play_client big) || return 1
    small=$(play_client small) || return 1
    bytes=$(play_layout big | awk '{b += $2} END {printf "%.1f GiB, %d files", b / 1073741824, NR}')
    # One uncounted run each writes the records that the quick runs trust.
    play_once $big >/dev/null || return 1
    play_once $small >/dev/null || return 1
    for ((i = 0; i < RUNS; i++)); do
        t=$(play_once $big) || return 1
        quick+=("$t")
        t=$(play_once $small) || return 1
        tiny+=("$t")
        # Without a record every file is read, as every Play did before.
        rm -f "${big%% *}/.vdl-quick-check"
        t=$(play_once $big) || return 1
        full+=("$t")
    done
    row_lower "Play to game start ($bytes), s" "$(median "${quick[@]}")" "$(median "${full[@]}")" \
        "the same check hashing every file (no record)"
    row_lower "Play to game start ($bytes), s" "$(median "${quick[@]}")" "$(median "${tiny[@]}")" \
        "Play with a 10 MiB client, 10 files (goal >= 0.67)"
}
