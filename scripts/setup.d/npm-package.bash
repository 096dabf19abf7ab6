# Sourced by the setup steps that take a package from the npm registry (not run on its own:
# scripts/setup runs only setup.d/*.sh).
#
# npm_fetch_verified PACKAGE VERSION INTEGRITY WORK
#   Fetches PACKAGE@VERSION's tarball into the folder WORK, checks it against INTEGRITY (the
#   sha512 value pinned by the caller, "" to take the registry's published value) before
#   anything is unpacked, and unpacks it into WORK/unpacked; NPM_INTEGRITY is then the
#   value checked. Exits on any mismatch.
npm_fetch_verified() {
  local package="$1" version="$2" pinned="$3" work="$4"
  local published tarball actual
  published="$(npm view "$package@$version" dist.integrity)"
  case "$published" in
    sha512-*) ;;
    *) echo "setup: the registry gave no sha512 integrity for $package@$version ($published)" >&2; exit 1 ;;
  esac
  if [ -n "$pinned" ] && [ "$published" != "$pinned" ]; then
    echo "setup: the registry's integrity value for $package@$version is not the pinned one" >&2
    exit 1
  fi
  # npm shows nothing while it downloads (chDB is about 170 MB): the growth of its cache
  # folder, one of this fetch's own, is the progress.
  (cd "$work" && npm pack --silent --cache "$work/npm-cache" "$package@$version" >/dev/null) &
  local pack=$!
  while kill -0 "$pack" 2>/dev/null; do
    sleep 3
    kill -0 "$pack" 2>/dev/null && echo "setup: $package: $(du -sm "$work/npm-cache" 2>/dev/null | cut -f1) MB so far"
  done
  wait "$pack"
  tarball="$(ls "$work"/*.tgz)"
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$published" ]; then
    echo "setup: $package@$version does not match its integrity value" >&2
    exit 1
  fi
  mkdir -p "$work/unpacked"
  tar -xzf "$tarball" -C "$work/unpacked"
  NPM_INTEGRITY="$published"
}
