#!/usr/bin/env bash
# Drawing allocates nothing: heaptrack counts the allocation calls of the
# drawing program at N and at 10 N rounds; the count may not grow with N.
#
#   video_draw_allocations.sh VIDEO_DRAW_LOOP N
set -euo pipefail
program=$1 n=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/video-draw.XXXXXX")
trap 'rm -rf "$dir"' EXIT
calls() {
  QT_QPA_PLATFORM=offscreen heaptrack -o "$dir/run$1" "$program" "$1" >"$dir/out$1" 2>&1 ||
    { cat "$dir/out$1" >&2; exit 1; }
  heaptrack_print -f "$dir"/run"$1".* 2>/dev/null | sed -n 's/^calls to allocation functions: \([0-9]*\).*/\1/p'
}
short=$(calls "$n")
long=$(calls $((n * 10)))
echo "allocation calls: $short at $n rounds, $long at $((n * 10)) rounds"
[ -n "$short" ] && [ -n "$long" ] || { echo "no count from heaptrack_print" >&2; exit 1; }
# Start-up may vary by a few calls between runs (threads, timers); one
# allocation every 900 rounds would already add 10.
if [ $((long - short)) -ge 10 ]; then
  echo "drawing allocates: $((long - short)) more calls for $((n * 9)) more rounds" >&2
  exit 1
fi
