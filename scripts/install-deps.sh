#!/usr/bin/env bash
# Installs the Debian packages the suite needs to build, run and test.
# Quiet when everything is present; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config make
  qt6-base-dev libgl-dev
  libcurl4-openssl-dev libssl-dev
  qtkeychain-qt6-dev
  libcpp-httplib-dev
  libgtest-dev
  python3 python3-pyftpdlib python3-openssl
  fonts-liberation2
  openssl
)
# Extra packages a caller can ask for (benchmarks, screenshots).
if [ "$#" -gt 0 ]; then
  packages+=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
