#!/usr/bin/python3
"""A TLS-from-the-start SMTP server that takes one message up to DATA's 354 and then closes
the connection while the client is still writing: the client's TLS writes meet a closed socket.
Writes its port to --port-file once it listens."""
import argparse
import os
import socket
import ssl

p = argparse.ArgumentParser()
p.add_argument("--cert", required=True)
p.add_argument("--key", required=True)
p.add_argument("--port-file", required=True)
a = p.parse_args()

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(a.cert, a.key)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(1)
with open(a.port_file + ".part", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(a.port_file + ".part", a.port_file)

raw, _ = listener.accept()
conn = context.wrap_socket(raw, server_side=True)
reader = conn.makefile("rb")
conn.sendall(b"220 tls-drop ESMTP\r\n")
for answer in (b"250 tls-drop\r\n", b"250 ok\r\n", b"250 ok\r\n", b"354 go\r\n"):
    reader.readline()
    conn.sendall(answer)
# Gone without reading on: unread data makes the close a reset.
raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
raw.close()
