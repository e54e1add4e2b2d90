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

# Every frame must cross: the frames get a deadline that a loaded machine cannot miss (the default, 450 ms,
# was missed by a few frames when four copies of this test shared two cores), and go at 30 a second, since
# a sanitizer build on two busy cores fell behind at 60 and a frame still being read a second after its
# stream came is given up by the viewer. Frames given up at their deadline are the frame suites' concern
# (LateFrames, FrameResetWire).
deadline=(--deadline-ms 20000)

"$demo" loopback --frames 90 --size 30000 --fps 30 "${deadline[@]}" | tee "$work/loopback.txt"
grep -q '^viewer: received 90 frames (2 key frames' "$work/loopback.txt"

command -v ffmpeg >/dev/null || { echo "ffmpeg is missing: install Debian's ffmpeg (scripts/install-deps)"; exit 1; }
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=60 -t 1 \
  -c:v libx264 -preset ultrafast -g 30 -bf 0 -f h264 "$work/clip.h264"

"$demo" stream --listen 127.0.0.1:0 --clip "$work/clip.h264" --fps 30 "${deadline[@]}" >"$work/stream.txt" &
streamer=$!
# The streamer prints its address once it has bound; a sanitizer build on a loaded machine can take seconds.
for _ in $(seq 1200); do
  grep -q '^streaming on' "$work/stream.txt" && break
  kill -0 "$streamer" 2>/dev/null || break
  sleep 0.05
done
grep -q '^streaming on' "$work/stream.txt" || { echo "the streamer never printed its address"; cat "$work/stream.txt"; exit 1; }
read -r _ _ address _ key _ tag <"$work/stream.txt"
"$demo" watch --peer "$address" --key "$key" --tag "$tag" --expect 60 --out "$work/received.h264" \
  | tee "$work/watch.txt"
wait "$streamer"
streamer=""
cat "$work/stream.txt"
grep -q '^viewer: received 60 frames (2 key frames' "$work/watch.txt"
cmp "$work/clip.h264" "$work/received.h264"
echo "the demo crossed against itself"
