# Sourced by the namespace tests: entering the namespaces, clocks, waiting
# for log lines, failing with both logs shown (from $work's client.log and
# dev.log).

# Runs the calling script again inside new namespaces of the kinds unshare
# names with LETTERS ("n", "nm"), as root or as a mapped root; exits 77
# (skipped) where the machine refuses them. WHAT names them for that line.
enter_namespaces() {
  local letters=$1 what=$2 ns
  shift 2
  [ -z "${VELMORA_IN_NETNS:-}" ] || return 0
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare "-$letters"); else ns=(unshare "-r$letters"); fi
  if ! "${ns[@]}" true 2>/dev/null; then
    echo "SKIP: this machine refuses $what (unshare -$letters)"
    exit 77
  fi
  VELMORA_IN_NETNS=1 exec "${ns[@]}" bash "$0" "$@"
}

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\\n\", ($1) }"; }
# Waits until FILE holds at least N lines matching PATTERN; false after LIMIT s.
wait_lines() {
  local file=$1 pattern=$2 n=$3 limit=$4 until
  until=$(calc "$(now) + $limit")
  while [ "$(grep -c -- "$pattern" "$file" 2>/dev/null || true)" -lt "$n" ]; do
    [ "$(awk "BEGIN { print ($(now) > $until) }")" -eq 1 ] && return 1
    sleep 0.05
  done
}
fail() {
  echo "FAIL: $*"
  echo "--- client log"; cat "$work/client.log"
  echo "--- devserver log"; cat "$work/dev.log"
  exit 1
}
