#!/usr/bin/env bash
# Exec to first frame and RSS after 10 s of the `torvane` window, signed out and signed in (saved
# session and registration), beside a bare Qt Quick window, in one run. Offscreen, inside a
# network namespace of its own with only loopback (no service there: the signed-in start finds
# none, as when the service is down). Signed in, also with a chat store of 5,000 threads. The first frame is taken as the moment the window's first
# grab is on disk (the app's UI script "shot" step; the bare window grabs likewise).
#   bench/app_start/start_bench.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(realpath "${1:-build}")
RUNS=${2:-5}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
SRC=$PWD/bench/app_start

# shellcheck disable=SC2046
c++ -std=c++20 -O2 -fPIC "$SRC/bare_window.cpp" -o "$WORK/bare_window" $(pkg-config --cflags --libs Qt6Quick)
mkdir -p "$WORK/bin"
cp "$BUILD/app/torvane" "$BUILD/quenlet/ffi/libquenlet.so" "$WORK/bin/"
printf '#!/bin/sh\nexit 0\n' > "$WORK/bin/torvane_service"   # notes no install
chmod 755 "$WORK/bin/torvane_service"

# A chat store of 5,000 threads of 200 messages for account 34, in the store's own file form;
# each signed-in start with it gets hard links to these files (the store replaces, never edits).
python3 - "$WORK/store/chat_threads" <<'PY'
import json, os, sys
d = sys.argv[1]
os.makedirs(d)
for i in range(5000):
    tid = "17180000%05d_%04x" % (i, i % 65536)
    msgs = []
    for k in range(200):
        m = {"role": "assistant" if k % 2 else "user",
             "text": "Message %d: a line of ordinary chat text, about eighty characters long." % k, "ts": 1718000000 + k}
        if k % 2 == 0:
            m["sender"] = "kim@example.com"
        msgs.append(m)
    t = {"id": tid, "title": "Bench thread", "updatedAt": 1718000000, "seq": 0, "messages": msgs}
    with open(os.path.join(d, tid + ".json"), "w") as f:
        f.write(json.dumps(t, ensure_ascii=False, separators=(",", ":")))
PY

unshare -n bash -s "$WORK" "$RUNS" <<'INNER'
set -euo pipefail
WORK=$1; RUNS=$2
ip link set lo up
now_ms() { date +%s%3N; }
# Runs one start: the command writes $shot on its first frame; prints "<ms to frame> <RSS kB at 10 s>".
measure() {
  local shot=$1; shift
  rm -f "$shot"
  local t0; t0=$(now_ms)
  "$@" >/dev/null 2>&1 &
  local pid=$!
  while [ ! -s "$shot" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "start failed" >&2; return 1; fi
    sleep 0.005
  done
  local t1; t1=$(now_ms)
  sleep $((10 - (t1 - t0) / 1000))
  local rss; rss=$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$((t1 - t0)) $rss"
}
app_env() {
  local d=$1 page=$2
  mkdir -p "$d/support" "$d/data" "$d/config" "$d/run" "$d/shots"; chmod 700 "$d/run"
  printf 'wait %s\nshot first\n' "$page" > "$d/script"
  echo env QT_QPA_PLATFORM=offscreen HOME="$d" TORVANE_SUPPORT_DIR="$d/support" XDG_DATA_HOME="$d/data" \
    XDG_CONFIG_HOME="$d/config" XDG_RUNTIME_DIR="$d/run" TORVANE_COORD_URL=https://127.0.0.1:1 \
    TORVANE_STUN_SERVERS= TORVANE_EXIT_PROBE_TARGET=127.0.0.1 TORVANE_UI_SCRIPT="$d/script" TORVANE_SHOTS="$d/shots"
}
report() {
  local name=$1; shift
  local frames=() rsss=()
  for _ in $(seq "$RUNS"); do
    read -r f r < <("$@")
    frames+=("$f"); rsss+=("$r")
  done
  local fm rm
  fm=$(printf '%s\n' "${frames[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  rm=$(printf '%s\n' "${rsss[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf '%-12s first frame %5d ms   RSS at 10 s %6.1f MB   (median of %d; frames: %s)\n' \
    "$name" "$fm" "$(echo "$rm / 1024" | bc -l)" "$RUNS" "${frames[*]}"
}
bare() { QT_QPA_PLATFORM=offscreen measure "$WORK/bare.png" "$WORK/bare_window" "$WORK/bare.png"; }
signed_out() {
  local d; d=$(mktemp -d -p "$WORK")
  # shellcheck disable=SC2046
  measure "$d/shots/first.png" $(app_env "$d" loginScreen) "$WORK/bin/torvane"
}
signed_in() { signed_in_in "$(mktemp -d -p "$WORK")"; }
signed_in_in() {
  local d=$1
  mkdir -p "$d/support"
  printf '{"virtual_id":12,"account_id":34}' > "$d/support/qo_registration.json"
  printf '{"session_token":"bench","account_id":34,"user_id":56,"role":"owner","email":"bench@example.test"}' > "$d/support/qo_session.json"
  # shellcheck disable=SC2046
  measure "$d/shots/first.png" $(app_env "$d" homeShell) "$WORK/bin/torvane"
}
signed_in_store() {
  local d; d=$(mktemp -d -p "$WORK")
  mkdir -p "$d/support/chat/34"
  cp -al "$WORK/store/chat_threads" "$d/support/chat/34/"
  signed_in_in "$d"
}
report "bare window" bare
report "signed out" signed_out
report "signed in" signed_in
report "signed in, 5,000 threads" signed_in_store
INNER
