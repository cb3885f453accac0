#!/usr/bin/env bash
# Builds the appliance (brv-host and the module file brevant.dlm, normal
# build) and starts it in a fresh install directory, as the panel would. The
# local web UI is at http://127.0.0.1:11444/; Ctrl-C stops the appliance, and
# the install directory (configuration, serial file, syslog0.txt) stays.
#
# Usage: scripts/run-appliance.sh [-d LEVEL] [-l LANG CHARSET] [HOST_NAME]
#   -d LEVEL          debug level (brv_debug), e.g. 102 for debug lines on stderr
#   -l LANG CHARSET   language and character set of the status text
# BRV_BUILD_DIR names an already configured build directory to use instead.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps.sh"

if [[ -n ${BRV_BUILD_DIR:-} ]]; then
  BUILD=$BRV_BUILD_DIR
else
  BUILD=$ROOT/build/default
  (cd "$ROOT" && cmake --preset default >/dev/null)
fi
cmake --build "$BUILD" --target brv-host

DIR=$(mktemp -d "${TMPDIR:-/tmp}/brevant.XXXXXX")
echo "Install directory: $DIR"
echo "Web UI: http://127.0.0.1:11444/"

opts=()
while (($# > 0)); do
  case $1 in
    -d) opts+=("$1" "$2"); shift 2 ;;
    -l) opts+=("$1" "$2" "$3"); shift 3 ;;
    *) break ;;
  esac
done
exec "$BUILD/host/brv-host" "${opts[@]}" "$DIR" "$@"
