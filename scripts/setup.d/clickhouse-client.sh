#!/usr/bin/env bash
# Fetches ClickHouse's official JavaScript client (@clickhouse/client, which has no
# dependencies of its own) for the test that meets the ClickHouse front as a user's own tools
# do. Version and integrity value are pinned here; the package lives in a cache outside the
# repository: $ORVANE_CACHE (default ~/.cache/orvane)/clickhouse-client/<version>, with
# "current" pointing at it. Idempotent: a cached, verified copy is left alone.
set -euo pipefail
source "$(dirname "$0")/npm-package.bash"

PACKAGE="@clickhouse/client"
VERSION="1.23.1"
INTEGRITY="sha512-vs3/Zc1dHvT171btW5nMoPsPCJ6QVJ5pp7obxzO5sjqwFx/jjz9wwCAqcFOdc2DhprugDBaVn+4dVY8hG3A9nw=="
CACHE="${ORVANE_CACHE:-$HOME/.cache/orvane}/clickhouse-client"
DIR="$CACHE/$VERSION"

if [ -f "$DIR/package.json" ] && [ "$(cat "$DIR/.verified" 2>/dev/null)" = "$INTEGRITY" ]; then
  echo "setup: $PACKAGE $VERSION present in $DIR"
  ln -sfn "$VERSION" "$CACHE/current"
  exit 0
fi

echo "setup: fetching $PACKAGE@$VERSION"
mkdir -p "$CACHE"
work="$(mktemp -d "$CACHE/.fetch.XXXXXX")"
trap 'rm -rf "$work"' EXIT
npm_fetch_verified "$PACKAGE" "$VERSION" "$INTEGRITY" "$work"
if [ ! -f "$work/unpacked/package/dist/index.js" ]; then
  echo "setup: $PACKAGE@$VERSION holds no dist/index.js" >&2
  exit 1
fi

rm -rf "$DIR.tmp"
mv "$work/unpacked/package" "$DIR.tmp"
echo "$INTEGRITY" > "$DIR.tmp/.verified"
rm -rf "$DIR"
mv "$DIR.tmp" "$DIR"
ln -sfn "$VERSION" "$CACHE/current"
echo "setup: $PACKAGE $VERSION cached in $DIR"
