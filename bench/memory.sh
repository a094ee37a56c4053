#!/usr/bin/env bash
# Peak resident memory of dizdig on huge lists next to small ones. Fails if
# a huge list that is read to its end peaks more than 64 KiB above a 4 MiB
# list read the same way (a lower peak grows nothing: a sparse list's holes
# can cost less than the 4 MiB list's data), if any list peaks more than one
# read block (and 64 KiB) above a 2 KB list, or if a run ends with the wrong
# status.
# Usage: bench/memory.sh [DIZDIG]   (default: the release build)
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
head -c 4M /dev/zero | tr '\0' x > mid.sfv
head -c 1G /dev/zero | tr '\0' x > oneline.sfv
# yes dies of SIGPIPE once head has its gigabyte, which fails the pipeline:
# head's status, and the size of the list, tell whether it was written.
{ echo '; @BEGIN_FILE_ID.DIZ'; yes "; $(head -c 996 /dev/zero | tr '\0' y)"; } | head -c 1G > endless.sfv ||
  [ "${PIPESTATUS[1]}" = 0 ]
truncate -s 4G sparse.sfv
for sized in mid:4194304 oneline:1073741824 endless:1073741824 sparse:4294967296; do
  if [ "$(stat -c %s "${sized%:*}.sfv")" != "${sized#*:}" ]; then
    echo "memory: ${sized%:*}.sfv was not written whole" >&2
    exit 1
  fi
done

# constant NAME: the scanner's size NAME in bytes, read from the source,
# where it is written as `inline constexpr std::size_t NAME = ...;`.
constant() {
  local value
  value=$(sed -n -E "s/^[[:space:]]*inline constexpr std::size_t $1 = (.*);$/\1/p" \
    "$root"/src/*.h "$root"/src/*.cc | head -n 1 | sed -E 's/std::size_t ?\{([0-9]+)\}/\1/g')
  if ! [[ $value =~ ^[0-9][0-9\ *+]*$ ]]; then
    echo "memory: cannot read $1 from src/" >&2
    exit 1
  fi
  echo $((value))
}
same=64 # KiB: the same, whatever the size of the list
# KiB: one read block and the lead kept before it.
block=$((($(constant default_block_size) + $(constant lead) + 1023) / 1024))
failed=0
declare -A rss # KiB: the peak of each list
printf '%-12s %10s %8s %12s\n' list size status "peak KiB"
# shellcheck source=bench/peak.sh
. "$root/bench/peak.sh"
measure() {
  local list=$1 want=$2 kib status
  read -r kib status < <(peak "$dizdig" "$list.sfv")
  printf '%-12s %10s %8s %12s\n' "$list" "$(du -h --apparent-size "$list.sfv" | cut -f1)" "$status" "$kib"
  if [ "$status" != "$want" ]; then
    echo "memory: $list ended with $status, not $want" >&2
    failed=1
  fi
  rss[$list]=$kib
}
measure small 0
measure mid 100
measure oneline 100
measure endless 0
measure sparse 100
for list in oneline sparse; do
  kib=${rss[$list]}
  if [ $((kib - rss[mid])) -gt $same ]; then
    echo "memory: $list peaks at $kib KiB, the 4 MiB list at ${rss[mid]} KiB" >&2
    failed=1
  fi
done
for list in mid oneline endless sparse; do
  kib=${rss[$list]}
  if [ $((kib - rss[small])) -gt $((block + same)) ]; then
    echo "memory: $list peaks at $kib KiB, the 2 KB list at ${rss[small]} KiB" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] &&
  echo "memory: huge lists at most $same KiB above a 4 MiB one, all within a block and $same KiB of a 2 KB one"
exit "$failed"
