# Sourced by the namespace tests: clocks, waiting for log lines, failing
# with both logs shown. Expects $work to hold client.log and dev.log.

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
