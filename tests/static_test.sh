#!/usr/bin/env bash
# The static build needs nothing but itself: no loader, no libraries, no
# environment. Runs it in an empty chroot holding only the binary and a list.
# Usage: static_test.sh DIZDIG EXAMPLES_DIR
set -euo pipefail
dizdig=$1
examples=$2

# ldd fails on a -static binary and says "statically linked" of a
# -static-pie one.
linkage=$(ldd "$dizdig" 2>&1 || true)
case $linkage in
  *"not a dynamic executable"* | *"statically linked"*) echo "static: ldd: no loader, no libraries" ;;
  *) printf 'static: %s is dynamically linked:\n%s\n' "$dizdig" "$linkage" >&2; exit 1 ;;
esac

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp "$dizdig" "$root/dizdig"
cp "$examples/harbour.sfv" "$root/harbour.sfv"
if [ "$(id -u)" = 0 ]; then
  status=0
  env -i /usr/sbin/chroot "$root" /dizdig /harbour.sfv || status=$?
  where="an empty chroot"
else
  status=0
  (cd "$root" && env -i ./dizdig harbour.sfv) || status=$?
  where="an empty environment (not root: no chroot)"
fi
if [ "$status" != 0 ]; then
  echo "static: ended with $status in $where" >&2
  exit 1
fi
cmp "$root/file_id.diz" "$examples/file_id.diz"
echo "static: ran in $where and wrote the expected file_id.diz"
