#!/usr/bin/env bash
# Fetches chDB (ClickHouse's embedded engine, libchdb.so) from its npm package for the
# ClickHouse HTTP front that the tests and the demo run. The library is over 500 MB, so it
# lives in a cache outside the repository: $ORVANE_CACHE (default ~/.cache/orvane)/chdb/<version>.
# The package's tarball is checked against the integrity value the registry publishes
# before anything is unpacked. Idempotent: a cached, verified copy is left alone.
set -euo pipefail
source "$(dirname "$0")/npm-package.bash"

PACKAGE="@chdb/lib-linux-x64-gnu"
VERSION="${CHDB_VERSION:-26.5.3}"
CACHE="${ORVANE_CACHE:-$HOME/.cache/orvane}/chdb"
DIR="$CACHE/$VERSION"

if [ "$(uname -s)-$(uname -m)" != "Linux-x86_64" ]; then
  echo "setup: chDB is only fetched on Linux x86-64; the ClickHouse tests will be skipped"
  exit 0
fi

if [ -f "$DIR/libchdb.so" ] && [ -f "$DIR/.verified" ]; then
  echo "setup: chDB $VERSION present in $DIR"
  ln -sfn "$VERSION" "$CACHE/current"
  exit 0
fi

echo "setup: fetching $PACKAGE@$VERSION (about 170 MB)"
mkdir -p "$CACHE"
work="$(mktemp -d "$CACHE/.fetch.XXXXXX")"
trap 'rm -rf "$work"' EXIT

npm_fetch_verified "$PACKAGE" "$VERSION" "" "$work"
lib="$(find "$work/unpacked" -name libchdb.so -type f | head -n1)"
if [ -z "$lib" ]; then
  echo "setup: $PACKAGE@$VERSION holds no libchdb.so" >&2
  exit 1
fi

rm -rf "$DIR.tmp"
mkdir -p "$DIR.tmp"
mv "$lib" "$DIR.tmp/libchdb.so"
echo "$NPM_INTEGRITY" > "$DIR.tmp/.verified"
rm -rf "$DIR"
mv "$DIR.tmp" "$DIR"
ln -sfn "$VERSION" "$CACHE/current"
echo "setup: chDB $VERSION cached in $DIR"
