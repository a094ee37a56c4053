#!/usr/bin/env bash
# The tool links nothing but the C library: no libstdc++, libm or libgcc_s,
# whose loading would cost every run its start-up time.
# Usage: links_test.sh DIZDIG
set -euo pipefail
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
others=$(printf '%s\n' "$needed" | grep -v -E '^(libc\.so\.[0-9]+|ld-linux.*|)$' || true)
if [ -n "$others" ]; then
  printf 'links: %s needs more than the C library:\n%s\n' "$1" "$others" >&2
  exit 1
fi
echo "links: needs ${needed:-nothing (static)}"
