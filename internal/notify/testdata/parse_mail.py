# Parses one MIME message (file named by the first argument) with Python's email package and
# prints what a mail reader would see as JSON: the decoded headers in order, the raw header lines,
# the sender's display name and address (see sender), every RFC 2047 encoded word of the header
# decoded on its own, and the decoded text of each part with CR LF turned into LF.
import email
import email.header
import email.policy
import json
import re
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


def sender():
    try:
        a = msg["From"].addresses[0]
        out = {"name": a.display_name, "addr": a.addr_spec}
    except (ValueError, IndexError, AttributeError) as e:
        return {"error": str(e)}
    # Python 3.11's address parser keeps the blank between two adjacent encoded words of a
    # display name as a space (CPython gh-128110), against RFC 2047 section 6.2, so a long name
    # split over several words comes back with extra spaces. The package's older decoder follows
    # the rule: "name_words" is the part before the address, decoded by it.
    raw_from = next(v for k, v in msg.raw_items() if k == "From").replace("\r\n", "")
    phrase = raw_from.rsplit("<", 1)[0].strip()
    out["name_words"] = str(email.header.make_header(email.header.decode_header(phrase)))
    return out


def encoded_words(head):
    # Each word alone, with whether its bytes are whole UTF-8 characters.
    words = []
    for w in re.findall(r"=\?[^?\s]+\?[qQbB]\?[^?\s]*\?=", head):
        ((data, charset),) = email.header.decode_header(w)
        try:
            data.decode(charset)
            whole = True
        except UnicodeDecodeError:
            whole = False
        words.append({"word": w, "whole": whole})
    return words


head = raw.split(b"\r\n\r\n", 1)[0].decode("utf-8")
out = {
    "headers": [[k, decoded(k, v)] for k, v in msg.raw_items()],
    "raw_header_lines": head.split("\r\n"),
    "defects": [str(d) for d in msg.defects],
    "from": sender(),
    "encoded_words": encoded_words(head),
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
