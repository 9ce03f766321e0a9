#!/usr/bin/env bash
# The runtime download benchmark: a runtime (incompressible payload plus many small files) in
# parts, served by nginx on loopback, fetched and checked by our code against the shell baseline
# (curl per part, sha256sum, cat, unzip -q, sha256sum -c), alternately, for several rounds; then
# the peak resident size of ours on a large download. Each round also measures this machine's
# limit for the same work: the one-core SHA-256 time of the payload (openssl dgst, the library our
# hashing uses), the fetch of the parts to /dev/null (one curl), and the inflate of the archive
# (unzip -p to /dev/null). The download's two hashes (each part, the whole file) can run on two
# cores beside the fetch, and the third (the unpacked files) beside the inflate, so the overlapped
# limit is max(fetch, hash) + inflate. Prints medians and the ratios.
#
#   bench/runtime_download.sh [--size-mb 100] [--rounds 5] [--rss-mb 1024] [--driver PATH]
#
# --rss-mb 0 skips the resident-size run. Without --driver the driver is built in build-bench/.
set -euo pipefail

size_mb=100
rounds=5
rss_mb=1024
driver=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --size-mb) size_mb="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --rss-mb) rss_mb="$2"; shift 2 ;;
    --driver) driver="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z "$driver" ]]; then
  root="$(dirname "$here")"
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build-bench" --target runtime_download_driver -j3 >/dev/null
  driver="$root/build-bench/bench/runtime_download_driver"
fi

work="$(mktemp -d /tmp/quorvel-bench-XXXXXX)"
chmod 755 "$work"
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
base_url="http://127.0.0.1:$port"

# nginx in the foreground, unprivileged, with everything it writes inside the work folder.
start_nginx() {
  local root="$1"
  mkdir -p "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
  chmod -R a+rwX "$work/nginx"
  local run=(nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log")
  if [[ "$(id -u)" == 0 ]]; then
    run=(setpriv --reuid=nobody --regid=nogroup --clear-groups -- "${run[@]}")
  fi
  "${run[@]}" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "$base_url/" && return 0
    sleep 0.05
  done
  echo "nginx did not start" >&2; cat "$work/nginx/error.log" >&2; exit 1
}

stop_nginx() {
  kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
}

now() { echo "$EPOCHREALTIME"; }

run_ours() {
  local dir="$work/ours"
  rm -rf "$dir"
  "$driver" "$1/offer.json" "$dir" 1.2.0 >"$work/ours.out"
  if [[ -n "${BENCH_VERBOSE:-}" ]]; then tr "\n" " " <"$work/ours.out"; echo; fi
}

run_baseline() {
  local data="$1" dir="$work/baseline"
  rm -rf "$dir"; mkdir -p "$dir/tree"
  (
    cd "$dir"
    while read -r _ name; do curl -sf -o "$name" "$base_url/$name"; done <"$data/parts.sha256"
    sha256sum -c --quiet "$data/parts.sha256"
    cat part-* >runtime.zip
    sha256sum -c --quiet "$data/whole.sha256"
    unzip -q runtime.zip -d tree
    cd tree && sha256sum -c --quiet "$data/manifest.sha256"
  )
}

# The machine's limit, stage by stage (see the top).
measure_limit() {
  local data="$1" t0 t1 t2 t3 urls=()
  while read -r _ name; do urls+=(-o /dev/null "$base_url/$name"); done <"$data/parts.sha256"
  t0=$(now); openssl dgst -sha256 "$work/limit.zip" >/dev/null
  t1=$(now); curl -sf "${urls[@]}"
  t2=$(now); unzip -p "$work/limit.zip" >/dev/null
  t3=$(now)
  hash_times+=("$(awk "BEGIN {print $t1 - $t0}")")
  fetch_times+=("$(awk "BEGIN {print $t2 - $t1}")")
  inflate_times+=("$(awk "BEGIN {print $t3 - $t2}")")
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

data="$work/data"
python3 "$here/make_runtime.py" "$data" "$size_mb" "$base_url" 1.2.0
chmod -R a+rX "$data"
start_nginx "$data/www"

cat "$data"/www/part-* >"$work/limit.zip"
payload_mb=$(awk "BEGIN {print $(stat -c %s "$work/limit.zip") / 1e6}")

ours_times=() base_times=() hash_times=() fetch_times=() inflate_times=()
for round in $(seq "$rounds"); do
  t0=$(now); run_ours "$data"; t1=$(now)
  run_baseline "$data"; t2=$(now)
  ours_times+=("$(awk "BEGIN {print $t1 - $t0}")")
  base_times+=("$(awk "BEGIN {print $t2 - $t1}")")
  rm -rf "$work/ours" "$work/baseline"
  measure_limit "$data"
  printf 'round %d: ours %.3f s, baseline %.3f s; hash %.3f s, fetch %.3f s, inflate %.3f s\n' \
    "$round" "${ours_times[-1]}" "${base_times[-1]}" "${hash_times[-1]}" "${fetch_times[-1]}" \
    "${inflate_times[-1]}"
done
ours_median=$(printf '%s\n' "${ours_times[@]}" | median)
base_median=$(printf '%s\n' "${base_times[@]}" | median)
hash_median=$(printf '%s\n' "${hash_times[@]}" | median)
fetch_median=$(printf '%s\n' "${fetch_times[@]}" | median)
inflate_median=$(printf '%s\n' "${inflate_times[@]}" | median)
limit=$(awk "BEGIN {h = $hash_median; f = $fetch_median; print (f > h ? f : h) + $inflate_median}")
printf 'limit, medians: one-core SHA-256 %.3f s (%.0f MB/s), fetch %.3f s, inflate %.3f s; ' \
  "$hash_median" "$(awk "BEGIN {print $payload_mb / $hash_median}")" "$fetch_median" \
  "$inflate_median"
printf 'overlapped limit max(fetch, hash) + inflate = %.3f s\n' "$limit"
printf 'median of %d rounds, %d MB: ours %.3f s, baseline %.3f s, limit %.3f s; ' \
  "$rounds" "$size_mb" "$ours_median" "$base_median" "$limit"
printf 'ours/baseline %.2f, ours/limit %.2f\n' \
  "$(awk "BEGIN {print $ours_median / $base_median}")" "$(awk "BEGIN {print $ours_median / $limit}")"
stop_nginx
rm -rf "$data" "$work/limit.zip"

if [[ "$rss_mb" -gt 0 ]]; then
  big="$work/big"
  python3 "$here/make_runtime.py" "$big" "$rss_mb" "$base_url" 1.2.0 --stored
  chmod -R a+rX "$big"
  start_nginx "$big/www"
  run_ours "$big"
  idle=$(awk '/^idle_kib/ {print $2}' "$work/ours.out")
  peak=$(awk '/^peak_kib/ {print $2}' "$work/ours.out")
  printf 'resident size, %d MB download: idle %d KiB, peak %d KiB, growth %d KiB (limit 32768)\n' \
    "$rss_mb" "$idle" "$peak" "$((peak - idle))"
  stop_nginx
fi
