# A test SMTP server on 127.0.0.1, port 0, built on aiosmtpd. Prints "PORT <n>" once listening and
# runs until its standard input closes. Every accepted message is appended to the --record file as
# one JSON line (TLS in use, the AUTH mechanism and login, sender, the MAIL FROM parameters,
# recipients, data).
#
#   --mode starttls | tls | plain | stall   (stall: greets, records the first command line as
#                                            {"stalled": LINE} and then never answers)
#   --auth plain-login | login | none       (mechanisms offered; none: no AUTH before TLS)
#   --cert FILE --key FILE                  (the server certificate for starttls and tls)
#   --refuse-rcpt                           (every RCPT TO gets 550)
#   --smtputf8                              (offer SMTPUTF8; without it the server does not)
#   --standard-login-prompts                (LOGIN asks "Username:" and "Password:" instead of
#                                            aiosmtpd's own "User Name\0" and "Password\0")
import argparse
import asyncio
import json
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

p = argparse.ArgumentParser()
p.add_argument("--mode", default="plain")
p.add_argument("--auth", default="none")
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--user", default="mailer")
p.add_argument("--password", default="s3cret")
p.add_argument("--refuse-rcpt", action="store_true")
p.add_argument("--standard-login-prompts", action="store_true")
p.add_argument("--smtputf8", action="store_true")
p.add_argument("--record", required=True)
args = p.parse_args()


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if args.refuse_rcpt:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with open(args.record, "a") as f:
            f.write(json.dumps({
                "tls": server.transport.get_extra_info("ssl_object") is not None,
                "mechanism": getattr(session, "tp_mechanism", ""),
                "login": getattr(session, "tp_login", ""),
                "from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "to": envelope.rcpt_tos,
                "data": envelope.content.decode("utf-8", "replace"),
            }) + "\n")
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    if not isinstance(auth_data, LoginPassword):
        return AuthResult(success=False, handled=False)
    ok = auth_data.login.decode() == args.user and auth_data.password.decode() == args.password
    if ok:
        session.tp_mechanism = mechanism
        session.tp_login = auth_data.login.decode()
    return AuthResult(success=ok, handled=False)


def tls_context():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    return ctx


def factory():
    kw = dict(hostname="test.local", auth_require_tls=args.auth == "none",
              authenticator=authenticator, enable_SMTPUTF8=args.smtputf8)
    if args.auth == "login":
        kw["auth_exclude_mechanism"] = ["PLAIN"]
    if args.mode == "starttls":
        kw["tls_context"] = tls_context()
    server = SMTP(Handler(), **kw)
    if args.standard_login_prompts:
        server.AuthLoginUsernameChallenge = "Username:"
        server.AuthLoginPasswordChallenge = "Password:"
    return server


async def stall(reader, writer):
    writer.write(b"220 test.local ESMTP\r\n")
    await writer.drain()
    line = await reader.readline()
    with open(args.record, "a") as f:
        f.write(json.dumps({"stalled": line.decode("utf-8", "replace").rstrip("\r\n")}) + "\n")
    await asyncio.sleep(3600)


async def main():
    loop = asyncio.get_running_loop()
    if args.mode == "stall":
        server = await asyncio.start_server(stall, "127.0.0.1", 0)
    else:
        server = await loop.create_server(
            factory, "127.0.0.1", 0, ssl=tls_context() if args.mode == "tls" else None)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    done = asyncio.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(done.set)),
                     daemon=True).start()
    await done.wait()


asyncio.run(main())
