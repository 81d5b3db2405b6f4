"""A scripted SMTP server for what no real relay does on purpose: a refusing
greeting, a QUIT answered 500, a drop before the QUIT reply, endless 334
challenges, silence. It still speaks SMTP's own line rules: commands end in
CRLF, replies are "code text" lines, DATA ends at a lone ".".

    with ScriptedServer({"greeting": "554 go away"}) as s: ... s.port, s.commands
"""
import socket
import threading


class ScriptedServer:
    """Replies: a dict of command word (upper case) -> reply text, or one of
    "drop" (close without a reply), "silent" (never answer), or a function
    of the line received that gives the reply. "greeting" may be a reply,
    "silent" or "drop"."""

    def __init__(self, replies=None, greeting="220 scripted.test ESMTP", ehlo="250-scripted.test\r\n250 AUTH PLAIN LOGIN"):
        self.replies = {"EHLO": ehlo, "HELO": "250 scripted.test", "MAIL": "250 OK", "RCPT": "250 OK",
                        "DATA": "354 go ahead", ".": "250 queued", "QUIT": "221 bye", "NOOP": "250 OK",
                        "RSET": "250 OK", "AUTH": "235 ok", "STARTTLS": "454 no TLS here"}
        self.replies.update(replies or {})
        self.greeting = greeting
        self.commands = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.stop.set()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass
        self.sock.close()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _reply(self, conn, reply):
        if reply == "silent":
            self.stop.wait()
            return False
        if reply == "drop":
            conn.close()
            return False
        lines = reply.split("\r\n")
        conn.sendall(b"".join(line.encode() + b"\r\n" for line in lines))
        return True

    def _session(self, conn):
        f = conn.makefile("rb")
        try:
            if not self._reply(conn, self.greeting):
                return
            in_data = False
            while True:
                line = f.readline(65536)
                if not line:
                    return
                text = line.decode("utf-8", "replace").rstrip("\r\n")
                if in_data:
                    if text == ".":
                        in_data = False
                        self.commands.append(".")
                        if not self._reply(conn, self.replies["."]):
                            return
                    continue
                self.commands.append(text)
                word = text.split(" ", 1)[0].upper()
                if word.startswith("MAIL"):
                    word = "MAIL"
                elif word.startswith("RCPT"):
                    word = "RCPT"
                # "*": the answer to any other line (a SASL response, say).
                reply = self.replies.get(word, self.replies.get("*", "500 unknown command"))
                if callable(reply):
                    reply = reply(text)
                if not self._reply(conn, reply):
                    return
                if word == "DATA" and reply.startswith("354"):
                    in_data = True
                if word == "QUIT":
                    conn.close()
                    return
        except OSError:
            return
