#!/usr/bin/python3
"""pyftpdlib on a free loopback port for the tests: a user with a home and a sub-folder, a
read-only user, optional explicit TLS, optional faults (no EPSV and a PASV that names a wrong
address, a disk that fills up). Writes its port to --port-file once it listens."""
import argparse
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--tls", action="store_true")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--wrong-pasv", action="store_true")
parser.add_argument("--quota", type=int, default=0)
parser.add_argument("--host", default="127.0.0.1")
args = parser.parse_args()

home = os.path.join(args.root, "home")
os.makedirs(os.path.join(home, "incoming"), exist_ok=True)
authorizer = DummyAuthorizer()
authorizer.add_user("scan", "s3cret", home, perm="elradfmwMT")
authorizer.add_user("reader", "r3ad", home, perm="elr")

base = TLS_FTPHandler if args.tls else FTPHandler


class Handler(base):
    pass


Handler.authorizer = authorizer
Handler.banner = "Vellomar test FTP server ready"
# A wrong password is answered at once, not after the usual pause.
Handler.auth_failed_timeout = 0
if args.tls:
    Handler.certfile = args.cert
    Handler.keyfile = args.key
if args.wrong_pasv:
    # Names an address nobody listens on and refuses EPSV, as a server behind NAT may.
    Handler.masquerade_address = "10.255.255.1"

    def refuse_epsv(self, line):
        self.respond("502 EPSV not implemented here.")

    Handler.ftp_EPSV = refuse_epsv

if args.quota:
    from pyftpdlib.handlers import DTPHandler

    class QuotaDTP(DTPHandler):
        def handle_read(self):
            super().handle_read()
            if self.tot_bytes_received > args.quota and not self._closed:
                self._resp = ("452 Insufficient storage space (quota).", self.log)
                self.close()

        handle_read_event = handle_read

    Handler.dtp_handler = QuotaDTP

server = FTPServer((args.host, 0), Handler)
port = server.socket.getsockname()[1]
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(port))
os.rename(args.port_file + ".tmp", args.port_file)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
