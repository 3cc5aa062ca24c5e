#!/usr/bin/env python3
"""Writes accented_vlm.ini: a vlm.ini as Windows leaves it (CRLF lines, names in Windows-1252:
"Büro" is the bytes B FC r o) with one profile added later under a UTF-8 name ("Grüße").

Built from the record layout alone, independently of the C++ code that reads it back.
Run from this folder: python3 make_accented_vlm_ini.py
"""
from make_vlm_ini import action, scramble

# Grey, one page from the flatbed (the feeder switched off), A4, 50 dpi.
one_page = scramble("\x01frontend-tester (test:1)\t1\t4\t1\t0\t0\t0\t2\t50\t0\t0\t0\t\t".encode("cp1252"))

lines = [
    b"[Settings]",
    b"ConfirmationPopup=1",
    b"wp.showCmd=1",
    b"[Profiles]",
    "Büro".encode("cp1252") + b"=" + one_page.encode(),
    b"Daily scan=" + one_page.encode(),
    "Grüße".encode("utf-8") + b"=" + one_page.encode(),
    b"[Actions]",
    "Büro_____Ablage für Rechnungen".encode("cp1252") + b"=" + action(
        ProfileName="Büro", ActionType=2, FileNamePattern="Rechnung-%yr%mo%dy.PDF",
        SaveFolder="D:\\Büro\\Rechnungen", FileType=1, CompressionRatio="0",
        MultiPage=1).encode(),
]
with open("accented_vlm.ini", "wb") as out:
    out.write(b"\r\n".join(lines) + b"\r\n")
