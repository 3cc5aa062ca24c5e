#!/usr/bin/env python3
"""Writes a vlm.ini as it is written on Windows: CRLF lines, profiles as scrambled TAB texts,
actions as scrambled 6332-byte blocks (12664 hexadecimal characters).

Built from the record layout alone, independently of the C++ code that reads it back.
Run from this folder: python3 make_vlm_ini.py
"""
import struct

RECORD_SIZE = 6332
TEXT = {  # offset, width
    "ProfileName": (0, 256), "PrinterName": (260, 260), "FileNamePattern": (520, 260),
    "SaveFolder": (780, 260), "CompressionRatio": (1044, 16), "FtpSite": (1064, 260),
    "FtpPort": (1324, 16), "FtpUserId": (1352, 260), "FtpPassword": (1612, 260),
    "FtpInitDir": (1872, 260), "FtpFirewallAddress": (2136, 260), "FtpFirewallPort": (2396, 16),
    "FtpFirewallUserId": (2412, 260), "FtpFirewallPassword": (2672, 260), "MailTo": (2936, 260),
    "SmtpServer": (3196, 260), "SmtpPort": (3456, 16), "SmtpUserId": (3472, 260),
    "SmtpPassword": (3732, 260), "MailFrom": (3992, 260), "MailSubject": (4252, 260),
    "MailMessage": (4512, 1040), "ApplicationPath": (5552, 260),
    "ApplicationParameters": (5812, 520),
}
INT = {
    "ActionType": 256, "FileType": 1040, "MultiPage": 1060, "FtpKeepAlive": 1340,
    "FtpPassive": 1344, "FtpAnonymous": 1348, "FtpUseFirewall": 2132, "FtpFirewallType": 2932,
}


def scramble(data: bytes) -> str:
    return "".join("%02X" % (b ^ 0x32) for b in data)


def action(**fields) -> str:
    block = bytearray(RECORD_SIZE)
    for name, value in fields.items():
        if name in INT:
            struct.pack_into("<i", block, INT[name], value)
        else:
            offset, width = TEXT[name]
            raw = value.encode("cp1252")
            assert len(raw) < width, name
            block[offset:offset + len(raw)] = raw
    return scramble(bytes(block))


def profile(text: str) -> str:
    return scramble(text.encode("cp1252"))


def main():
    settings = [
        ("ConfirmationPopup", "1"), ("ConfirmationEmail", "0"), ("Log", "0"),
        ("PW", profile("Geheim42")),
        ("wp.showCmd", "1"),
    ]
    profiles = [
        ("Daily scan", profile("\x01Fujitsu fi-6130dj\t2\t4\t0\t1\t0\t0\t2\t300\t0\t1\t0\t\t")),
        ("Legacy", profile("HP ScanJet 5590\t1\t6\t1\t0\t1\t3\t150")),
        ("Custom size", profile("\x01Canon DR-C225\t0\t3\t1\t0\t1\t1\t5\t600\t1\t0\t1\t8.5\t13.25")),
    ]
    actions = [
        ("Daily scan_____Print", action(ProfileName="Daily scan", ActionType=1,
                                        PrinterName="HP LaserJet 4050 PCL6")),
        ("Daily scan_____Archive", action(
            ProfileName="Daily scan", ActionType=2,
            FileNamePattern="%cn-%un-%yr-%mo-%dy-%hr-%mi.PDF", SaveFolder="D:\\Archiv\\Scans",
            FileType=1, CompressionRatio="0", MultiPage=1)),
        ("Legacy_____Upload", action(
            ProfileName="Legacy", ActionType=3, FileNamePattern="scan-%ep.TIF", FileType=2,
            CompressionRatio="0", MultiPage=1, FtpSite="ftp.example.com", FtpPort="21",
            FtpKeepAlive=1, FtpPassive=1, FtpAnonymous=0, FtpUserId="scanner",
            FtpPassword=profile("ftp-pass"), FtpInitDir="/incoming", FtpUseFirewall=1,
            FtpFirewallAddress="proxy.example.com", FtpFirewallPort="2121",
            FtpFirewallUserId="fwuser", FtpFirewallPassword=profile("fwpass"), FtpFirewallType=4)),
        ("Daily scan_____Mail to office", action(
            ProfileName="Daily scan", ActionType=4, FileNamePattern="%un-%yr%mo%dy.JPG", FileType=3,
            CompressionRatio="75", MultiPage=0, MailTo="office@example.com",
            SmtpServer="smtp.example.com", SmtpPort="587", SmtpUserId="scanuser",
            SmtpPassword=profile("smtp-secret"), MailFrom="scanner@example.com",
            MailSubject="Scan from %cn", MailMessage="Hello,\r\n\r\nattached the scan of %dy.%mo.%yr.\r\n")),
        # Owned by "Daily scan" though its key carries another prefix.
        ("Old name_____Open", action(
            ProfileName="Daily scan", ActionType=5, FileNamePattern="viewer.PNG", FileType=5,
            CompressionRatio="0", MultiPage=1, ApplicationPath="C:\\Programme\\Viewer\\view.exe",
            ApplicationParameters="/open \"%fn\"")),
    ]

    lines = ["[Settings]"] + ["%s=%s" % kv for kv in settings]
    lines += ["[Profiles]"] + ["%s=%s" % kv for kv in profiles]
    lines += ["[Actions]"] + ["%s=%s" % kv for kv in actions]
    with open("vlm.ini", "wb") as out:
        out.write(("\r\n".join(lines) + "\r\n").encode("cp1252"))


if __name__ == "__main__":
    main()
