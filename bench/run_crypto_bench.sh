#!/usr/bin/env bash
# Builds and runs bench/crypto_bench, then OpenSSL's own AES-256-GCM figure
# for 540-byte buffers on 1 and 2 processes, and prints our batch cipher
# speed as a fraction of it. Usage: bench/run_crypto_bench.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/cpp}

cmake -S "$root" -B "$build" -G Ninja -DTAVREL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target crypto_bench >/dev/null

ours=$("$build/bench/crypto_bench")
echo "$ours"

# OpenSSL reports thousands of bytes per second; we print MB/s (10^6 bytes).
openssl_mbps() {
  openssl speed -evp aes-256-gcm -bytes 540 -seconds 2 "$@" 2>/dev/null |
    awk '/^AES-256-GCM/ { v = $2 } END { sub(/k$/, "", v); printf "%.0f", v / 1000 }'
}
figure() { echo "$ours" | awk -v k="$1" '$1 == k { print $2 }'; }

for threads in 1 2; do
  if [ "$threads" = 1 ]; then ref=$(openssl_mbps); else ref=$(openssl_mbps -multi "$threads"); fi
  echo "openssl_speed_aes256gcm_540B_MBps_${threads}thread $ref"
  for op in encrypt decrypt; do
    mine=$(figure "batch_${op}_540B_MBps_${threads}thread")
    awk -v a="$mine" -v b="$ref" -v k="batch_${op}_vs_openssl_speed_${threads}thread" \
      'BEGIN { printf "%s %.2f\n", k, a / b }'
  done
done
