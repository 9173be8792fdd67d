#!/usr/bin/env bash
# Kept for its old name: the relay and the cloud-desktop service against nginx
# now run together in bench/lan_http.sh.
exec "$(cd "$(dirname "$0")" && pwd)/lan_http.sh" "$@"
