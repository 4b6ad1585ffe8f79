#!/usr/bin/env python3
"""Writes the mail corpus of the side-by-side benchmark, once.

The same messages are laid out twice, byte for byte:
  ours/mailroot/            corvaneMail.db and <user>/Inbox/<n>.eml
  dovecot/mail/<user>/Maildir/cur/<time>.M<n>P1.corvbench,S=<size>,W=<size>:2,
  dovecot/passwd            the accounts as a Dovecot passwd-file ({PLAIN})
The Maildir files are hard links to the .eml files (neither server changes a
message file; both only read and delete them).

Mailboxes:
  user0001 .. user1000  10 messages of 2 to 20 KB each (logins, memory)
  big1000               1,000 messages of 2 KB to 200 KB, log-uniform (download)
  dele1000              the same 1,000 messages (DELE and QUIT; restored per round)
  huge                  one message of 20 MB (RETR throughput)
  big10k                10,000 messages of 2 to 4 KB (login time on a big mailbox)
  dots                  one message of 20 MB where about half the body lines
                        begin with "." and some are "." alone (RETR with
                        byte-stuffing on most lines)

Every line ends with CR LF, so the size of a file is the size POP3 reports.
Some body lines begin with "." (and some are "." alone) so that byte-stuffing
is exercised; in "dots" most of them do.

accounts.tsv: user, password, message count, total octets.
manifest.tsv: user, message number (1-based, POP3 order), size, SHA-256 of the
message, path of the .eml file relative to the corpus folder.

Everything is derived from fixed generator states: two runs give the same bytes.
Usage: make_corpus.py OUTDIR
"""
import base64
import hashlib
import math
import os
import random
import shutil
import sys

# A new version makes main() rewrite an existing corpus.
VERSION = "corvbench-corpus 2"
SMALL_USERS = 1000
MAILDIR_TIME = 1700000000
WORDS = (
    "the of and to in is that for it as with was on be by this are at from or have an they which one you "
    "were her all she there would their we him been has when who will more no if out so said what up its "
    "about into than them can only other new some could time these two may then do first any my now such "
    "like our over man me even most made after also did many before must through back years where much your "
    "way well down should because each just those people how too little state good very make world still own "
    "see men work long get here between both life being under never day same another know while last might us "
    "great old year off come since against go came right used take three invoice meeting schedule report "
    "quarterly budget shipment delivery customer account review draft attached please regards thanks project "
    "server mailbox update release version backup network office monday friday agenda minutes deadline"
).split()
NAMES = ["Anna", "Bert", "Carla", "Dieter", "Elena", "Frank", "Greta", "Hugo", "Ines", "Jonas", "Katrin", "Lars",
         "Mona", "Nils", "Olga", "Paul", "Rita", "Sven", "Tina", "Uwe", "Vera", "Willi", "Xenia", "Yann", "Zoe"]
SURNAMES = ["Becker", "Fischer", "Hoffmann", "Keller", "Lange", "Meyer", "Neumann", "Richter", "Schmidt",
            "Wagner", "Weber", "Zimmermann"]


class Writer:
    def __init__(self, out):
        self.out = out
        self.ours = os.path.join(out, "ours", "mailroot")
        self.dove = os.path.join(out, "dovecot", "mail")
        self.manifest = []
        self.accounts = []

    def mailbox(self, user, password, messages, link_from=None):
        """Writes one mailbox; link_from reuses the .eml files of another user."""
        inbox = os.path.join(self.ours, user, "Inbox")
        maildir = os.path.join(self.dove, user, "Maildir")
        os.makedirs(inbox)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        total = 0
        for n, data in enumerate(messages, 1):
            eml = os.path.join(inbox, "%d.eml" % n)
            if link_from is None:
                with open(eml, "wb") as f:
                    f.write(data)
            else:
                os.link(os.path.join(self.ours, link_from, "Inbox", "%d.eml" % n), eml)
            size = len(data)
            name = "%d.M%dP1.corvbench,S=%d,W=%d:2," % (MAILDIR_TIME + n, n, size, size)
            os.link(eml, os.path.join(maildir, "cur", name))
            self.manifest.append((user, n, size, hashlib.sha256(data).hexdigest(),
                                  os.path.relpath(eml, self.out)))
            total += size
        self.accounts.append((user, password, len(messages), total))

    def finish(self):
        with open(os.path.join(self.out, "manifest.tsv"), "w") as f:
            for row in self.manifest:
                f.write("%s\t%d\t%d\t%s\t%s\n" % row)
        with open(os.path.join(self.out, "accounts.tsv"), "w") as f:
            for row in self.accounts:
                f.write("%s\t%s\t%d\t%d\n" % row)
        # The file user database as the server writes it: every key, CR LF.
        keys = ["USER NAME", "PASSWORD", "FIRST NAME", "LAST NAME", "EMAILS", "STREET", "CITY", "ZIP CODE",
                "COUNTRY", "HOME PHONE", "ORGANIZATION", "DEPARTMENT", "BUSINESS PHONE", "FAX", "PAGER",
                "MOBILE", "SUBSCRIBED MAILBOXES"]
        rng = random.Random(7)
        lines = []
        for user, password, _, _ in self.accounts:
            first, last = rng.choice(NAMES), rng.choice(SURNAMES)
            values = {"USER NAME": user, "PASSWORD": password, "FIRST NAME": first, "LAST NAME": last,
                      "EMAILS": "%s@example.org,%s.%s@example.org" % (user, first.lower(), last.lower()),
                      "CITY": rng.choice(["Berlin", "Hamburg", "Bremen", "Kiel"]),
                      "ORGANIZATION": "Example GmbH", "SUBSCRIBED MAILBOXES": "Inbox"}
            lines.append("[%s]" % user)
            lines += ["%s=%s" % (k, values.get(k, "")) for k in keys]
            lines.append("")
        with open(os.path.join(self.ours, "corvaneMail.db"), "wb") as f:
            f.write(("\r\n".join(lines) + "\r\n").encode())
        with open(os.path.join(self.out, "dovecot", "passwd"), "w") as f:
            for user, password, _, _ in self.accounts:
                f.write("%s:{PLAIN}%s:65534:65534::::\n" % (user, password))


class Messages:
    """Real-looking plain-text mail with an occasional base64 attachment."""

    def __init__(self, rng):
        self.rng = rng
        self.lines = []
        for _ in range(4000):
            words = [rng.choice(WORDS) for _ in range(rng.randint(3, 14))]
            line = " ".join(words)
            self.lines.append(line[0].upper() + line[1:] + rng.choice([".", ",", "", ":", "?"]))
        self.serial = 0

    # Shares of body lines (cumulative): text after a ".", "..", "." alone,
    # empty; the rest is plain text.
    USUAL = (0.04, 0.05, 0.055, 0.12)
    DOT_DENSE = (0.45, 0.50, 0.55, 0.60)

    def body_lines(self, size, shares=USUAL):
        rng = self.rng
        dotted, dotdot, dot, empty = shares
        out, n = [], 0
        while n < size:
            r = rng.random()
            if r < dotted:
                line = "." + rng.choice(self.lines)  # stuffed on the wire
            elif r < dotdot:
                line = ".."
            elif r < dot:
                line = "."
            elif r < empty:
                line = ""
            else:
                line = rng.choice(self.lines)
            out.append(line)
            n += len(line) + 2
        return out

    def message(self, user, size, shares=USUAL):
        rng = self.rng
        self.serial += 1
        sender = "%s %s" % (rng.choice(NAMES), rng.choice(SURNAMES))
        day = 1 + self.serial % 28
        header = [
            "Return-Path: <%s@example.com>" % sender.split()[0].lower(),
            "Received: from mx%d.example.com (mx%d.example.com [192.0.2.%d]) by mail.example.org; "
            "Tue, %d Mar 2024 %02d:%02d:%02d +0100" % (self.serial % 7, self.serial % 7, self.serial % 250 + 1,
                                                        day, self.serial % 24, self.serial % 60, self.serial % 59),
            "From: \"%s\" <%s@example.com>" % (sender, sender.replace(" ", ".").lower()),
            "To: %s <%s@example.org>" % (user, user),
            "Subject: %s #%d" % (rng.choice(self.lines)[:60].rstrip(".,:?"), self.serial),
            "Date: Tue, %d Mar 2024 %02d:%02d:%02d +0100" % (day, self.serial % 24, self.serial % 60,
                                                              self.serial % 59),
            "Message-ID: <%d.%08x@example.com>" % (self.serial, rng.getrandbits(32)),
            "MIME-Version: 1.0",
        ]
        head_len = sum(len(h) + 2 for h in header) + 200
        room = max(size - head_len, 200)
        if shares is self.USUAL and size > 30000 and rng.random() < 0.5:
            text = self.body_lines(min(room // 4, 4000))
            used = sum(len(t) + 2 for t in text)
            raw = rng.randbytes(max((room - used - 300) * 3 // 4, 57))
            b64 = base64.b64encode(raw).decode()
            header.append("Content-Type: multipart/mixed; boundary=\"b%d\"" % self.serial)
            body = ["--b%d" % self.serial, "Content-Type: text/plain; charset=us-ascii", ""] + text + [
                "--b%d" % self.serial, "Content-Type: application/octet-stream; name=\"data%d.bin\"" % self.serial,
                "Content-Transfer-Encoding: base64", ""] + [b64[i:i + 76] for i in range(0, len(b64), 76)] + [
                "--b%d--" % self.serial]
        else:
            header.append("Content-Type: text/plain; charset=us-ascii")
            body = self.body_lines(room, shares)
        return ("\r\n".join(header + [""] + body) + "\r\n").encode()


def password(rng):
    alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"
    return "".join(rng.choice(alphabet) for _ in range(12))


def main():
    out = sys.argv[1]
    stamp = os.path.join(out, "VERSION")
    if os.path.exists(stamp) and open(stamp).read().strip() == VERSION:
        return
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(os.path.join(out, "dovecot", "mail"))
    os.makedirs(os.path.join(out, "ours", "mailroot"))
    w = Writer(out)
    rng = random.Random(1939)
    gen = Messages(random.Random(1725))
    for i in range(1, SMALL_USERS + 1):
        user = "user%04d" % i
        w.mailbox(user, password(rng), [gen.message(user, rng.randint(2048, 20480)) for _ in range(10)])
    big = [gen.message("big1000", int(2048 * math.exp(rng.random() * math.log(100)))) for _ in range(1000)]
    w.mailbox("big1000", password(rng), big)
    w.mailbox("dele1000", password(rng), big, link_from="big1000")
    w.mailbox("huge", password(rng), [gen.message("huge", 20 * 1024 * 1024)])
    w.mailbox("big10k", password(rng), [gen.message("big10k", rng.randint(2048, 4096)) for _ in range(10000)])
    w.mailbox("dots", password(rng), [gen.message("dots", 20 * 1024 * 1024, Messages.DOT_DENSE)])
    w.finish()
    with open(stamp, "w") as f:
        f.write(VERSION + "\n")


if __name__ == "__main__":
    main()
