#!/usr/bin/env bash
# Prints, one a line, the Debian packages of the given groups (build, run,
# test) from scripts/debian-packages.txt for this machine's Debian release;
# a release the list does not name gets the newest one's packages.
# Usage: scripts/debian_packages.sh GROUP...
set -euo pipefail
list="$(dirname "$0")/debian-packages.txt"
release=$( (. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}") || true)
release=${release%%.*}
newest=$(awk '!/^#/ && NF { n = split($2, r, ","); for (i = 1; i <= n; i++) if (r[i] + 0 > max) max = r[i] + 0 }
              END { print max }' "$list")
awk '!/^#/ && NF { n = split($2, r, ","); for (i = 1; i <= n; i++) print r[i] }' "$list" | grep -qx "$release" ||
  release=$newest
awk -v groups=" $* " -v release="$release" '
  !/^#/ && NF && index(groups, " " $1 " ") {
    n = split($2, r, ",")
    for (i = 1; i <= n; i++) if (r[i] == release) { for (j = 3; j <= NF; j++) print $j; break }
  }' "$list"
