#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need, then the script packages from npm.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential cmake pkg-config git curl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-system-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libhiredis-dev libpq-dev libmariadb-dev libsqlite3-dev sqlite3
  unixodbc-dev tdsodbc libmongoc-dev libbson-dev
  libmozjs-102-dev
  nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev libcli11-dev libspdlog-dev libfmt-dev
  redis-server redis-tools etcd-server etcd-client postgresql mariadb-server mariadb-client
  wrk nodejs npm chromium python3 python3-grpcio python3-protobuf
  python3-jsonschema fonts-wqy-zenhei
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# nodejs/npm may come from outside Debian on this machine; only ask apt for them when the commands are absent.
if command -v node >/dev/null 2>&1; then missing=("${missing[@]/nodejs}"); fi
if command -v npm >/dev/null 2>&1; then missing=("${missing[@]/npm}"); fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done

if [ ${#filtered[@]} -gt 0 ]; then
  echo "installing: ${filtered[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Services must not start on their own: scripts/services.sh runs them on loopback with scratch data.
  if [ ! -f /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null && $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi

if [ -x scripts/packages.sh ]; then scripts/packages.sh; fi
