#!/usr/bin/env bash
# Runs a command against a private PostgreSQL cluster (scripts/services.sh)
# whose connection string is in TAVREL_TEST_POSTGRES; the cluster is stopped
# when the command ends.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/services.sh
SERVICES_ROOT=$(mktemp -d /tmp/tavrel-bench.XXXXXX)
chmod 755 "$SERVICES_ROOT"
trap 'stop_postgres; rm -rf "$SERVICES_ROOT"' EXIT
start_postgres
"$@"
