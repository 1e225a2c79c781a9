#!/usr/bin/env bash
# The demo's tour against this build: it ends with status 0 (each run gave the
# status the tour explains), and every run it shows is followed by its exit
# status and that status's meaning from the manual page.
#
# Usage: demo_tour.sh SOURCE_DIR BUILD_DIR SCRATCH
set -euo pipefail
top=$1 build=$2 scratch=$3
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
rm -rf "$scratch"
mkdir -p "$scratch"
out=$scratch/tour.txt
code=0
TMPDIR=$scratch "$top/scripts/demo.d/tour" "$build" >"$out" 2>&1 || code=$?
if [ $code -ne 0 ]; then
  cat "$out" >&2
  fail "the tour ended with status $code (output above)"
fi

runs=$(grep -c '^\$ ucodepush ' "$out" || true)
[ "$runs" -ge 8 ] || fail "the tour shows only $runs runs of ucodepush"
# After each run, before the next command: "-> exit code N: meaning".
awk '
  /^\$ ucodepush / { if (open) { print "no exit status after: " cmd; bad = 1 } open = 1; cmd = $0; next }
  /^\$ / { if (open) { print "no exit status after: " cmd; bad = 1 } open = 0; next }
  /^-> exit code [0-9]+/ { if (!open) { print "exit status without a run: " $0; bad = 1 } open = 0 }
  END { if (open) { print "no exit status after: " cmd; bad = 1 } exit bad }
' "$out" >&2 || fail "a run of the tour is not followed by its exit status"

explained=0
while IFS= read -r line; do
  code=$(sed -E 's/^-> exit code ([0-9]+).*/\1/' <<<"$line")
  meaning=$("$top/scripts/demo.d/exit-status" "$code") || fail "exit status $code is not documented"
  if [ "$code" -ge 64 ]; then
    want="-> exit code $code = 64 + $((code - 64)): $meaning"
  else
    want="-> exit code $code: $meaning"
  fi
  [ "$line" = "$want" ] || fail "the tour explains a status as
    $line
  but the manual page says
    $want"
  explained=$((explained + 1))
done < <(awk '/^-> exit code/ { line = $0; while ((getline next_line) > 0 && next_line !~ /^($|\$ |   |\[)/) line = line " " next_line; print line }' "$out")
[ "$explained" -eq "$runs" ] || fail "$runs runs, but $explained explained exit statuses"
echo "demo tour: $runs runs, each with its exit status explained"
