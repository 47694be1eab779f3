#!/bin/bash
# Builds vtrel-sim if needed and drives it through its protocols.
# Usage: sim/selfcheck.sh [path/to/vtrel-sim]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sim=${1:-$here/../build-sim/vtrel-sim}
if [[ ! -x $sim ]]; then
    echo "selfcheck: no simulator at $sim (build the vtrel-sim target first)" >&2
    exit 2
fi
exec python3 "$here/selfcheck.py" "$sim"
