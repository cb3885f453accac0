#!/usr/bin/env bash
# Builds the appliance (brv-host and the module file brevant.dlm, normal
# build) and starts it in a fresh install directory, as the panel would. The
# local web UI is at http://127.0.0.1:11444/; Ctrl-C stops the appliance, and
# the install directory (configuration, serial file, syslog0.txt) stays.
# With --demo it also starts the test central server, a demo device and an
# agent for it (scripts/demo.py), and prints the curl command that fetches the
# device's page through the central server; Ctrl-C stops all of them.
#
# Usage: scripts/run-appliance.sh [--demo] [-d LEVEL] [-l LANG CHARSET] [-c CA_FILE[:CA_FILE]] [HOST_NAME]
#   --demo            the demo above (no -c and no HOST_NAME with it)
#   -d LEVEL          debug level (brv_debug), e.g. 102 for debug lines on stderr
#   -l LANG CHARSET   language and character set of the status text
#   -c FILES          CA certificates to trust instead of the built-in ones (brv-host -c)
# BRV_BUILD_DIR names an already configured build directory to use instead;
# BRV_JOBS the number of compile jobs.
set -euo pipefail

usage() {
  echo "usage: scripts/run-appliance.sh [--demo] [-d LEVEL] [-l LANG CHARSET] [-c CA_FILE[:CA_FILE]] [HOST_NAME]"
}

# The options first, so that a wrong one is named before anything is installed or built.
opts=()
demo=0
while (($# > 0)); do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --demo) demo=1; shift ;;
    -d|-c) (($# >= 2)) || { usage >&2; exit 2; }; opts+=("$1" "$2"); shift 2 ;;
    -l) (($# >= 3)) || { usage >&2; exit 2; }; opts+=("$1" "$2" "$3"); shift 3 ;;
    --) shift; break ;;
    -?*) echo "run-appliance.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
(($# <= 1)) || { usage >&2; exit 2; }
if ((demo)) && { (($# > 0)) || [[ " ${opts[*]} " == *" -c "* ]]; }; then
  echo "run-appliance.sh: --demo takes neither -c nor a host name" >&2; exit 2
fi

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps.sh"

if [[ -n ${BRV_BUILD_DIR:-} ]]; then
  BUILD=$BRV_BUILD_DIR
else
  BUILD=$ROOT/build/default
  (cd "$ROOT" && cmake --preset default >/dev/null)
fi
cmake --build "$BUILD" --target brv-host ${BRV_JOBS:+-j "$BRV_JOBS"}

# The appliance's web server takes 127.0.0.1:11444 only; when another program
# (often an appliance started before) holds it, this one would stop at once.
if (exec 3<>/dev/tcp/127.0.0.1/11444) 2>/dev/null; then
  echo "run-appliance.sh: 127.0.0.1:11444 is taken by another program (another appliance?)." >&2
  echo "Stop it, or start this one in a network namespace of its own (README)." >&2
  exit 1
fi

DIR=$(mktemp -d "${TMPDIR:-/tmp}/brevant.XXXXXX")
echo "Install directory: $DIR"
echo "Web UI: http://127.0.0.1:11444/"
if ((demo)); then
  exec /usr/bin/python3 "$ROOT/scripts/demo.py" "$BUILD/host/brv-host" "$DIR" "${opts[@]}"
fi
exec "$BUILD/host/brv-host" "${opts[@]}" "$DIR" "$@"
