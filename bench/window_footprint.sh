#!/usr/bin/env bash
# The window's memory at idle and the time to show and scroll a 1,000-message conversation,
# for each choice of the web view's hardware-acceleration policy and cache model.
#
#   bench/window_footprint.sh [CHOICE...]     CHOICE: POLICY:CACHE, e.g. never:viewer
#
# POLICY: never | always | on-demand; CACHE: viewer | document-browser | web-browser;
# "shipped" runs the window's own choices, "shipped-no-compositing-env" the same with WebKit's
# WEBKIT_DISABLE_COMPOSITING_MODE=1, and "env:NAME=VALUE[,NAME=VALUE...]" the same with those
# variables (values without commas) in the environment (e.g. env:MALLOC_ARENA_MAX=8). Any
# choice may end in "+FILE.css": the same with that style sheet added to the page (its rules
# need !important), to measure a change of the look before making it. Default: shipped plus all four
# of never/always x viewer/web-browser. RUNS (default 3) runs each choice on a fresh data
# directory, the choices interleaved (one run of each, then the next round) so that a change
# in the shared machine's load falls on all of them alike, and reports the median of each
# figure. DETAIL=1 also prints each run's idle PSS by process and mapping. SHOTS=DIR saves a
# PNG of the top of the conversation for each choice and run (DIR/<choice>-<run>.png, the
# choice's "/" and ":" turned to "_"). BUILD (default
# build) is the build directory to measure: the script builds window_footprint and the model
# server stand-in there (-j4).
#
# Each run: a private session (scripts/with-session.sh: Xvfb, D-Bus, gnome-keyring), the local
# model server stand-in on a loopback port as OLLAMA_URL, then tests/shell/window_footprint.cpp
# (see there) seeds a throw-away database and measures the real window.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
RUNS=${RUNS:-3}

if [ "${QUORVANE_IN_SESSION:-}" != 1 ]; then
  cmake --build "$BUILD" --target window_footprint quorvane-ollama-standin -j 4 >/dev/null
  exec scripts/with-session.sh "$0" "$@"
fi

choices=("$@")
if [ ${#choices[@]} -eq 0 ]; then
  choices=(shipped always:web-browser always:viewer never:web-browser never:viewer)
fi

work=$(mktemp -d /tmp/quorvane-footprint.XXXXXX)
standin_pid=
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

OLLAMA_HOST=127.0.0.1:0 "$BUILD/tests/support/quorvane-ollama-standin" >"$work/standin.out" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/standin.out" && break
  sleep 0.1
done
OLLAMA_URL=$(sed -n 's/^listening on //p' "$work/standin.out")
[ -n "$OLLAMA_URL" ] || { echo "the model server stand-in did not start" >&2; exit 1; }
export OLLAMA_URL

detail=()
[ "${DETAIL:-}" = 1 ] && detail=(--detail)
for run in $(seq "$RUNS"); do
  for choice in "${choices[@]}"; do
    args=()
    env_flag=()
    base=${choice%%+*}
    if [ "$base" != "$choice" ]; then
      args+=(--user-style "${choice#*+}")
    fi
    if [ -n "${SHOTS:-}" ]; then
      mkdir -p "$SHOTS"
      args+=(--screenshot "$SHOTS/$(tr '/:' '__' <<<"$choice")-$run.png")
    fi
    if [ "$base" = shipped-no-compositing-env ]; then
      env_flag=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
    elif [[ "$base" == env:* ]]; then
      IFS=, read -r -a env_flag <<<"${base#env:}"
    elif [ "$base" != shipped ]; then
      args+=(--acceleration "${base%%:*}" --cache-model "${base#*:}")
    fi
    dir="$work/data-$run"
    rm -rf "$dir"
    line=$(env "${env_flag[@]}" "$BUILD/tests/shell/window_footprint" --data-dir "$dir" "${args[@]}" "${detail[@]}")
    echo "{\"choice\":\"$choice\",\"run\":$run,\"result\":$line}" >>"$work/results.jsonl"
    echo "$choice run $run: $line" >&2
  done
done

# The table: medians over the runs of each choice.
node - "$work/results.jsonl" <<'JS'
const fs = require("fs");
const rows = fs.readFileSync(process.argv[2], "utf8").trim().split("\n").map((l) => JSON.parse(l));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const web = (p) => Object.entries(p).filter(([k]) => /web/i.test(k) && !/network/i.test(k)).reduce((a, [, v]) => a + v, 0);
const net = (p) => Object.entries(p).filter(([k]) => /network/i.test(k)).reduce((a, [, v]) => a + v, 0);
const choices = [...new Set(rows.map((r) => r.choice))];
const fmt = (x, d = 0) => x.toFixed(d);
console.log("| choice | idle total MB | app | web | network | idle anon MB | with conversation MB | show ms | scroll ms (steps) | ms/step | worst step ms |");
console.log("|---|---|---|---|---|---|---|---|---|---|---|");
for (const c of choices) {
  const rs = rows.filter((r) => r.choice === c).map((r) => r.result);
  const m = (f) => median(rs.map(f));
  console.log(`| ${c} | ${fmt(m((r) => r.idlePssMb.total))} | ${fmt(m((r) => r.idlePssMb.app))} | ${fmt(m((r) => web(r.idlePssMb)))} | ${fmt(m((r) => net(r.idlePssMb)))} | ${fmt(m((r) => r.idleAnonMb.total))} | ${fmt(m((r) => r.conversationPssMb.total))} | ${fmt(m((r) => r.show.showMs))} | ${fmt(m((r) => r.scroll.scrollMs))} (${m((r) => r.scroll.steps)}) | ${fmt(m((r) => r.scroll.msPerStep), 1)} | ${fmt(m((r) => r.scroll.worstStepMs))} |`);
}
JS
