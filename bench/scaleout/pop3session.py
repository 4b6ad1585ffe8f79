"""One POP3 client connection for the scale-out scripts and tests: lines in
and out, multi-line replies unstuffed, and every way the connection can end
early raised as Cut."""

import socket


class Cut(Exception):
    """The connection ended, failed or timed out before a reply was whole."""


class Session:
    def __init__(self, host, port, source=None, timeout=30):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            if source:
                self.sock.bind((source, 0))
            self.sock.connect((host, port))
        except OSError as e:
            self.sock.close()
            raise Cut(str(e))
        self.file = self.sock.makefile("rb")

    def line(self):
        try:
            data = self.file.readline()
        except OSError as e:
            raise Cut(str(e))
        if not data.endswith(b"\r\n"):
            raise Cut("connection ended")
        return data[:-2]

    def ask(self, command):
        try:
            self.sock.sendall(command.encode() + b"\r\n")
        except OSError as e:
            raise Cut(str(e))
        try:
            return self.line()
        except Cut as e:
            raise Cut("%s (after %s)" % (e, command.split(" ")[0]))

    def multi(self):
        """The lines of a multi-line reply up to its ".", unstuffed."""
        lines = []
        while True:
            line = self.line()
            if line == b".":
                return lines
            lines.append(line[1:] if line.startswith(b".") else line)

    def greeting(self):
        try:
            return self.line()
        except Cut as e:
            raise Cut("%s (before the greeting)" % e)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def lock_mailbox_replies(first, second, user, password):
    """LOCK MAILBOX seen from two connections (their greetings read): the
    replies to the first's PASS, to the second's while the first is logged
    in, and to the second's again once the first has quit."""
    try:
        first.ask("USER " + user)
        a = first.ask("PASS " + password)
        second.ask("USER " + user)
        b = second.ask("PASS " + password)
        first.ask("QUIT")
        second.ask("USER " + user)
        c = second.ask("PASS " + password)
        second.ask("QUIT")
    finally:
        first.close()
        second.close()
    return a, b, c
