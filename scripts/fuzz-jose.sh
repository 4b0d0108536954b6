#!/usr/bin/env bash
# Builds the libFuzzer target of the sign-on module's token and key-set parsing
# (scripts/fuzz-build.sh) and runs it.
# Usage: scripts/fuzz-jose.sh [seconds]   (default 60; the corpus is kept in $BUILD_DIR/fuzz-jose)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
OUT=${BUILD_DIR:-build}/fuzz-jose
mkdir -p "$OUT/corpus"

bash scripts/fuzz-build.sh jose

# Seeds: a key set of every kind with a token signed by each of its keys (Debian's python3-jwt).
/usr/bin/python3 - "$OUT/corpus" <<'PY'
import json, sys, jwt
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.hazmat.primitives import serialization
out = sys.argv[1]
keys = {"r": ("RS256", rsa.generate_private_key(public_exponent=65537, key_size=2048)),
        "e": ("ES256", ec.generate_private_key(ec.SECP256R1())),
        "d": ("EdDSA", ed25519.Ed25519PrivateKey.generate())}
def jwk(kid, alg, k):
    if alg == "RS256": d = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(k.public_key()))
    elif alg == "ES256": d = json.loads(jwt.algorithms.ECAlgorithm.to_jwk(k.public_key()))
    else:
        raw = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        import base64
        d = {"kty": "OKP", "crv": "Ed25519", "x": base64.urlsafe_b64encode(raw).rstrip(b"=").decode()}
    d.update({"kid": kid, "alg": alg, "use": "sig"})
    return d
ks = json.dumps({"keys": [jwk(kid, a, k) for kid, (a, k) in keys.items()]})
claims = {"iss": "https://op.test", "aud": ["app"], "sub": "u", "exp": 1700000300, "iat": 1700000000,
          "nonce": None, "sid": "s", "events": {"http://schemas.openid.net/event/backchannel-logout": {}}}
for kid, (alg, k) in keys.items():
    tok = jwt.encode(claims, k, algorithm=alg, headers={"kid": kid})
    open("%s/seed-%s" % (out, kid), "w").write(ks + "\n" + tok)
open(out + "/seed-none", "w").write('{"keys":[]}\neyJhbGciOiJub25lIn0.e30.')
PY

"$OUT/fuzz_jose" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -max_len=8192 \
  -print_final_stats=1 "$OUT/corpus"
