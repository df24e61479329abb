#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, skipping what is there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libspdlog-dev libfmt-dev libtclap-dev
  libwebsockets-dev libssl-dev libuv1-dev openssl ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev libmsgpack-cxx-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  nginx-light tinyproxy
  nodejs npm
  python3-autobahn
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # node/npm may come from outside Debian's packages: accept a working binary.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup-deps: all packages present"
fi
