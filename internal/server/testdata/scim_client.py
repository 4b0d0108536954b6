#!/usr/bin/python3
"""A scripted SCIM client: replays what an identity provider does against a running server and
checks every status and body. Uses only the standard library (urllib).

Usage: scim_client.py <base address> <administrator's session token>
Prints one line per step; exits 0 when every check held, 1 at the first that did not.
"""
import json
import sys
import urllib.error
import urllib.parse
import urllib.request

BASE = sys.argv[1].rstrip("/")
SESSION = sys.argv[2]
SCIM = BASE + "/scim/v2"
TOKEN = None
STEP = ""


def fail(msg):
    print("FAIL %s: %s" % (STEP, msg))
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def request(method, url, body=None, headers=None):
    data = None
    h = dict(headers or {})
    if body is not None:
        data = json.dumps(body).encode()
        h.setdefault("Content-Type", "application/scim+json")
    req = urllib.request.Request(url, data=data, method=method, headers=h)
    try:
        with urllib.request.urlopen(req, timeout=10) as res:
            return res.status, dict(res.headers), res.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def api(method, path, body=None):
    return request(method, BASE + path, body, {"Cookie": "tp_session=" + SESSION, "X-TP-CSRF": "1"})


def scim(method, path, body=None, want=200):
    status, headers, raw = request(method, SCIM + path, body, {"Authorization": "Bearer " + TOKEN})
    check(status == want, "%s %s: status %d, want %d: %s" % (method, path, status, want, raw[:300]))
    if status != 204:
        check(headers.get("Content-Type") == "application/scim+json; charset=utf-8",
              "content type %r" % headers.get("Content-Type"))
    return headers, raw, (json.loads(raw) if raw else None)


def encoded(doc):
    """The server's encoding: compact, keys sorted, a newline."""
    return (json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


def attr(name, typ, multi):
    return {"name": name, "type": typ, "multiValued": multi, "required": False,
            "mutability": "readWrite", "returned": "default", "uniqueness": "none"}


def step(name):
    global STEP
    STEP = name
    print("step:", name)


step("issue and enable the token")
status, _, raw = api("POST", "/api/v1/settings/scim/token")
check(status == 200, "token: %d %s" % (status, raw))
issued = json.loads(raw)
TOKEN = issued["token"]
check(TOKEN.startswith("scim_") and len(TOKEN) == 48, "token form %r" % TOKEN)
check(issued["token_hint"] == TOKEN[-4:] and issued["base_url"] == SCIM, "payload %r" % issued)
status, _, raw = api("PUT", "/api/v1/settings/scim", {"enabled": True})
check(status == 200 and json.loads(raw)["enabled"] is True, "enable: %d %s" % (status, raw))

step("discovery documents")
_, raw, _ = scim("GET", "/ServiceProviderConfig")
check(raw == encoded({
    "schemas": ["urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"],
    "patch": {"supported": True},
    "bulk": {"supported": False, "maxOperations": 0, "maxPayloadSize": 0},
    "filter": {"supported": True, "maxResults": 200},
    "changePassword": {"supported": False},
    "sort": {"supported": False},
    "etag": {"supported": False},
    "authenticationSchemes": [{"type": "oauthbearertoken", "name": "Bearer token",
                               "description": "Access token from TavrinPublish \u2192 Settings \u2192 SCIM",
                               "primary": True}]}), "ServiceProviderConfig: %s" % raw)
LIST = "urn:ietf:params:scim:api:messages:2.0:ListResponse"
USER = "urn:ietf:params:scim:schemas:core:2.0:User"
GROUP = "urn:ietf:params:scim:schemas:core:2.0:Group"
_, raw, _ = scim("GET", "/ResourceTypes")
check(raw == encoded({"schemas": [LIST], "totalResults": 2, "startIndex": 1, "itemsPerPage": 2, "Resources": [
    {"schemas": ["urn:ietf:params:scim:schemas:core:2.0:ResourceType"], "id": "User", "name": "User",
     "endpoint": "/Users", "schema": USER,
     "meta": {"location": SCIM + "/ResourceTypes/User", "resourceType": "ResourceType"}},
    {"schemas": ["urn:ietf:params:scim:schemas:core:2.0:ResourceType"], "id": "Group", "name": "Group",
     "endpoint": "/Groups", "schema": GROUP,
     "meta": {"location": SCIM + "/ResourceTypes/Group", "resourceType": "ResourceType"}}]}),
      "ResourceTypes: %s" % raw)
_, raw, _ = scim("GET", "/Schemas")
check(raw == encoded({"schemas": [LIST], "totalResults": 2, "startIndex": 1, "itemsPerPage": 2, "Resources": [
    {"id": USER, "name": "User", "description": "User Account", "attributes": [
        attr("userName", "string", False), attr("externalId", "string", False),
        attr("displayName", "string", False), attr("name", "complex", False),
        attr("emails", "complex", True), attr("active", "boolean", False)]},
    {"id": GROUP, "name": "Group", "description": "Group", "attributes": [
        attr("displayName", "string", False), attr("externalId", "string", False),
        attr("members", "complex", True)]}]}), "Schemas: %s" % raw)

step("create a user")
headers, _, user = scim("POST", "/Users", {
    "schemas": [USER], "userName": "jane.doe", "externalId": "idp-42",
    "name": {"givenName": "Jane", "familyName": "Doe"},
    "emails": [{"value": "jane@example.com", "type": "work", "primary": True}], "active": True}, 201)
uid = user["id"]
check(headers.get("Location") == SCIM + "/Users/" + uid, "Location %r" % headers.get("Location"))
check(user["userName"] == "jane.doe" and user["displayName"] == "Jane Doe" and user["active"] is True,
      "user %r" % user)
check(user["emails"] == [{"value": "jane@example.com", "type": "work", "primary": True}], "emails %r" % user)
check(user["externalId"] == "idp-42" and user["groups"] == [], "user %r" % user)
check(user["meta"]["location"] == SCIM + "/Users/" + uid and user["meta"]["resourceType"] == "User",
      "meta %r" % user["meta"])

step("filter by userName")
_, _, page = scim("GET", "/Users?" + urllib.parse.urlencode({"filter": 'userName eq "jane.doe"'}))
check(page["totalResults"] == 1 and page["Resources"][0]["id"] == uid, "page %r" % page)
_, _, page = scim("GET", "/Users?" + urllib.parse.urlencode({"filter": 'userName eq "nobody"'}))
check(page["totalResults"] == 0 and page["Resources"] == [], "page %r" % page)
_, _, err = scim("GET", "/Users?" + urllib.parse.urlencode({"filter": "title eq \"x\""}), want=400)
check(err == {"schemas": ["urn:ietf:params:scim:api:messages:2.0:Error"], "status": "400",
              "scimType": "invalidFilter", "detail": "filtering by title is not supported"}, "err %r" % err)

step("deactivate by PATCH")
_, _, user = scim("PATCH", "/Users/" + uid, {
    "schemas": ["urn:ietf:params:scim:api:messages:2.0:PatchOp"],
    "Operations": [{"op": "Replace", "path": "active", "value": "False"}]})
check(user["active"] is False, "active %r" % user)

step("a group with members")
headers, _, group = scim("POST", "/Groups", {"schemas": [GROUP], "displayName": "Editors",
                                               "members": [{"value": uid}]}, 201)
gid = group["id"]
check(headers.get("Location") == SCIM + "/Groups/" + gid, "Location %r" % headers.get("Location"))
check(group["members"] == [{"value": uid, "$ref": SCIM + "/Users/" + uid, "display": "Jane Doe"}],
      "members %r" % group)
_, _, user = scim("GET", "/Users/" + uid)
check(user["groups"] == [{"value": gid, "display": "Editors", "$ref": SCIM + "/Groups/" + gid}], "groups %r" % user)

step("remove a member by filter")
_, _, group = scim("PATCH", "/Groups/" + gid, {"Operations": [
    {"op": "remove", "path": 'members[value eq "%s"]' % uid}]})
check(group["members"] == [], "members %r" % group)

step("delete user and group")
scim("DELETE", "/Users/" + uid, want=204)
_, _, err = scim("GET", "/Users/" + uid, want=404)
check(err["detail"] == "user not found", "err %r" % err)
scim("DELETE", "/Groups/" + gid, want=204)
_, _, err = scim("GET", "/Groups/" + gid, want=404)
check(err["detail"] == "group not found", "err %r" % err)

print("ok")
