#!/usr/bin/env bash
# Runs the service on the local configuration: generates a local token signing key and a local secrets
# key on first use and hands them over through the environment, starts the stand-in platform services
# when built, then runs data-service in the foreground (Ctrl-C stops it and deregisters it).
set -euo pipefail
# usage: scripts/run.sh [build dir] [configuration] [Section.Key=value ...]   (settings over the file's)
BUILD=${1:-build}
CONFIG=${2:-configs/config.yaml}
shift $(($# < 2 ? $# : 2))
cd "$(dirname "$0")/.."
mkdir -p .local data
if [ ! -s .local/jwt.key ]; then
  umask 077
  openssl rand -hex 32 > .local/jwt.key
  echo "generated a local token signing key in .local/jwt.key"
fi
# The key that encrypts stored secrets (passwords, API keys, tokens of groups and interfaces) in the
# metadata database; losing it loses them, so it is made once and kept beside the signing key.
if [ ! -s .local/secrets.key ]; then
  (umask 077 && openssl rand -base64 32 > .local/secrets.key)
  echo "generated a local secrets key in .local/secrets.key"
fi
STUB_PID=""
if [ -x "$BUILD/bin/platform-stub" ]; then
  "$BUILD/bin/platform-stub" --etcd 127.0.0.1:2379 --seed tools/platform_seed.json \
    --listen 127.0.0.1:18090 --log-file .local/platform-logs.jsonl >.local/platform-stub.log 2>&1 &
  STUB_PID=$!
  trap '[ -n "$STUB_PID" ] && kill $STUB_PID 2>/dev/null || true' EXIT
fi
# The HTTP port of the configuration (block style, as in configs/config.yaml), else the default.
PORT=$(awk '/^ *HTTP:/{h=1} h && /^ *Port:/{print $2; exit}' "$CONFIG" 2>/dev/null || true)
BASE="http://127.0.0.1:${PORT:-18080}"
cat <<EOF
data-service on $BASE
  API page   $BASE/ds/swagger/   (App.Swagger; "Authorize" takes a token from 'make token')
  metrics    $BASE/metrics
  health     $BASE/ds/healthz   readiness $BASE/ds/readyz
EOF
# The stand-in platform's tenant credentials (tools/platform_seed.json); a real deployment sets its own.
env "App.JWTAuth.SigningKey=$(cat .local/jwt.key)" "DS_SECRETS_KEY=$(cat .local/secrets.key)" \
  "App.API.AK=local-tenant-ak" "App.API.SK=local-tenant-sk" "$@" \
  "$BUILD/bin/data-service" -c "$CONFIG"
