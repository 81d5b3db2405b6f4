"""Debian's exim4 as the real relay of the e-mail tests: one daemon per test
session, unprivileged (the caller's own user, or nobody when the tests run
as root), on free loopback ports, with its own spool and configuration in a
temporary directory. STARTTLS on one port, implicit TLS on the other, PLAIN,
LOGIN and CRAM-MD5 logins, DSN advertised, and every message kept queued so
a test reads the envelope exim recorded (sender, HELO name, recipients with
their DSN settings, ENVID, RET) from the spool.

    relay = EximRelay(cert_pem, key_pem); relay.port, relay.tls_port
    relay.messages() -> [Message]; relay.log() -> exim's main log text
"""
import grp
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

EXIM = shutil.which("exim4") or "/usr/sbin/exim4"
USER, PASSWORD = "mailer", "s3cret-pass"

CONFIG = """
exim_user = @USER@
exim_group = @GROUP@
never_users =
keep_environment =
primary_hostname = relay.test
qualify_domain = relay.test
spool_directory = @DIR@/spool
pid_file_path = @DIR@/exim.pid
daemon_smtp_ports = @PORT@ : @TLS_PORT@
tls_on_connect_ports = @TLS_PORT@
local_interfaces = 127.0.0.1
tls_advertise_hosts = *
tls_certificate = @DIR@/cert.pem
tls_privatekey = @DIR@/key.pem
auth_advertise_hosts = *
dsn_advertise_hosts = *
host_lookup =
rfc1413_hosts =
message_size_limit = 10M
log_selector = +smtp_connection +received_recipients +smtp_protocol_error +smtp_syntax_error
queue_only = true
acl_smtp_rcpt = acl_rcpt

begin acl
acl_rcpt:
  deny   local_parts = refused
         message = 5.1.1 No such user
  accept

begin routers
keep:
  driver = accept
  transport = keep

begin transports
keep:
  driver = appendfile
  file = @DIR@/delivered
  user = @USER@

begin authenticators
plain:
  driver = plaintext
  public_name = PLAIN
  server_condition = ${if and {{eq{$auth2}{@LOGIN@}}{eq{$auth3}{@PASSWORD@}}}}
login:
  driver = plaintext
  public_name = LOGIN
  server_prompts = Username:: : Password::
  server_condition = ${if and {{eq{$auth1}{@LOGIN@}}{eq{$auth2}{@PASSWORD@}}}}
cram:
  driver = cram_md5
  public_name = CRAM-MD5
  server_secret = ${if eq{$auth1}{@LOGIN@}{@PASSWORD@}fail}
"""


def _free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Message:
    """One queued message as exim recorded it in its spool header file."""

    def __init__(self, header_text, body):
        lines = header_text.split("\n")
        self.sender = lines[2].strip()[1:-1]
        self.options = {}
        i = 4
        while lines[i].startswith("-"):
            name, _, value = lines[i].lstrip("-").partition(" ")
            self.options[name] = value
            i += 1
        self.helo = self.options.get("helo_name")
        self.envid = self.options.get("dsn_envid")
        self.ret = self.options.get("dsn_ret")
        i += 1  # the tree of addresses not to deliver to ("XX": none)
        count = int(lines[i])
        # "address" alone, or "address orcpt len,flags ..." with DSN settings.
        self.recipient_lines = lines[i + 1:i + 1 + count]
        self.recipients = [r.split(" ")[0] for r in self.recipient_lines]
        self.headers = []
        for line in "\n".join(lines[i + 2 + count:]).split("\n"):
            if line[:3].isdigit() and len(line) > 4:
                self.headers.append([line[5:]])
            elif self.headers:
                self.headers[-1].append(line)
        self.headers = ["\n".join(h) for h in self.headers]
        self.body = body

    def header(self, name):
        prefix = name.lower() + ":"
        for h in self.headers:
            if h.lower().startswith(prefix):
                return h[len(prefix):].strip()
        return None


class EximRelay:
    def __init__(self, cert_pem, key_pem):
        self.dir = tempfile.mkdtemp(prefix="vt-exim-")
        os.chmod(self.dir, 0o755)
        if os.geteuid() == 0:
            entry = pwd.getpwnam("nobody")
            self.uid, self.gid = entry.pw_uid, entry.pw_gid
        else:
            self.uid, self.gid = os.getuid(), os.getgid()
        self.user, self.group = pwd.getpwuid(self.uid).pw_name, grp.getgrgid(self.gid).gr_name
        os.mkdir(os.path.join(self.dir, "spool"))
        shutil.copy(cert_pem, os.path.join(self.dir, "cert.pem"))
        shutil.copy(key_pem, os.path.join(self.dir, "key.pem"))
        self.config = os.path.join(self.dir, "exim.conf")
        self.log_file = None
        for attempt in range(5):
            if self._start():
                break
            # A port another process took between the pick and exim's bind is picked again.
            if attempt == 4 or "Address already in use" not in self.log():
                self._fail("exim did not start: ")
        self.clear()

    def _start(self):
        """Starts exim on two ports picked free and waits until it serves them; False if it ended instead."""
        self.port, self.tls_port = _free_port(), _free_port()
        text = CONFIG
        for name, value in (("USER", self.user), ("GROUP", self.group), ("DIR", self.dir), ("PORT", self.port),
                            ("TLS_PORT", self.tls_port), ("LOGIN", USER), ("PASSWORD", PASSWORD)):
            text = text.replace("@%s@" % name, str(value))
        with open(self.config, "w") as f:
            f.write(text)
        if os.geteuid() == 0:
            for root, dirs, files in os.walk(self.dir):
                for name in dirs + files + [""]:
                    os.chown(os.path.join(root, name), self.uid, self.gid)
        if self.log_file is not None:
            self.log_file.close()
        self.log_file = open(os.path.join(self.dir, "main.log"), "w+")
        as_user = dict(user=self.uid, group=self.gid, extra_groups=[]) if os.geteuid() == 0 else {}
        # -bdf: the daemon in the foreground, its main log on stderr.
        self.proc = subprocess.Popen([EXIM, "-C", self.config, "-bdf"], stdin=subprocess.DEVNULL,
                                     stdout=self.log_file, stderr=self.log_file, **as_user)
        deadline = time.monotonic() + 60
        while True:
            if self._gave_up():
                return False
            try:
                socket.create_connection(("127.0.0.1", self.tls_port), timeout=1).close()
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self._fail("exim is not listening: ")
                time.sleep(0.05)
        # The two probes above are logged before counting starts.
        while self._connections() < 2:
            if self._gave_up():
                return False
            if time.monotonic() > deadline:
                self._fail("exim did not log its first connections: ")
            time.sleep(0.05)
        return True

    def _gave_up(self):
        """Whether exim ended, or could not bind a port (it would wait and try that port again)."""
        if self.proc.poll() is None and "Address already in use" in self.log():
            self.proc.kill()
            self.proc.wait()
        return self.proc.poll() is not None

    def _fail(self, what):
        log = self.log()
        self.close()
        raise RuntimeError(what + log)

    def log(self):
        with open(os.path.join(self.dir, "main.log")) as f:
            return f.read()

    def _connections(self):
        return self.log().count("(TCP/IP connection count = ")

    def clear(self):
        """Forget what earlier tests sent: the queue and the connection count."""
        spool = os.path.join(self.dir, "spool", "input")
        if os.path.isdir(spool):
            for name in os.listdir(spool):
                os.unlink(os.path.join(spool, name))
        self.mark = self._connections()
        self.log_mark = len(self.log())

    def connections(self):
        """How many connections exim has taken since the last clear()."""
        return self._connections() - self.mark

    def recent_log(self):
        return self.log()[getattr(self, "log_mark", 0):]

    def messages(self):
        spool = os.path.join(self.dir, "spool", "input")
        if not os.path.isdir(spool):
            return []
        out = []
        for name in sorted(os.listdir(spool)):
            if not name.endswith("-H"):
                continue
            with open(os.path.join(spool, name), encoding="utf-8", errors="surrogateescape") as f:
                header = f.read()
            with open(os.path.join(spool, name[:-2] + "-D"), "rb") as f:
                body = f.read().split(b"\n", 1)[1]
            out.append(Message(header, body))
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()
        shutil.rmtree(self.dir, ignore_errors=True)
