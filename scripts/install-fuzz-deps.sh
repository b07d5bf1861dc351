#!/usr/bin/env bash
# Installs what `make fuzz` needs besides the suite's own packages: clang and
# its runtime libraries, which bring libFuzzer and the sanitizers. Quiet when
# everything is present, like install-deps.sh, which does the installing.
set -euo pipefail

exec bash "$(dirname "$0")/install-deps.sh" clang libclang-rt-dev
