#!/usr/bin/env bash
# Installs the Debian packages that building and testing need.
# Idempotent: runs apt-get update and install only when something is missing.
set -euo pipefail

PKGS=(
  g++ cmake ninja-build ccache make pkg-config
  # the linker of the test executables
  lld
  libgtest-dev libgmock-dev
  python3
  libxxhash-dev xxhash
  # compression, images and their oracles
  liblz4-dev lz4 zlib1g-dev
  libewf-dev libvmdk-dev libvhdi-dev libqcow-dev libsmraw-dev
  qemu-utils libvmdk-utils ewf-tools fdisk gdisk parted
  # network: TLS, URLs and the loopback stand-ins
  libmbedtls-dev openssl ca-certificates libcurl4-openssl-dev
  python3-pyftpdlib python3-openssl python3-paramiko python3-cryptography
  # log targets: the pcap oracle
  tcpdump
  # diff and sync: cmp as the oracle; dcfldd as the sync bench's peer
  diffutils dcfldd
  # fault injection into system calls in the end-to-end tests
  strace
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
