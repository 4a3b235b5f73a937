#!/usr/bin/env bash
# Installs what building and testing Morvel needs on Debian 12, skipping what is present.
# With --cross, also the s390x cross compiler and qemu-user for scripts/cross-test.sh.
set -euo pipefail
packages=(g++ cmake make libgtest-dev libgmock-dev libxxhash-dev pkg-config clang libclang-rt-14-dev shellcheck
  xz-utils zstd gzip bzip2 brotli python3 python3-dev python3-pytest)
if [ "${1:-}" = --cross ]; then
  packages+=(g++-s390x-linux-gnu libc6-dev-s390x-cross qemu-user googletest)
fi
need=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi
