#!/usr/bin/env bash
# The skip's speed, counted: dizdig's user-space instructions per MiB on
# 16 MiB lists, its start-up on a 2 KB list taken off, each held to a bound
# of 1.3 times its count when the bound was set. valgrind's callgrind counts
# the same on a busy machine as on an idle one, so that a skip that never
# gives up a common anchor byte, or keeps one given up into the next block,
# fails here, where wall time would decide nothing.
# Usage: bench/instructions.sh DIZDIG [BUILD]
#   BUILD: sanitized or coverage skips, since the instrumentation would
#   make up most of the count.
# Exits 0 within the bounds, 1 past one, and 77 (a skip), saying why, where
# the counts cannot be had or mean nothing.
set -euo pipefail
export LC_ALL=C  # figures with a decimal point, whatever the locale
root=$(cd "$(dirname "$0")/.." && pwd)
dizdig=$(realpath "$1")
build=${2:-plain}

skip() {
  echo "instructions: skipped: $*"
  exit 77
}
case $build in
  sanitized) skip "a sanitizer build, whose checks of each memory access are most of the count" ;;
  coverage) skip "a coverage build, whose counters on each branch are most of the count" ;;
esac
command -v valgrind >/dev/null || skip "valgrind, which counts the instructions, is not installed"
command -v python3 >/dev/null || skip "python3, which makes the lists, is not installed"

# The bounds are counts of x86-64 code with the C library's AVX2 string
# functions. A tool built for another machine counts otherwise, and where
# the CPU differs it runs under qemu-user, which valgrind cannot see into.
# The ELF header's byte 4 is its class (2: 64-bit), 18 and 19 its machine.
read -r -a elf <<<"$(head -c 20 "$dizdig" | od -An -v -tx1 | tr '\n' ' ')"
if [ "${elf[*]:0:4}" != "7f 45 4c 46" ]; then
  echo "instructions: $dizdig is not an ELF file" >&2
  exit 1
fi
if [ "${elf[4]}${elf[18]}${elf[19]}" != 023e00 ]; then
  how="here it runs under qemu-user, into which valgrind cannot see"
  case ${elf[18]}${elf[19]} in
    0300) name=i386 how="valgrind could count it, but i386 code counts otherwise" ;;
    2800) name=arm ;;
    b700) name=aarch64 ;;
    0016) name=s390x ;;
    *) name="ELF machine ${elf[18]}${elf[19]}" ;;
  esac
  skip "the bounds count x86-64 code, and this dizdig is built for $name: $how"
fi
[ "$(uname -m)" = x86_64 ] || skip "this machine is $(uname -m), not x86-64: the tool runs under an emulator"
grep -qw avx2 /proc/cpuinfo || skip "this CPU has no AVX2, for which the bounds are counted"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
valgrind --tool=callgrind --callgrind-out-file=/dev/null /bin/true >/dev/null 2>valgrind.log ||
  skip "valgrind cannot run a program here: $(tail -n 1 valgrind.log)"
python3 "$root/bench/make_lists.py" . 16 16 lines at nearmiss oneline mixed small

# count LIST STATUS: the tool's instructions on LIST, which must end with
# STATUS.
count() {
  local status=0
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$dizdig" "$1.sfv" \
    >stdout.txt 2>callgrind.log || status=$?
  if [ "$status" != "$2" ]; then
    cat callgrind.log >&2
    echo "instructions: $1 ended with $status, not $2" >&2
    exit 1
  fi
  awk '/ refs:/ { gsub(",", "", $NF); print $NF }' callgrind.log
}

# Each list's bound in instructions per MiB, and the status it ends with.
declare -A bound=([lines]=140000 [at]=141000 [nearmiss]=141000 [oneline]=279000 [mixed]=143000)
declare -A status=([lines]=0 [at]=100 [nearmiss]=100 [oneline]=100 [mixed]=100)
start=$(count small 0)
printf '%-10s %8s %14s %10s %10s\n' list MiB instructions "per MiB" bound
printf '%-10s %8s %14s\n' small "" "$start"
failed=0
for list in lines at nearmiss oneline mixed; do
  total=$(count "$list" "${status[$list]}")
  bytes=$(stat -c %s "$list.sfv")
  per_mib=$(((total - start) * 1048576 / bytes))
  printf '%-10s %8.1f %14s %10s %10s\n' "$list" "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')" \
    "$total" "$per_mib" "${bound[$list]}"
  if [ "$per_mib" -gt "${bound[$list]}" ]; then
    echo "instructions: $list costs $per_mib per MiB, past its bound of ${bound[$list]}" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "instructions: every list within its bound"
exit "$failed"
