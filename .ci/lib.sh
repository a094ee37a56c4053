# shellcheck shell=bash
# Sourced by the scripts in .ci/: what they share. Bash only.

# How many build and test jobs to run: the cores, at most 8, so that CI
# leaves room for whatever else the machine runs.
ci_jobs=$(nproc)
[ "$ci_jobs" -le 8 ] || ci_jobs=8

# ci_missing: reads lines "COMMAND PACKAGE" and prints the package of each
# command that is not on PATH (a COMMAND with a slash is a file to find).
ci_missing() {
  local command package
  while read -r command package; do
    [ -n "$command" ] || continue
    command -v "$command" >/dev/null 2>&1 || echo "$package"
  done
}

# ci_install PACKAGE...: installs the packages named, once each, with
# apt-get; does nothing when none is named.
ci_install() {
  [ "$#" -gt 0 ] || return 0
  local packages
  mapfile -t packages < <(printf '%s\n' "$@" | sort -u)
  echo "ci: installing ${packages[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}"
}

# ctest_tally LOG...: the tests that passed, failed and were skipped in all
# the CTest runs whose output the logs hold, as three numbers. CTest counts a
# skipped test as passed; here it counts apart.
ctest_tally() {
  awk '/^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+/ {
         failed += $4; total += $9 }
       /^[[:space:]]+[0-9]+ - .* \(Skipped\)$/ { skipped++ }
       END { print total - failed - skipped, failed, skipped + 0 }' "$@"
}

# ctest_summary LOG: CTest's own summary line of the run in LOG.
ctest_summary() {
  grep -E '^[0-9]+% tests passed' "$1" || echo "CTest did not finish"
}

# ctest_skipped LOG: the names of the tests that the run in LOG skipped, on
# one line.
ctest_skipped() {
  sed -n '/^The following tests did not run/,/^$/s/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' \
    "$1" | paste -sd ' '
}

# ctest_skip_messages LOG PREFIX: the messages that the skipped tests of a
# `ctest -V` run gave, one line each after PREFIX. The lines of each test
# carry its number, since the tests run at once; GoogleTest 1.16 ends a
# message with an empty line, which is no message.
ctest_skip_messages() {
  awk -v prefix="$2" '{ n = $1 } / Skipped$/ { on[n] = 1; next }
    on[n] && /\[  SKIPPED \]/ { on[n] = 0 }
    on[n] { sub(/^[0-9]+: */, "")
      if ($0 !~ /^[[:space:]]*$/ && $0 != "rows not run here:") print prefix $0 }' \
    "$1" | sort -u
}

# ci_style SCRATCH: from the top of the source tree, with build/release
# configured: checks the formatting of the C++ sources, and runs clang-tidy on
# src/, tests/ and fuzz/ (configuring the fuzz preset for the compile commands
# of fuzz/); fails on any report. SCRATCH is a folder for its log.
ci_style() {
  git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror
  cmake --preset fuzz >/dev/null
  local tidy=0
  {
    git ls-files 'src/*.cc' 'tests/*.cc' |
      xargs -P "$ci_jobs" -n 1 clang-tidy --quiet -p build/release &&
      git ls-files 'fuzz/*.cc' | xargs -n 1 clang-tidy --quiet -p build/fuzz
  } 2>"$1/tidy.log" || tidy=$?
  # Only clang's count of the warnings it did not show is left out.
  grep -v -E '^[0-9]+ warnings? generated\.$' "$1/tidy.log" >&2 || true
  [ "$tidy" = 0 ] || { echo "ci: clang-tidy failed" >&2; return 1; }
}
