#!/usr/bin/env bash
# Runs the demo against itself: once in one process over loopback with generated frames, then as two
# processes, a streamer and a viewer, sending a clip made by Debian's ffmpeg, whose payloads must arrive
# byte-identical. Needs ffmpeg and cmp (scripts/install-deps installs them).
set -euo pipefail
demo=$1
work=$(mktemp -d)
streamer=""
cleanup() {
  if [ -n "$streamer" ]; then kill "$streamer" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$demo" loopback --frames 90 --size 30000 --fps 120 | tee "$work/loopback.txt"
grep -q '^viewer: received 90 frames (2 key frames' "$work/loopback.txt"

command -v ffmpeg >/dev/null || { echo "ffmpeg is missing: install Debian's ffmpeg (scripts/install-deps)"; exit 1; }
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=60 -t 1 \
  -c:v libx264 -preset ultrafast -g 30 -bf 0 -f h264 "$work/clip.h264"

"$demo" stream --listen 127.0.0.1:0 --clip "$work/clip.h264" --fps 120 >"$work/stream.txt" &
streamer=$!
for _ in $(seq 100); do
  grep -q '^streaming on' "$work/stream.txt" && break
  sleep 0.05
done
read -r _ _ address _ key _ tag <"$work/stream.txt"
"$demo" watch --peer "$address" --key "$key" --tag "$tag" --expect 60 --out "$work/received.h264" \
  | tee "$work/watch.txt"
wait "$streamer"
streamer=""
cat "$work/stream.txt"
grep -q '^viewer: received 60 frames (2 key frames' "$work/watch.txt"
cmp "$work/clip.h264" "$work/received.h264"
echo "the demo crossed against itself"
