# Sourced by the benchmark scripts: the peak resident memory of a command.
# A run's peak moves by up to 250 KiB with the randomized address-space
# layout, so it is measured with randomization off where the system allows
# it (the least of 3 runs), else as the least of 7 runs.
peak_steady=()
peak_runs=7
if setarch "$(uname -m)" -R true 2>/dev/null; then
  peak_steady=(setarch "$(uname -m)" -R)
  peak_runs=3
fi

# peak COMMAND...: prints the least peak in KiB and the last run's exit
# status. Uses peak.txt in the current directory.
peak() {
  local kib='' one status
  for _ in $(seq "$peak_runs"); do
    status=0
    "${peak_steady[@]}" /usr/bin/time -f %M -o peak.txt "$@" >/dev/null 2>&1 || status=$?
    one=$(tail -n 1 peak.txt)  # after a line on a status other than 0
    if [ -z "$kib" ] || [ "$one" -lt "$kib" ]; then kib=$one; fi
  done
  echo "$kib $status"
}
