# Parses one MIME message (file named by the first argument) with Python's email package and
# prints what a mail reader would see as JSON: the decoded headers in order, the raw header lines,
# and the decoded text of each part with CR LF turned into LF.
import email
import email.header
import email.policy
import json
import sys

raw = open(sys.argv[1], "rb").read()
msg = email.message_from_bytes(raw, policy=email.policy.default)


def decoded(name, value):
    # Python refuses to make an address header whose decoded name holds a line break; decode the
    # encoded words directly then.
    try:
        return str(msg.policy.header_fetch_parse(name, value))
    except ValueError:
        unfolded = value.replace("\r\n", "")
        return str(email.header.make_header(email.header.decode_header(unfolded)))


head = raw.split(b"\r\n\r\n", 1)[0].decode("ascii")
out = {
    "headers": [[k, decoded(k, v)] for k, v in msg.raw_items()],
    "raw_header_lines": head.split("\r\n"),
    "defects": [str(d) for d in msg.defects],
    "parts": [],
}
for part in msg.iter_parts():
    out["parts"].append({
        "type": part.get_content_type(),
        "charset": part.get_content_charset(),
        "cte": part["Content-Transfer-Encoding"],
        "body": part.get_content().replace("\r\n", "\n"),
        "defects": [str(d) for d in part.defects],
    })
print(json.dumps(out))
