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
  lists="lines small"; rounds=1; runs=3
  python3 "$root/bench/make_lists.py" "$work" 64 16 lines small
else
  lists="lines oneline endless at nearmiss inblock small"; rounds=5; runs=2
  python3 "$root/bench/make_lists.py" "$work" 1024 100 $lists
fi
cd "$work"

# The four commands, written once. words NAME FILE puts the command NAME on
# FILE into the array `words`, and into `also` the status other than 0 that
# it ends with when all is well: dizdig's "no description", grep's "no
# match".
sed_script='/@BEGIN_FILE_ID.DIZ/,/@END_FILE_ID.DIZ/p'
commands=(dizdig cat grep sed)
words() {
  also=''
  case $1 in
    dizdig) words=("$dizdig" "$2"); also=100 ;;
    cat) words=(cat "$2") ;;
    grep) words=(grep -c -F @BEGIN_FILE_ID.DIZ "$2"); also=1 ;;
    sed) words=(sed -n "$sed_script" "$2") ;;
  esac
}

# Wall times are taken in rounds: each round times every command a few
# times, so that a drift of the machine's speed falls on all of them alike.
# Output goes to /dev/null (grep's to a pipe, since GNU grep stops at the
# first match when its output is /dev/null). A run that fails fails the
# benchmark: a command that ends with 0 is timed as it is; one that ends
# with its other status as well is timed through the shell, which turns that
# status into 0 and hyperfine takes out the shell's own time. Each time, in
# seconds, is appended to the command's file under times/.
time_round() {
  local name=$1 file=$2 output=null status=0 line
  [ "$name" = grep ] && output=pipe
  words "$name" "$file"
  "${words[@]}" >/dev/null 2>&1 || status=$?
  if [ "$status" = 0 ]; then
    set -- -N "${words[*]}"
  elif [ "$status" = "$also" ]; then
    line=$(printf '%q ' "${words[@]}")
    set -- "$line|| [ \$? -eq $also ]"
  else
    echo "bench: $name ended with $status on $file" >&2
    exit 1
  fi
  if ! hyperfine -w 1 -r "$per_round" --output="$output" --export-json t.json "$@" \
    >/dev/null 2>hyperfine.log; then
    cat hyperfine.log >&2
    echo "bench: $name failed on $file" >&2
    exit 1
  fi
  python3 -c 'import json; print("\n".join(map(str, json.load(open("t.json"))["results"][0]["times"])))' \
    >>"times/$name"
}
median_ms() {
  python3 -c 'import statistics, sys; print("%.2f" % (statistics.median(map(float, open(sys.argv[1]))) * 1000))' "times/$1"
}
# shellcheck source=bench/peak.sh
. "$root/bench/peak.sh"

printf '%-10s %-8s %10s %8s %10s %10s\n' list command "median ms" "x cat" "MB/s" "peak KiB"
for list in $lists; do
  file=$list.sfv
  per_round=$runs
  [ "$list" = small ] && per_round=40  # start-up times need many runs
  bytes=$(stat -c %s "$file")
  cat "$file" >/dev/null  # into the page cache
  rm -rf times && mkdir times
  for _ in $(seq "$rounds"); do
    for command in "${commands[@]}"; do
      time_round "$command" "$file"
    done
  done
  cat_ms=$(median_ms cat)
  for command in "${commands[@]}"; do
    words "$command" "$file"
    read -r kib status < <(peak "${words[@]}")
    if [ "$status" != 0 ] && [ "$status" != "$also" ]; then
      echo "bench: $command ended with $status on $file" >&2
      exit 1
    fi
    ms=$(median_ms "$command")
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
