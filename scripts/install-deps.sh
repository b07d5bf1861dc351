#!/usr/bin/env bash
# Installs the Debian packages the suite needs to build, run and test.
# Quiet when everything is present; uses sudo when not run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config make clang-format git
  qt6-base-dev libgl-dev
  libcurl4-openssl-dev libssl-dev
  qtkeychain-qt6-dev
  libcpp-httplib-dev
  libsqlite3-dev zlib1g-dev
  libsystemd-dev
  python3 python3-pyftpdlib python3-openssl
  fonts-liberation2
  openssl
  nginx-light
  help2man
  desktop-file-utils lintian shellcheck systemd dpkg-dev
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

# Installing a server package (nginx-light, for the reputation tree's test)
# would start its system service on port 80. A policy-rc.d that answers 101
# keeps every service from starting while the packages go in; one that is
# already there (as in many containers) is left as it is.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  "${sudo_cmd[@]}" sh -c "printf '#!/bin/sh\\nexit 101\\n' > $policy && chmod 755 $policy"
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi

"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
