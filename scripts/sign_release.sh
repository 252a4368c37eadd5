#!/usr/bin/env bash
# Signs a release with the release key, which lives outside the repository
# (an offline machine or a hardware token's export; never in CI logs):
#
#   scripts/sign_release.sh --new-key KEY.pem      makes a key (once)
#   scripts/sign_release.sh --public-key KEY.pem   prints its public half, the
#                                                  build setting TARN_RELEASE_PUBLIC_KEY
#   scripts/sign_release.sh KEY.pem DIR            signs the packages in DIR
#
# Signing writes DIR/SHA256SUMS, as sha256sum writes it: every file in DIR,
# and every file of a Windows package's application folder (the first
# folder in the ZIP, else its top) as "<package>/<path>", which is all the
# Windows update may copy. DIR/SHA256SUMS.sig is the detached Ed25519
# signature of SHA256SUMS. Upload both with the packages.
set -euo pipefail

usage() {
  sed -n '2,15p' "$0" >&2
  exit 2
}

public_key() {
  # The raw 32 bytes end the DER form of an Ed25519 public key.
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n'
  echo
}

case "${1:-}" in
  --new-key)
    [ $# -eq 2 ] || usage
    [ ! -e "$2" ] || { echo "$2 exists; a release key is made once" >&2; exit 1; }
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
    public_key "$2"
    exit 0 ;;
  --public-key)
    [ $# -eq 2 ] || usage
    public_key "$2"
    exit 0 ;;
esac
[ $# -eq 2 ] || usage
key="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
: > "$work/sums"
while IFS= read -r -d '' file; do
  name="${file#./}"
  case "$name" in SHA256SUMS|SHA256SUMS.sig) continue ;; esac
  sha256sum -- "$name" >> "$work/sums"
  case "$name" in
    *Windows*.zip)
      rm -rf "$work/unpacked"
      mkdir "$work/unpacked"
      unzip -q "$name" -d "$work/unpacked"
      app="$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d -print0 | LC_ALL=C sort -z | head -z -n 1 | tr -d '\0')"
      [ -n "$app" ] || app="$work/unpacked"
      (cd "$app" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum --) |
        while IFS= read -r line; do printf '%s  %s/%s\n' "${line%%  *}" "$name" "${line#*  ./}"; done >> "$work/sums"
      ;;
  esac
done < <(find . -maxdepth 1 -type f -print0 | LC_ALL=C sort -z)
mv "$work/sums" SHA256SUMS
openssl pkeyutl -sign -inkey "$key" -rawin -in SHA256SUMS -out SHA256SUMS.sig
echo "Signed $(wc -l < SHA256SUMS) files in $(pwd)/SHA256SUMS"
