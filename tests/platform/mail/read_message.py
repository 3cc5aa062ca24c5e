#!/usr/bin/python3
"""Reads a received message (and keeps its attachments in the folder given second) with Python's email package and prints what the tests check:

header <name>=<decoded value>      for From, To, Subject, Date, Message-ID, MIME-Version
body=<text with \\n for line ends>
attachment=<file name>\t<content type>\t<sha256 of the decoded bytes>\t<size>
longest-line=<length of the longest raw line, line end excluded>
defects=<number of defects the parser found>
"""
import email
import email.policy
import hashlib
import os
import sys

raw = open(sys.argv[1], "rb").read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
for name in ("From", "To", "Subject", "Date", "Message-ID", "MIME-Version"):
    value = msg[name]
    print("header %s=%s" % (name, "" if value is None else str(value)))
defects = len(msg.defects)
body = msg.get_body(preferencelist=("plain",))
if body is not None:
    print("body=" + body.get_content().replace("\r\n", "\n").replace("\n", "\\n"))
for part in msg.iter_attachments():
    data = part.get_payload(decode=True)
    if len(sys.argv) > 2:  # a folder to keep the decoded attachments in
        with open(os.path.join(sys.argv[2], os.path.basename(part.get_filename())), "wb") as f:
            f.write(data)
    defects += len(part.defects)
    print("attachment=%s\t%s\t%s\t%d" % (part.get_filename(), part.get_content_type(),
                                         hashlib.sha256(data).hexdigest(), len(data)))
print("longest-line=%d" % max(len(l) for l in raw.split(b"\r\n")))
print("defects=%d" % defects)
