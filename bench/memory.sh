#!/usr/bin/env bash
# Peak resident memory of dizdig on huge lists next to a 2 KB one; fails if
# any differs from the small list's by more than 256 KiB, or ends with the
# wrong status. Usage: bench/memory.sh [DIZDIG]   (default: the release build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
  dizdig=$(realpath "$1")
else
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
  dizdig=$root/build/release/dizdig
fi
command -v /usr/bin/time >/dev/null || { echo "memory: needs GNU time (/usr/bin/time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$root/bench/make_lists.py" . 1 1 small
head -c 1G /dev/zero | tr '\0' x > oneline.sfv
{ echo '; @BEGIN_FILE_ID.DIZ'; yes "; $(head -c 996 /dev/zero | tr '\0' y)"; } | head -c 1G > endless.sfv || true
truncate -s 4G sparse.sfv

limit=256
failed=0
printf '%-12s %10s %8s %12s\n' list size status "peak KiB"
# The least of three runs: which pages of the C library a run happens to map
# varies by a few dozen KiB from run to run.
measure() {
  local list=$1 want=$2 status kib=
  for _ in 1 2 3; do
    status=0
    /usr/bin/time -f %M -o rss.txt "$dizdig" "$list.sfv" 2>/dev/null || status=$?
    local one
    one=$(tail -n 1 rss.txt)
    if [ -z "$kib" ] || [ "$one" -lt "$kib" ]; then kib=$one; fi
  done
  printf '%-12s %10s %8s %12s\n' "$list" "$(du -h --apparent-size "$list.sfv" | cut -f1)" "$status" "$kib"
  if [ "$status" != "$want" ]; then
    echo "memory: $list ended with $status, not $want" >&2
    failed=1
  fi
  eval "rss_$list=$kib"
}
measure small 0
measure oneline 100
measure endless 0
measure sparse 100
for list in oneline endless sparse; do
  eval "kib=\$rss_$list"
  if [ $((kib - rss_small)) -gt $limit ] || [ $((rss_small - kib)) -gt $limit ]; then
    echo "memory: $list peaks at $kib KiB, the 2 KB list at $rss_small KiB" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "memory: every peak within $limit KiB of the 2 KB list's"
exit "$failed"
