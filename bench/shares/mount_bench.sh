#!/usr/bin/env bash
# Another device's shares through the mount as the app makes it (rclone mount of its WebDAV root,
# writes cached and sent 5 s after close, a cache folder of its own), beside rclone copy and
# rclone lsf to the same server. A write is timed until its bytes are on the device's disk.
# The device is a namespace serving a folder on port 9800 (rclone serve webdav); runs as root.
#   bench/shares/mount_bench.sh [MiB of the large file, default 1024]
set -euo pipefail
MIB=${1:-1024}
ns=torvane-mbench-$$
work=$(mktemp -d /tmp/torvane-mbench-XXXXXX)
peer=""
cleanup() {
  mountpoint -q "$work/mnt" && fusermount3 -u -z "$work/mnt" || true
  [ -n "$peer" ] && kill "$peer" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
# nsenter, not ip netns exec: that one gives the command a mount namespace of its own, and the
# FUSE mount would not be seen here.
inns=(nsenter "--net=/run/netns/$ns")
mkdir -p "$work/b/share" "$work/mnt" "$work/src/small" "$work/b/share/many"
"${inns[@]}" rclone serve webdav "$work/b" --addr 127.0.0.1:9800 >"$work/peer.log" 2>&1 &
peer=$!
for _ in $(seq 100); do "${inns[@]}" curl -s -o /dev/null -X PROPFIND -H 'Depth: 1' http://127.0.0.1:9800/ && break; sleep 0.1; done
head -c $((MIB << 20)) /dev/urandom >"$work/src/large.bin"
for i in $(seq 2000); do head -c 65536 /dev/urandom >"$work/src/small/f$i.bin"; done
for i in $(seq 10000); do : >"$work/b/share/many/e$i"; done
dav=(--webdav-url http://127.0.0.1:9800/)
# A mount right after an unmount can find the last rclone still leaving: try again shortly.
remount() {
  for _ in $(seq 40); do "${inns[@]}" rclone mount --daemon "$@" 2>/dev/null && return 0; sleep 0.25; done
  return 1
}
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }
remount --devname torvane:127.0.0.1@9800 --vfs-cache-mode writes \
  --vfs-write-back 5s --cache-dir "$work/cache" --config /dev/null "${dav[@]}" -- :webdav: "$work/mnt"
# Timed until the bytes are on the device's disk.
mount_large=$(t "${inns[@]}" sh -c "cp '$work/src/large.bin' '$work/mnt/share/m.bin' &&
  for i in \$(seq 1200); do [ \"\$(stat -c %s '$work/b/share/m.bin' 2>/dev/null)\" = $((MIB << 20)) ] && exit 0; sleep 0.05; done;
  echo 'the large file did not reach the device' >&2; exit 1")
fusermount3 -u "$work/mnt"
remount --devname torvane:127.0.0.1@9800 --vfs-cache-mode writes \
  --vfs-write-back 5s --cache-dir "$work/cache" --config /dev/null "${dav[@]}" -- :webdav: "$work/mnt"
mount_small=$(t "${inns[@]}" sh -c "cp -r '$work/src/small' '$work/mnt/share/msmall' &&
  for i in \$(seq 1200); do [ \"\$(find '$work/b/share/msmall' -type f -size 65536c | wc -l)\" = 2000 ] && exit 0; sleep 0.05; done;
  echo 'not every small file reached the device' >&2; exit 1")
fusermount3 -u "$work/mnt"
remount --devname torvane:127.0.0.1@9800 --vfs-cache-mode writes \
  --vfs-write-back 5s --cache-dir "$work/cache" --config /dev/null "${dav[@]}" -- :webdav: "$work/mnt"
mount_read=$(t sh -c "cat '$work/mnt/share/m.bin' >/dev/null")
mount_ls=$(t ls -f "$work/mnt/share/many")
fusermount3 -u "$work/mnt"
cmp -s "$work/src/large.bin" "$work/b/share/m.bin" || echo "large file differs on the device" >&2
copy_large=$(t "${inns[@]}" rclone copyto "${dav[@]}" "$work/src/large.bin" :webdav:share/c.bin)
copy_small=$(t "${inns[@]}" rclone copy "${dav[@]}" "$work/src/small" :webdav:share/csmall)
lsf=$(t "${inns[@]}" rclone lsf "${dav[@]}" :webdav:share/many)
printf '%-28s %10s %10s %8s\n' "case" "mount s" "rclone s" "ratio"
printf '%-28s %10.2f %10.2f %8.2f\n' "write ${MIB} MiB file" "$mount_large" "$copy_large" "$(echo "$copy_large / $mount_large" | bc -l)"
printf '%-28s %10.2f %10.2f %8.2f\n' "write 2000 x 64 KiB" "$mount_small" "$copy_small" "$(echo "$copy_small / $mount_small" | bc -l)"
printf '%-28s %10.2f %10s\n' "read ${MIB} MiB file" "$mount_read" "-"
printf '%-28s %10.2f %10.2f %8.2f\n' "list 10,000 entries" "$mount_ls" "$lsf" "$(echo "$mount_ls / $lsf" | bc -l)"
