#!/usr/bin/python3
"""A fake OpenID provider for the sign-on module's tests.

Listens on 127.0.0.1 (port 0) and prints its port as the first line on standard output. Each test
scripts it through POST /_script (a JSON object, replacing the previous script), mints tokens with
POST /_sign and reads what it saw with GET /_stats. Uses Debian's python3-jwt and
python3-cryptography only.

Script keys (all optional):
  issuer_path     path of the issuer after the address ("" or "/" or "/realms/x/")
  now             Unix seconds used for "iat"/"exp" of minted tokens (default: real time)
  discovery       members merged into the discovery document (null removes a member)
  keys            key set served: list of {"kid", "alg"} (default one RS256 key "k1")
  signing_kid     the key that signs tokens (default the first of keys)
  algs            id_token_signing_alg_values_supported (default the algorithms of keys)
  auth_method     "client_secret_basic" (default) or "client_secret_post": what /token accepts
  claims          members merged into the ID token's claims (null removes a member)
  header          members merged into the ID token's header
  id_token_fault  "bad_signature", "alg_none", "omit", "unannounced_alg"
  token_fault     {"status": 400, "body": {...}} answered by /token (whose requests, with their
                  form, authorization header and query, go to the statistics)
  userinfo        the userinfo answer (default {"sub": <sub>}); "userinfo_status" its status
  authorize_error an "error" parameter sent back by /authorize instead of a code
  authorize_iss   an "iss" parameter sent back by /authorize
  routes          path -> fault: {"status": n, "body": text}, {"redirect": url},
                  {"hops": n} (n redirects before the real answer), {"big": bytes}
"""
import base64
import hashlib
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

LOCK = threading.Lock()
SCRIPT = {}
STATS = {"hits": {}, "token_requests": [], "authorize": [], "userinfo_auth": []}
CODES = {}
KEYS = {}  # (kid, alg) -> private key
PORT = 0


def key_for(kid, alg):
    with LOCK:
        if (kid, alg) not in KEYS:
            if alg == "RS256":
                k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            elif alg == "ES256":
                k = ec.generate_private_key(ec.SECP256R1())
            else:
                k = ed25519.Ed25519PrivateKey.generate()
            KEYS[(kid, alg)] = k
        return KEYS[(kid, alg)]


def make_keys(s):
    # The script's keys are made before the program asks for them: an RSA key takes a few hundred
    # milliseconds, seconds on a busy machine, and the program's own time-outs (the token exchange's
    # 10 s) would count them.
    for k in key_list(s):
        key_for(k["kid"], k["alg"])


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def public_jwk(kid, alg, key):
    if alg == "RS256":
        d = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(key.public_key()))
    elif alg == "ES256":
        # Coordinates at their full 32 bytes, as the key format requires (some library versions
        # drop leading zero bytes, which a strict reader rightly refuses).
        n = key.public_key().public_numbers()
        d = {"kty": "EC", "crv": "P-256", "x": b64u(n.x.to_bytes(32, "big")), "y": b64u(n.y.to_bytes(32, "big"))}
    else:
        raw = key.public_key().public_bytes_raw() if hasattr(key.public_key(), "public_bytes_raw") else None
        if raw is None:
            from cryptography.hazmat.primitives import serialization
            raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        d = {"kty": "OKP", "crv": "Ed25519", "x": b64u(raw)}
    d.update({"kid": kid, "alg": alg, "use": "sig"})
    return d


def script():
    with LOCK:
        return json.loads(json.dumps(SCRIPT))


def key_list(s):
    return s.get("keys") or [{"kid": "k1", "alg": "RS256"}]


def issuer(s):
    return "http://127.0.0.1:%d%s" % (PORT, s.get("issuer_path", ""))


def base(s):
    return issuer(s).rstrip("/")


def now(s):
    return s.get("now") or int(time.time())


def merge(d, extra):
    for k, v in (extra or {}).items():
        if v is None:
            d.pop(k, None)
        else:
            d[k] = v
    return d


def sign(s, claims, header=None, kid=None, fault=None):
    keys = key_list(s)
    kid = kid or s.get("signing_kid") or keys[0]["kid"]
    alg = next((k["alg"] for k in keys if k["kid"] == kid), "RS256")
    header = dict(header or {})
    if fault == "alg_none":
        h = b64u(json.dumps({"alg": "none", "typ": "JWT"}).encode())
        return h + "." + b64u(json.dumps(claims).encode()) + "."
    if fault == "unannounced_alg":
        alg, kid = "ES256", "unannounced"
    key = key_for(kid, alg)
    header.setdefault("kid", kid)
    token = jwt.encode(claims, key, algorithm=alg, headers=header)
    if fault == "bad_signature":
        head, payload, sig = token.split(".")
        raw = bytearray(base64.urlsafe_b64decode(sig + "=" * (-len(sig) % 4)))
        raw[0] ^= 1
        token = head + "." + payload + "." + b64u(bytes(raw))
    return token


def discovery(s):
    b = base(s)
    algs = s.get("algs") or sorted({k["alg"] for k in key_list(s)})
    doc = {
        "issuer": issuer(s),
        "authorization_endpoint": b + "/authorize",
        "token_endpoint": b + "/token",
        "userinfo_endpoint": b + "/userinfo",
        "jwks_uri": b + "/jwks",
        "end_session_endpoint": b + "/logout",
        "scopes_supported": ["openid", "email", "profile", "offline_access"],
        "response_types_supported": ["code"],
        "grant_types_supported": ["authorization_code", "refresh_token"],
        "id_token_signing_alg_values_supported": algs,
        "token_endpoint_auth_methods_supported": [s.get("auth_method", "client_secret_basic")],
        "backchannel_logout_supported": True,
    }
    return merge(doc, s.get("discovery"))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json", headers=None):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if self.headers.get("Connection", "").lower() == "close":
            self.send_header("Connection", "close")  # say so: clients must not reuse it
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.reply(302, "", "text/plain", {"Location": location})

    def body(self):
        # Read once, before any answer, so that a kept connection stays in step.
        if not hasattr(self, "_body"):
            n = int(self.headers.get("Content-Length") or 0)
            self._body = self.rfile.read(n).decode() if n else ""
        return self._body

    def route(self, method):
        self.__dict__.pop("_body", None)  # the handler lives as long as its connection
        self.body()
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        s = script()
        with LOCK:
            STATS["hits"][path] = STATS["hits"].get(path, 0) + 1
        if path == "/_script":
            with LOCK:
                SCRIPT.clear()
                SCRIPT.update(json.loads(self.body() or "{}"))
                STATS.update({"hits": {}, "token_requests": [], "authorize": [], "userinfo_auth": []})
            make_keys(script())
            return self.reply(200, {})
        if path == "/_sign":
            req = json.loads(self.body())
            return self.reply(200, {"token": sign(s, req.get("claims", {}), req.get("header"),
                                                   req.get("kid"), req.get("fault"))})
        if path == "/_stats":
            with LOCK:
                return self.reply(200, STATS)
        if path.startswith("/_hop/"):
            left = int(path.split("/")[2])
            target = query["to"][0]
            if left > 0:
                return self.redirect("/_hop/%d?to=%s" % (left - 1, urllib.parse.quote(target)))
            return self.redirect(target)
        prefix = urllib.parse.urlsplit(base(s)).path
        local = path[len(prefix):] if path.startswith(prefix) else path
        fault = (s.get("routes") or {}).get(local)
        if fault and not self.headers.get("X-Hopped") and not query.get("_done"):
            if "status" in fault:
                return self.reply(fault["status"], fault.get("body", ""), "text/plain")
            if "redirect" in fault:
                return self.redirect(fault["redirect"])
            if "hops" in fault:
                sep = "&" if url.query else "?"
                target = path + "?" + url.query + sep + "_done=1" if url.query else path + "?_done=1"
                if fault["hops"] == 1:
                    return self.redirect(target)
                return self.redirect("/_hop/%d?to=%s" % (fault["hops"] - 2, urllib.parse.quote(target)))
            if "big" in fault:
                doc = json.dumps(discovery(s))[:-1] + ', "pad": "' + "a" * fault["big"] + '"}'
                return self.reply(200, doc)
        if local == "/.well-known/openid-configuration":
            return self.reply(200, discovery(s))
        if local == "/jwks":
            return self.reply(200, {"keys": [public_jwk(k["kid"], k["alg"], key_for(k["kid"], k["alg"]))
                                             for k in key_list(s)]})
        if local == "/authorize":
            q = {k: v[0] for k, v in query.items()}
            with LOCK:
                STATS["authorize"].append(q)
            back = {"state": q.get("state", "")}
            if s.get("authorize_error"):
                back["error"] = s["authorize_error"]
            else:
                code = "c-" + b64u(hashlib.sha256(json.dumps(q).encode()).digest())[:16]
                with LOCK:
                    CODES[code] = q
                back["code"] = code
            if s.get("authorize_iss") is not None:
                back["iss"] = s["authorize_iss"]
            return self.redirect(q["redirect_uri"] + "?" + urllib.parse.urlencode(back))
        if local == "/token" and method == "POST":
            return self.token(s, url.query)
        if local == "/userinfo":
            with LOCK:
                STATS["userinfo_auth"].append(self.headers.get("Authorization", ""))
            sub = (s.get("claims") or {}).get("sub", "user-1")
            info = s.get("userinfo") or {"sub": sub}
            return self.reply(s.get("userinfo_status", 200), info)
        if local == "/logout":
            return self.reply(200, "bye", "text/plain")
        return self.reply(404, "no such page", "text/plain")

    def token(self, s, query):
        form = {k: v[0] for k, v in urllib.parse.parse_qs(self.body(), keep_blank_values=True).items()}
        auth = self.headers.get("Authorization", "")
        with LOCK:
            STATS["token_requests"].append({"form": form, "authorization": auth, "query": query})
        if s.get("token_fault"):
            f = s["token_fault"]
            return self.reply(f.get("status", 400), f.get("body", {"error": "invalid_grant"}))
        with LOCK:
            q = CODES.pop(form.get("code", ""), None)
        if q is None:
            return self.reply(400, {"error": "invalid_grant", "error_description": "unknown code"})
        method = s.get("auth_method", "client_secret_basic")
        if method == "client_secret_basic":
            if not auth.startswith("Basic "):
                return self.reply(401, {"error": "invalid_client"})
            cid, _, secret = base64.b64decode(auth[6:]).decode().partition(":")
            cid, secret = urllib.parse.unquote_plus(cid), urllib.parse.unquote_plus(secret)
        else:
            cid, secret = form.get("client_id", ""), form.get("client_secret", "")
        if cid != q.get("client_id") or secret != s.get("client_secret", "secret"):
            return self.reply(401, {"error": "invalid_client"})
        challenge = b64u(hashlib.sha256(form.get("code_verifier", "").encode()).digest())
        if challenge != q.get("code_challenge") or q.get("code_challenge_method") != "S256":
            return self.reply(400, {"error": "invalid_grant", "error_description": "PKCE"})
        if form.get("redirect_uri") != q.get("redirect_uri") or form.get("grant_type") != "authorization_code":
            return self.reply(400, {"error": "invalid_grant", "error_description": "redirect_uri"})
        t = now(s)
        claims = merge({"iss": issuer(s), "aud": cid, "sub": "user-1", "email": "ann@example.com",
                        "email_verified": True, "nonce": q.get("nonce"), "iat": t, "exp": t + 300},
                       s.get("claims"))
        answer = {"access_token": "at-" + form["code"], "token_type": "Bearer", "expires_in": 300,
                  "refresh_token": "rt-1"}
        if s.get("id_token_fault") != "omit":
            answer["id_token"] = sign(s, claims, s.get("header"), None, s.get("id_token_fault"))
        return self.reply(200, answer)

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")


def main():
    global PORT
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    PORT = server.server_address[1]
    make_keys({})
    print(PORT, flush=True)
    # End with the parent: standard input closes when the test process goes away.
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
