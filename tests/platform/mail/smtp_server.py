#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) for the mail tests, on a free loopback port.

Writes the port to --port-file once it listens, and every message it accepts to --out as
<n>.eml with the envelope beside it in <n>.env (sender, then one recipient per line).
"""
import argparse
import asyncio
import os
import socket
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.out, "%03d" % self.count)
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env", "w") as f:
            f.write(envelope.mail_from + "\n")
            f.write("".join(r + "\n" for r in envelope.rcpt_tos))
            f.write("auth=%s\n" % (session.authenticated and "yes" or "no"))
            tls = server.transport.get_extra_info("ssl_object") is not None
            f.write("tls=%s\n" % (tls and "yes" or "no"))
        os.rename(base + ".eml.part", base + ".eml")
        return "250 2.0.0 OK queued as %03d" % self.count


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--auth", choices=["none", "plain-text", "tls"], default="none",
                   help="none: AUTH never offered; plain-text: offered without TLS; "
                        "tls: offered once TLS is up")
    p.add_argument("--auth-required", action="store_true")
    p.add_argument("--exclude-mechanism", action="append", default=[])
    p.add_argument("--user", default="scanner")
    p.add_argument("--password", default="secret")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--out", required=True)
    p.add_argument("--port-file", required=True)
    a = p.parse_args()

    context = None
    if a.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)

    def authenticator(server, session, envelope, mechanism, data):
        ok = (isinstance(data, LoginPassword) and data.login == a.user.encode()
              and data.password == a.password.encode())
        return AuthResult(success=ok, handled=False)

    handler = Handler(a.out)

    def factory():
        kwargs = dict(data_size_limit=None, hostname="vlm-test-server",
                      auth_exclude_mechanism=a.exclude_mechanism)
        if a.tls == "starttls":
            kwargs.update(tls_context=context, require_starttls=True)
        if a.auth != "none":
            kwargs.update(authenticator=authenticator, auth_required=a.auth_required,
                          auth_require_tls=(a.auth == "tls"))
        else:
            kwargs.update(auth_require_tls=True)
        return SMTP(handler, **kwargs)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, sock=sock, ssl=context if a.tls == "implicit" else None))
    with open(a.port_file + ".part", "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(a.port_file + ".part", a.port_file)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
