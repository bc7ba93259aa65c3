#!/bin/bash
# Makes the project's test signing key material under tests/keys/: the primary
# and secondary RSA-2048 key pairs, their public halves (the form a build
# takes through DVX_TRUSTED_KEYS) and the legacy length mask. Existing keys
# are kept (only the public halves are written again) unless --force is given.
# Test keys only: their private halves are in the repository.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
keys="$root/tests/keys"
force=0
[ "${1:-}" = "--force" ] && force=1

mkdir -p "$keys"
for name in primary secondary; do
    if [ $force = 1 ] || [ ! -f "$keys/$name.pem" ]; then
        openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
            -pkeyopt rsa_keygen_pubexp:65537 -out "$keys/$name.pem" 2>/dev/null
    fi
    openssl pkey -in "$keys/$name.pem" -pubout -out "$keys/$name.pub.pem"
done
if [ $force = 1 ] || [ ! -f "$keys/legacy_mask.hex" ]; then
    openssl rand -hex 4 > "$keys/legacy_mask.hex"
fi
echo "wrote $keys"
