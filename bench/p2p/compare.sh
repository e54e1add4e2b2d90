#!/usr/bin/env bash
# Runs the QUIC layer's loopback benchmarks, ngtcp2 1.11's example server and client moving the same bytes,
# the raw UDP sendmmsg ceiling and the AES-128-GCM sealing ceiling of one core, then prints one table with the
# ratios against the goals, beside the figures measured earlier with ngtcp2 0.12.1.
#
# Usage: bench/p2p/compare.sh [BUILD_DIR] [ROUNDS]
#   BUILD_DIR  a Release build (configured here when missing; default build/p2pbench-rel)
#   ROUNDS     rounds of our benchmark, the example's transfers and the AES-GCM run; the medians count
#              (default 3)
# Only 127.0.0.1 is used. The two sides run on two cores of their own when the machine has four or more.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/p2pbench-rel}
rounds=${2:-3}
frame=$((2 * 1024 * 1024))
frames=100
# The largest UDP payload our layer sends; the AES-GCM ceiling seals buffers of this size.
packet=1452

# The example pair comes from the ngtcp2-server and ngtcp2-client packages of bookworm-backports
# (scripts/install-deps); the server is installed in /usr/sbin, which a user's PATH may lack.
example_version=$(dpkg-query -W -f='${Version}' ngtcp2-server 2>/dev/null || true)
case "$example_version" in
  1.*) ;;
  "") echo "compare: ngtcp2-server is not installed (scripts/install-deps)"; exit 1 ;;
  *) echo "compare: ngtcp2-server $example_version is installed; the comparison needs 1.x" \
       "(scripts/install-deps)"
     exit 1 ;;
esac
server_exe=$(PATH="$PATH:/usr/sbin" command -v gtlsserver || true)
client_exe=$(command -v gtlsclient || true)
[ -n "$server_exe" ] || { echo "compare: gtlsserver is missing (package ngtcp2-server)"; exit 1; }
[ -n "$client_exe" ] || { echo "compare: gtlsclient is missing (package ngtcp2-client)"; exit 1; }
for tool in openssl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "compare: $tool is missing (scripts/deps/p2pbench.list)"; exit 1; }
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Our benchmark program comes first: without it there is nothing to compare.
bench="$build/bench/p2p/qm_p2p_bench"
if [ ! -f "$build/build.ninja" ] && ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQM_BUILD_TESTS=OFF >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log"
  echo "compare: configuring $build failed (above)"; exit 1
fi
if ! cmake --build "$build" --target qm_p2p_bench -j4 >"$work/build.log" 2>&1 || [ ! -x "$bench" ]; then
  grep -E -m 20 'error|FAILED' "$work/build.log" || tail -n 30 "$work/build.log"
  echo "compare: our benchmark program $bench did not build (above); nothing was measured"; exit 1
fi

# Two cores for the two sides, as two processes would have: the example's sending server on core 2 and its
# client on core 3, and likewise our benchmark's sending thread on core 2 and its receiving thread on core 3.
if [ "$(nproc)" -ge 4 ]; then
  server_cpu=(taskset -c 2); client_cpu=(taskset -c 3); both_cpu=(env QM_BENCH_CPUS=2,3 taskset -c 2,3)
else
  server_cpu=(); client_cpu=(); both_cpu=()
fi

mkdir -p "$work/www"
head -c "$frame" /dev/urandom >"$work/www/frame.bin"
head -c 1024 /dev/urandom >"$work/www/small.bin"
openssl req -x509 -newkey ed25519 -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 -nodes \
  -subj /CN=localhost >/dev/null 2>&1
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${server_cpu[@]}" "$server_exe" -q --no-quic-dump --no-http-dump -d "$work/www" 127.0.0.1 "$port" \
  "$work/key.pem" "$work/cert.pem" >/dev/null 2>&1 &
server_pid=$!
# Wait until the server holds its port (binding it ourselves fails then), at most 5 s.
for ((i = 0; i < 100; i++)); do
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1])))' \
    "$port" 2>/dev/null || break
  sleep 0.05
done

# Prints the wall time of one client run in seconds; fails when the client did.
fetch() {
  local count=$1 path=$2 start end
  start=$EPOCHREALTIME
  "${client_cpu[@]}" "$client_exe" -q --no-quic-dump --no-http-dump --exit-on-all-streams-close -n "$count" \
    --timeout=30s 127.0.0.1 "$port" "https://127.0.0.1:$port/$path" >/dev/null 2>&1 || return 1
  end=$EPOCHREALTIME
  python3 -c "print($end - $start)"
}
# Prints what one core seals with AES-128-GCM in MiB/s, packet by packet. openssl divides by the CPU time
# the process used, so the figure is one core's capacity even when the machine is busy.
aes_gcm() {
  local out
  out=$("${server_cpu[@]}" openssl speed -mr -seconds 3 -evp aes-128-gcm -bytes "$packet" 2>/dev/null) ||
    return 1
  # Machine-readable form: "+F:<n>:AES-128-GCM:<bytes per second>" for the one buffer size asked for.
  awk -F: '/^\+F:/ && $3 == "AES-128-GCM" { printf "%.1f\n", $4 / 1048576; found = 1 } END { exit !found }' \
    <<<"$out"
}
# Rounds alternate between our benchmark, the example and the AES-GCM run, so that a busy moment on the machine
# hits all of them; the medians count.
big=() small=() ours=() aes=()
for ((i = 0; i < rounds; i++)); do
  echo "compare: round $((i + 1)) of $rounds" >&2
  "${both_cpu[@]}" "$bench" --benchmark_format=json --benchmark_out="$work/ours$i.json" \
    --benchmark_out_format=json >/dev/null 2>"$work/ours.log" ||
    { cat "$work/ours.log"; echo "compare: our benchmark program failed"; exit 1; }
  ours+=("$work/ours$i.json")
  big+=("$(fetch "$frames" frame.bin)") || { echo "compare: the example client failed"; exit 1; }
  small+=("$(fetch 1 small.bin)") || { echo "compare: the example client failed"; exit 1; }
  aes+=("$(aes_gcm)") || { echo "compare: openssl speed gave no AES-128-GCM figure"; exit 1; }
done
# The example's download is checked once against the file served.
mkdir -p "$work/dl"
"${client_cpu[@]}" "$client_exe" -q --no-quic-dump --no-http-dump --exit-on-all-streams-close --download "$work/dl" \
  127.0.0.1 "$port" "https://127.0.0.1:$port/frame.bin" >/dev/null 2>&1
cmp -s "$work/dl/frame.bin" "$work/www/frame.bin" || { echo "compare: the example pair delivered other bytes"; exit 1; }

python3 - "${ours[*]}" "$((frame * frames))" "${big[*]}" "${small[*]}" "${aes[*]}" "$example_version" \
  "$packet" <<'PY'
import json, statistics, sys

# Each benchmark's figures are the medians over the rounds; a round that failed leaves its benchmark out.
rounds = {}
for path in sys.argv[1].split():
    for b in json.load(open(path))["benchmarks"]:
        if not b.get("error_occurred"):
            rounds.setdefault(b["name"].split("/")[0] + "/" + b["name"].split("/")[1], []).append(b)
runs = {}
for name, bs in rounds.items():
    runs[name] = {k: statistics.median(b[k] for b in bs) for k in bs[0] if isinstance(bs[0][k], (int, float))}
    runs[name]["samples"] = [round(b.get("bytes_per_second", 0) / 2**20) for b in bs]
total = int(sys.argv[2])
big = [float(x) for x in sys.argv[3].split()]
small = [float(x) for x in sys.argv[4].split()]
aes_runs = [float(x) for x in sys.argv[5].split()]
example_version = sys.argv[6]
packet = int(sys.argv[7])
MiB = 1024 * 1024

def rate(name):
    b = runs.get(name)
    if not b:
        return None
    return b["bytes_per_second"] / MiB

example_streams = total / (statistics.median(big) - statistics.median(small)) / MiB
aes = statistics.median(aes_runs)
ours_streams = rate("BM_UniStreamFrames/2097152")
ours_counting = rate("BM_UniStreamFramesCountingLosses/2097152")
ours_dgrams = rate("BM_Datagrams/1100")
raw_1100 = rate("BM_RawUdpSendmmsg/1100")
raw_1452 = rate("BM_RawUdpSendmmsg/1452")
hs = runs.get("BM_Handshake/iterations:200")

def fmt(v, unit=" MiB/s"):
    return "-" if v is None else f"{v:.0f}{unit}"

def ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}"

aes_cell = fmt(aes) + f" ({packet} B)"
rows = [
    ("2 MiB frames, uni streams", fmt(ours_streams), fmt(example_streams), fmt(raw_1452) + " (1452 B)",
     aes_cell, ratio(ours_streams, example_streams), ratio(ours_streams, raw_1452), ratio(ours_streams, aes),
     ">= 2.00 x example"),
    ("  the same, counting lost packets", fmt(ours_counting), fmt(example_streams), fmt(raw_1452) + " (1452 B)",
     aes_cell, ratio(ours_counting, example_streams), ratio(ours_counting, raw_1452), ratio(ours_counting, aes),
     "-"),
    ("1100-byte datagrams", fmt(ours_dgrams), "- (no datagrams)", fmt(raw_1100) + " (1100 B)", "-", "-",
     ratio(ours_dgrams, raw_1100), "-", ">= 0.80 x raw"),
]
head = ("what", "ours", f"ngtcp2 {example_version.split('-')[0]} example", "raw sendmmsg",
        "AES-128-GCM, 1 core", "ours/example", "ours/raw", "ours/AES-GCM", "goal")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths))
print(line(head))
print("  ".join("-" * w for w in widths))
for r in rows:
    print(line(r))
print(f"counting lost packets: goodput on / off = {ratio(ours_counting, ours_streams)}")
if hs:
    mean_ms = hs["real_time"] / 1000.0
    print(f"handshake on loopback: mean {mean_ms:.2f} ms, p50 {hs['p50_ms']:.2f} ms, p99 {hs['p99_ms']:.2f} ms "
          f"(goal < 5 ms); the example's whole 1 KiB fetch, process start included: "
          f"{statistics.median(small) * 1000:.0f} ms")
print(f"example (gtlsserver and gtlsclient {example_version}): {len(big)} runs of {total // MiB} MiB, "
      f"median {statistics.median(big):.3f} s minus the 1 KiB fetch {statistics.median(small):.3f} s; per run "
      + " ".join(f"{total / (b - statistics.median(small)) / MiB:.0f}" for b in big) + " MiB/s")
print(f"AES-128-GCM: openssl speed, {packet}-byte buffers, one core; per run "
      + " ".join(f"{a:.0f}" for a in aes_runs) + " MiB/s")
# Context, not measured by this run: the same comparison made earlier on this machine class when the layer ran
# on ngtcp2 0.12.1 (Debian 12's own packages).
print("earlier, on this machine class with ngtcp2 0.12.1: the 0.12 example pair moved 331 MiB/s, our layer on "
      "0.12 moved 1,314 MiB/s (ours/example 3.97)")
for name in ("BM_UniStreamFrames/2097152", "BM_UniStreamFramesCountingLosses/2097152", "BM_Datagrams/1100", "BM_RawUdpSendmmsg/1100", "BM_RawUdpSendmmsg/1452"):
    b = runs.get(name)
    if b:
        extra = {k: b[k] for k in ("udp_pkts_per_send", "congestion_events", "rtt_us", "delivered", "receive_dropped")
                 if k in b}
        print(f"{name}: MiB/s per round {b['samples']}; " + ", ".join(f"{k}={v:.3g}" for k, v in extra.items()))
PY
