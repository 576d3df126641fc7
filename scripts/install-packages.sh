#!/usr/bin/env bash
# Installs the given Debian packages (sudo when not root); the callers pass
# only the ones they found missing.
set -euo pipefail
(($#)) || exit 0
echo "installing system packages: $*"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$@" >/dev/null
