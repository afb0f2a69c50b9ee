#!/usr/bin/env bash
# Installs the script runner's JavaScript libraries from npm at the versions pinned in package-lock.json
# and bundles each into packages/<name>.js, a file that defines the library's global when evaluated; copies
# the static files of Swagger UI (npm swagger-ui-dist) into packages/swagger-ui/ for the API page.
# Quick when nothing changed: the bundles are rebuilt only when the lock file or this script changes.
set -euo pipefail
cd "$(dirname "$0")/.."

# bundle name | global assignment evaluated by the bundle
# (the bundles also hand the library to the runner's require through the global name __ds_exports)
BUNDLES=(
  "buffer|module.exports = require('buffer'); globalThis.Buffer = module.exports.Buffer;"
  "lodash|module.exports = globalThis._ = require('lodash');"
  "crypto-js|module.exports = globalThis.CryptoJS = require('crypto-js');"
  "moment|module.exports = globalThis.moment = require('moment');"
  "xml-js|module.exports = globalThis.xmljs = require('xml-js');"
  "formulajs|module.exports = globalThis.formulajs = require('@formulajs/formulajs');"
  "iconv-lite|module.exports = globalThis.iconv = require('iconv-lite');"
)

# The files of swagger-ui-dist the API page loads (the service writes its own index page and initializer).
SWAGGER_UI_FILES=(swagger-ui-bundle.js swagger-ui.css favicon-32x32.png favicon-16x16.png LICENSE NOTICE)

stamp_file=node_modules/.ds-packages.stamp
stamp=$(cat package-lock.json "$0" | sha256sum | cut -d' ' -f1)
up_to_date=1
[ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ] || up_to_date=0
for b in "${BUNDLES[@]}"; do [ -s "packages/${b%%|*}.js" ] || up_to_date=0; done
for f in "${SWAGGER_UI_FILES[@]}"; do [ -s "packages/swagger-ui/$f" ] || up_to_date=0; done
if [ "$up_to_date" = 1 ]; then exit 0; fi

if ! command -v npm >/dev/null 2>&1; then
  echo "packages.sh: npm is missing (scripts/deps.sh installs it)" >&2
  exit 1
fi
echo "installing script packages from package-lock.json"
# No install scripts: none of the packages needs one (esbuild finds its binary through its optional
# dependency), and swagger-ui-dist's dependency @scarf/scarf would report the installation to a third party.
export SCARF_ANALYTICS=false
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error

entries=node_modules/.ds-entries
mkdir -p "$entries" packages
for b in "${BUNDLES[@]}"; do
  name=${b%%|*}
  printf '%s\n' "${b#*|}" >"$entries/$name.js"
  node_modules/.bin/esbuild "$entries/$name.js" --bundle --format=iife --platform=browser \
    --define:global=globalThis --global-name=__ds_exports --log-level=warning --outfile="packages/$name.js"
done
mkdir -p packages/swagger-ui
for f in "${SWAGGER_UI_FILES[@]}"; do cp "node_modules/swagger-ui-dist/$f" "packages/swagger-ui/$f"; done
echo "$stamp" >"$stamp_file"
