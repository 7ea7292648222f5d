# Building a changed file from a local copy and the ranges it lacks, beside zsync
# (zsyncmake on the server side, zsync -i OLD on the client), on one nginx of its
# own. Sourced by bench/run. CHUNKS_MIB (default 1024) sets the size of the
# pairs; the repair pair (c) is twice that; CHUNKS_PAIRS="a d" runs only those.
CHUNKS_MIB=${CHUNKS_MIB:-1024}

# The four pairs, made once below $work/chunks-$CHUNKS_MIB: <pair>/old (what the
# player holds) and www/<pair>/file.bin (what the server has), with its chunk
# index (the operator tool) and its zsync control file.
#   a: 5% of the file overwritten in scattered 64 KiB regions
#   b: 1 MiB inserted in the middle
#   c: one flipped byte in a file twice as large (a repair)
#   d: an archive of independently packed blocks, rebuilt with its blocks in another order
chunks_pairs() {
    local cw="$work/chunks-$CHUNKS_MIB" p
    if [ ! -f "$cw/ready" ]; then
        rm -rf "$cw"
        mkdir -p "$cw"
        python3 - "$cw" "$CHUNKS_MIB" <<'PY' || return 1
import os, random, sys
cw, mib = sys.argv[1], int(sys.argv[2])
n = mib << 20
rng = random.Random(26)
def write(path, parts):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for p in parts:
            f.write(p)
base = os.urandom(n)
# a
new = bytearray(base)
for _ in range(n // 20 // 65536):
    at = rng.randrange(n - 65536)
    new[at:at + 65536] = os.urandom(65536)
write(f"{cw}/a/old", [base]); write(f"{cw}/www/a/file.bin", [new]); del new
# b
write(f"{cw}/b/old", [base]); write(f"{cw}/www/b/file.bin", [base[:n // 2], os.urandom(1 << 20), base[n // 2:]])
# c: the player's copy has the flipped byte; the server has the right file
good = base + os.urandom(n)
bad = bytearray(good); bad[rng.randrange(2 * n)] ^= 1
write(f"{cw}/c/old", [bad]); write(f"{cw}/www/c/file.bin", [good]); del bad, good
# d: blocks of 4 KiB to 512 KiB, as an archive's packed files
blocks, at = [], 0
while at < n:
    size = min(rng.randrange(4096, 512 * 1024), n - at)
    blocks.append(base[at:at + size]); at += size
write(f"{cw}/d/old", blocks); rng.shuffle(blocks); write(f"{cw}/www/d/file.bin", blocks)
PY
        for p in a b c d; do
            (cd "$cw/www/$p" && zsyncmake -u file.bin -o file.bin.zsync file.bin >/dev/null 2>&1) || return 1
        done
        touch "$cw/ready"
    fi
    printf '%s' "$cw"
}

# chunks_index <pair folder>: indexes the folder with the operator tool; prints
# "<seconds> <index url path> <index size> <index sha256> <block file url path> <block file size>".
chunks_index() {
    local dir=$1 start end manifest
    rm -rf "$dir/_vdlchunks"
    start=$(now)
    manifest=$("$VDL_BUILD/native/VendralManifestBuilder" update --root "$dir" --base-url http://x/ --version 1 \
        --exclude '*.zsync' 2>/dev/null) || return 1
    end=$(now)
    python3 -c '
import json, sys
c = json.loads(sys.argv[2])["files"][0]["chunks"]
print(sys.argv[1], c["url"][len("http://x/"):], c["size"], c["sha256"], c["blocks"]["url"][len("http://x/"):],
      c["blocks"]["size"])' "$(awk "BEGIN{print $end - $start}")" "$manifest"
}

# Bytes sent by the instance since its log had `mark` bytes.
chunks_sent() {
    tail -c +$(($2 + 1)) "$VDL_BUILD/nginx-$1/logs/access.log" |
        awk '{for (i = 1; i <= NF; i++) if ($i ~ /^sent=[0-9]+$/) {sub(/^sent=/, "", $i); s += $i}} END {printf "%.0f", s}'
}
log_size() { stat -c %s "$VDL_BUILD/nginx-$1/logs/access.log" 2>/dev/null || echo 0; }

# chunks_ours <pair>: one build of the pair's file by the launcher's code; sets
# ours_b (bytes the server sent), ours_t (whole run, with Wine's start), in_t
# (seconds in the building process) and out.
# The repair pair (c) runs as the repair does: the damaged copy is mended where it
# stands, so each run mends a fresh copy of it (made before the clock starts).
chunks_ours() {
    local p=$1 mark start end verb=build local_copy=$cw/$1/old
    rm -f "$cw/$p/ours.bin"
    if [ "$p" = c ]; then
        verb=mend local_copy=$cw/$p/mending
        cp "$cw/$p/old" "$local_copy" && warm "$local_copy"
    fi
    mark=$(log_size bench-chunks)
    start=$(now)
    out=$("$root/scripts/wine-run" "$VDL_BUILD/bench/bench_chunks.exe" $verb "$(winpath "$local_copy")" \
        "$(winpath "$cw/$p/ours.bin")" "$base/$p/file.bin" "$size" "$sha" "$base/$p/${idx[1]}" "${idx[2]}" "${idx[3]}" "$base/$p/${idx[4]}" "${idx[5]}" |
        tr -d '\r')
    end=$(now)
    ours_t=$(awk "BEGIN{printf \"%.2f\", $end - $start}")
    ours_b=$(chunks_sent bench-chunks "$mark")
    in_t=$(grep -o 'seconds=[0-9.]*' <<<"$out" | cut -d= -f2)
    rm -f "$cw/$p/ours.bin" "$cw/$p/mending"
    [[ "$out" == ok* ]] && { [ "$verb" = build ] || [[ "$out" == *mended=1* ]]; }
}

# chunks_zsync <pair>: the control file, then the ranges zsync lacks, seeded from
# the same old file; sets peer_b (or "failed") and peer_t.
chunks_zsync() {
    local p=$1 mark start end
    rm -f "$cw/$p/zsync.bin" "$cw/$p/zsync.bin.part"
    mark=$(log_size bench-chunks)
    start=$(now)
    (cd "$cw/$p" && zsync -q -i old -o zsync.bin "$base/$p/file.bin.zsync" >/dev/null 2>&1)
    end=$(now)
    peer_t=$(awk "BEGIN{printf \"%.2f\", $end - $start}")
    peer_b=$(chunks_sent bench-chunks "$mark")
    [ "$(sha256sum <"$cw/$p/zsync.bin" | cut -d' ' -f1)" = "$sha" ] || peer_b="failed"
    rm -f "$cw/$p/zsync.bin"
}

# chunks_floor <pair>: what writing sets as a floor for an update that must write
# the whole new file: a native pipeline that reads the old file, then writes the
# new one while hashing it once (tee into sha256sum); sets floor_t.
chunks_floor() {
    local p=$1 start end
    rm -f "$cw/$p/floor.bin"
    start=$(now)
    cat "$cw/$p/old" >/dev/null
    tee "$cw/$p/floor.bin" <"$cw/www/$p/file.bin" | sha256sum >/dev/null
    end=$(now)
    floor_t=$(awk "BEGIN{printf \"%.2f\", $end - $start}")
    rm -f "$cw/$p/floor.bin"
}

bench_chunks() {
    local cw port base p idx ours_b peer_b ours_t peer_t in_t out sha size tool_s=0 cut_rate idx_c=0 blk_c=0
    local best_in best_ours best_peer bytes_ours bytes_peer floor_t best_floor goal
    command -v zsync >/dev/null || { row "chunks (zsync missing)" "-" "-" "scripts/install-deps installs zsync"; return 0; }
    [ -x "$VDL_BUILD/native/VendralManifestBuilder" ] || { echo "build the native tool first (scripts/build)" >&2; return 1; }
    cw=$(chunks_pairs) || return 1
    "$root/tests/nginx/instance" start bench-chunks "$cw/www" || return 1
    port=$(cat "$VDL_BUILD/nginx-bench-chunks/port")
    base="http://127.0.0.1:$port"
    for p in ${CHUNKS_PAIRS:-a b c d}; do
        idx=($(chunks_index "$cw/www/$p")) || { row "chunks $p" failed - -; continue; }
        [ "$p" = c ] && tool_s=${idx[0]} && idx_c=${idx[2]} && blk_c=${idx[5]}
        sha=$(sha256sum "$cw/www/$p/file.bin" | cut -d' ' -f1)
        size=$(stat -c %s "$cw/www/$p/file.bin")
        warm "$cw/$p/old"
        # Each side twice, in the order ours, zsync, zsync, ours, and the better run
        # of each: on a virtual machine, writing 1 to 2 GiB costs more or less with
        # what ran just before (fresh memory), and neither side should always come first.
        chunks_ours "$p" || { row "chunks $p" "failed" "-" "$out"; continue; }
        best_in=$in_t best_ours=$ours_t bytes_ours=$ours_b
        chunks_zsync "$p"
        best_peer=$peer_t bytes_peer=$peer_b
        chunks_zsync "$p"
        [ "$peer_b" = failed ] && bytes_peer=failed
        best_peer=$(awk "BEGIN{print ($peer_t < $best_peer) ? $peer_t : $best_peer}")
        chunks_ours "$p" || { row "chunks $p" "failed" "-" "$out"; continue; }
        if awk "BEGIN{exit !($in_t < $best_in)}"; then best_in=$in_t best_ours=$ours_t; fi
        row_lower "chunks $p, KiB fetched" "$((bytes_ours / 1024))" "$([ "$bytes_peer" = failed ] && echo failed || echo $((bytes_peer / 1024)))" "zsync: control file + ranges"
        # Ours in the process that builds the file, as in the running launcher; the
        # whole run also pays for starting Wine (about a second here), shown beside.
        goal=""
        case $p in b | d) goal="; goal >= 1.5 (at most 0.67 of zsync's time)" ;; esac
        row_lower "chunks $p, seconds to a verified file" "$best_in" "$best_peer" "zsync -i OLD; better of two runs each; ours with Wine's start: $best_ours s$([ "$p" = c ] && echo "; ours mends the damaged copy in place, as the repair does")$goal"
        # The updates (b, d) write the whole new file, as zsync does: beside the
        # floor that writing it sets on this machine, in the same run.
        if [ "$p" = b ] || [ "$p" = d ]; then
            chunks_floor "$p"
            best_floor=$floor_t
            chunks_floor "$p"
            best_floor=$(awk "BEGIN{print ($floor_t < $best_floor) ? $floor_t : $best_floor}")
            row_lower "chunks $p, seconds beside the write floor" "$best_in" "$best_floor" \
                "native: read the old file, write the new one hashing it once (tee | sha256sum); better of two; goal >= 0.77 (at most 1.3x the floor)"
        fi
    done
    "$root/tests/nginx/instance" stop bench-chunks
    # Cutting a local file (the pair c copy, warm) and the tool's whole index run.
    warm "$cw/c/old"
    out=$("$root/scripts/wine-run" "$VDL_BUILD/bench/bench_chunks.exe" cut "$(winpath "$cw/c/old")" | tr -d '\r')
    cut_rate=$(awk -v o="$out" 'BEGIN{split(o, f, /[ =]/); printf "%.0f", f[2] / f[6] / 1e6}')
    row "chunks: cutting a local file, MB/s" "$cut_rate" 1000 "goal (1 GB/s)"
    row_lower "chunks: tool, index a $((2 * CHUNKS_MIB)) MiB file, s" "$tool_s" "-" \
        "index $((idx_c / 1024)) KiB, $(awk "BEGIN{printf \"%.0f\", $idx_c / 1024 / (2 * $CHUNKS_MIB / 1024)}") KiB per GiB; blocks $(awk "BEGIN{printf \"%.0f\", $blk_c / 1024 / (2 * $CHUNKS_MIB / 1024)}") KiB per GiB"
}
