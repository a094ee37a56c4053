#!/usr/bin/env bash
# A list larger than 4 GiB is read to its end: a sparse file with a block at
# its start and one just past the 4 GiB mark must yield both. Without 64-bit
# file offsets a 32-bit build cannot even open it (EOVERFLOW), and a count of
# bytes that wraps at 32 bits would lose the second block.
# Usage: large_list_test.sh DIZDIG
set -euo pipefail
dizdig=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

printf '; @BEGIN_FILE_ID.DIZ\n; From the start\n; @END_FILE_ID.DIZ\n' > big.sfv
truncate -s 4G big.sfv
printf '\n; @BEGIN_FILE_ID.DIZ\n; and from past 4 GiB\n; @END_FILE_ID.DIZ\n' >> big.sfv
size=$(wc -c < big.sfv | tr -d " ")
[ "$size" -gt $((4 << 30)) ] || { echo "large: the list is only $size bytes" >&2; exit 1; }

status=0
timeout 600 "$dizdig" big.sfv > out.txt 2> err.txt || status=$?
failed=0
[ "$status" = 0 ] || { echo "large: ended with status $status, not 0" >&2; failed=1; }
[ ! -s out.txt ] || { echo "large: wrote to standard output" >&2; failed=1; }
if [ -s err.txt ]; then
  printf 'large: wrote to standard error:\n%s\n' "$(cat err.txt)" >&2
  failed=1
fi
printf 'From the start\nand from past 4 GiB\n' > want.diz
if ! cmp want.diz file_id.diz; then
  echo "large: file_id.diz is not both blocks" >&2
  failed=1
fi
[ "$failed" = 0 ] && echo "large: read both blocks of a $size-byte list"
exit "$failed"
