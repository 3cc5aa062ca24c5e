#!/usr/bin/python3
"""A small FTP proxy for the tests, one login convention per run (--type 1 to 4), that relays
the control connection to the site it is told of once the login names it. Every command it gets
before the relay starts goes, one a line, to --record. Data connections go straight to the
server (the client connects to the control connection's peer, and both are on loopback)."""
import argparse
import os
import select
import socket
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--type", type=int, required=True)
parser.add_argument("--user", default="fw")
parser.add_argument("--password", default="fwpass")
parser.add_argument("--record", required=True)
parser.add_argument("--port-file", required=True)
args = parser.parse_args()


def split_site(text):
    host, _, port = text.partition(":")
    return host, int(port) if port else 21


def serve(client):
    f = client.makefile("rwb", buffering=0)
    record = open(args.record, "a")

    def say(line):
        f.write((line + "\r\n").encode())

    def read():
        while True:
            line = f.readline().decode().rstrip("\r\n")
            record.write(line + "\n")
            record.flush()
            if line.upper().startswith("AUTH "):
                say("502 No TLS at this proxy.")
                continue
            return line

    def proxy_login():
        line = read()
        if line != "USER " + args.user:
            say("530 Proxy login expected.")
            return False
        say("331 Proxy password required.")
        if read() != "PASS " + args.password:
            say("530 Proxy login incorrect.")
            return False
        say("230 Proxy login ok.")
        return True

    def command(expected_verb):
        verb, _, arg = read().partition(" ")
        if verb.upper() != expected_verb:
            say("530 Expected " + expected_verb + ".")
            return None
        return arg

    say("220 Test proxy ready.")
    pending = None  # a USER to hand on to the server
    if args.type in (1, 3) and not proxy_login():
        return
    if args.type == 1:
        site = command("SITE")
    elif args.type == 2:
        site = command("OPEN")
    else:
        arg = command("USER")
        if arg is None or "@" not in arg:
            say("530 USER user@site expected.")
            return
        user, _, site = arg.rpartition("@")
        pending = "USER " + user
    if site is None:
        return
    host, port = split_site(site)
    server = socket.create_connection((host, port))
    s = server.makefile("rwb", buffering=0)
    greeting = s.readline()
    while greeting[3:4] == b"-":
        greeting = s.readline()
    if pending:
        s.write((pending + "\r\n").encode())
    else:
        f.write(b"220 Connected to " + site.encode() + b".\r\n")
    # Relay both ways until either side closes.
    sockets = [client, server]
    while True:
        readable, _, _ = select.select(sockets, [], [])
        for r in readable:
            data = r.recv(65536)
            if not data:
                client.close()
                server.close()
                return
            (server if r is client else client).sendall(data)


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(args.port_file + ".tmp", args.port_file)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
