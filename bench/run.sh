#!/usr/bin/env bash
# Benchmarks dizdig against cat, grep and sed on generated checksum lists and
# prints one table. Usage: bench/run.sh [--short]
#   --short  one 64 MiB list and few runs: a check that the benchmark works.
# Without it: 1 GiB ordinary lists, 100 MiB lists built to defeat a skip.
# Needs hyperfine, valgrind, python3 and GNU time (/usr/bin/time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
short=0
[ "${1:-}" = --short ] && short=1

for tool in hyperfine valgrind python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null &&
  cmake --preset static >/dev/null && cmake --build --preset static --target dizdig >/dev/null)
dizdig=$root/build/release/dizdig
static=$root/build/static/dizdig

if [ "$short" = 1 ]; then
  lists="lines small"; runs=3
  python3 "$root/bench/make_lists.py" "$work" 64 16 lines small
else
  lists="lines oneline endless at nearmiss inblock small"; runs=10
  python3 "$root/bench/make_lists.py" "$work" 1024 100
fi
cd "$work"

# Median wall time in milliseconds of one command, output to /dev/null
# (grep's to a pipe, since GNU grep stops at the first match when its
# output is /dev/null).
median_ms() {
  local output=$1; shift
  hyperfine -N -i -w 2 -r "$count" --output="$output" --export-json t.json "$*" >/dev/null 2>&1
  python3 -c 'import json; print("%.2f" % (json.load(open("t.json"))["results"][0]["median"] * 1000))'
}
peak_kib() {
  /usr/bin/time -f %M -o m.txt "$@" >/dev/null 2>&1 || true
  tail -n 1 m.txt  # after a line on a status other than 0
}

printf '%-10s %-8s %10s %8s %10s %10s\n' list command "median ms" "x cat" "MB/s" "peak KiB"
for list in $lists; do
  file=$list.sfv
  count=$runs
  [ "$list" = small ] && count=200  # start-up times need many runs
  bytes=$(stat -c %s "$file")
  cat "$file" >/dev/null  # into the page cache
  cat_ms=$(median_ms null cat "$file")
  for command in dizdig cat grep sed; do
    case $command in
      dizdig) ms=$(median_ms null "$dizdig" "$file"); kib=$(peak_kib "$dizdig" "$file") ;;
      cat) ms=$cat_ms; kib=$(peak_kib cat "$file") ;;
      grep) ms=$(median_ms pipe grep -c -F @BEGIN_FILE_ID.DIZ "$file")
            kib=$(peak_kib grep -c -F @BEGIN_FILE_ID.DIZ "$file") ;;
      sed) ms=$(median_ms null sed -n '/@BEGIN_FILE_ID.DIZ/,/@END_FILE_ID.DIZ/p' "$file")
           kib=$(peak_kib sed -n '/@BEGIN_FILE_ID.DIZ/,/@END_FILE_ID.DIZ/p' "$file") ;;
    esac
    awk -v l="$list" -v c="$command" -v ms="$ms" -v cat="$cat_ms" -v b="$bytes" -v k="$kib" \
      'BEGIN { printf "%-10s %-8s %10.2f %8.2f %10.0f %10s\n", l, c, ms, ms / cat, b / (ms / 1000) / 1e6, k }'
  done
done

# Start-up: user-space instructions on the small list, which callgrind
# counts repeatably on a noisy machine.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/refs:/ { gsub(",", "", $NF); print $NF }'
}
true_ir=$(instructions /bin/true)
echo
printf '%-24s %14s %10s\n' "start-up (small.sfv)" instructions "x true"
for command in "$dizdig small.sfv" "$static small.sfv" "/bin/true" "cat small.sfv"; do
  ir=$(instructions $command)
  name=${command##*/}
  [ "${command%% *}" = "$static" ] && name="$name (static)"
  awk -v c="$name" -v ir="$ir" -v t="$true_ir" \
    'BEGIN { printf "%-24s %14d %10.3f\n", c, ir, ir / t }'
done
