#!/usr/bin/python3
"""A small SMTP server for the tests, on 127.0.0.1.

Prints "READY <port>" once it listens and runs until it gets SIGTERM or its stdin closes.
Every AUTH command becomes a file "event-N" in --out, every message a file "msg-N"; each line
of a file is a key, a tab and the value's UTF-8 bytes in hex.

Like a standard server it refuses a message with a line over RFC 5322's 998 characters, with
the reply aiosmtpd gives for lines over its own limit (which lets 999 and 1000 through).
"""
import argparse
import asyncio
import email
import email.header
import email.utils
import os
import signal
import socket
import ssl
import sys
import threading
from email import policy
from email.headerregistry import AddressHeader, HeaderRegistry

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, out):
        self.out = out
        self.count = 0
        self.lock = threading.Lock()

    def write(self, kind, pairs):
        with self.lock:
            self.count += 1
            name = "%s-%d" % (kind, self.count)
        tmp = os.path.join(self.out, name + ".tmp")
        with open(tmp, "w") as f:
            for key, value in pairs:
                f.write("%s\t%s\n" % (key, value.encode("utf-8", "surrogateescape").hex()))
        os.rename(tmp, os.path.join(self.out, name))


MAX_LINE = 998

# A standard parser that also reads the read-receipt header as the address list it is.
_registry = HeaderRegistry()
_registry.map_to_type("disposition-notification-to", AddressHeader)
STRICT = policy.default.clone(header_factory=_registry)


def defects_of(content):
    """The defects a standard parser finds in the message and in each of its headers."""
    msg = email.message_from_bytes(content, policy=STRICT)
    found = [type(d).__name__ for d in msg.defects]
    for key in msg.keys():
        found += ["%s:%s" % (key, type(d).__name__) for d in msg[key].defects]
    return ",".join(found)


class Handler:
    def __init__(self, recorder, hold_data_reply, data_reply):
        self.recorder = recorder
        self.hold_data_reply = hold_data_reply
        self.data_reply = data_reply

    async def handle_DATA(self, server, session, envelope):
        # original_content is what came after DATA, without the dot-stuffing.
        lines = envelope.original_content.split(b"\r\n")
        if max(len(line) for line in lines) > MAX_LINE:
            return "500 Line too long (see RFC5321 4.5.3.1.6)"
        if self.data_reply:
            return self.data_reply
        msg = email.message_from_bytes(envelope.content, policy=policy.compat32)
        pairs = [("mail_from", envelope.mail_from)]
        pairs += [("rcpt", r) for r in envelope.rcpt_tos]
        subject = msg.get("Subject", "")
        pairs.append(("subject", str(email.header.make_header(email.header.decode_header(subject)))))
        for key in ("From", "To", "Cc", "Disposition-Notification-To", "Content-Type",
                    "Content-Transfer-Encoding", "MIME-Version", "Date"):
            pairs.append((key.lower(), msg.get(key, "")))
        pairs.append(("headers", ",".join(msg.keys())))
        pairs.append(("message-id", msg.get("Message-ID", "")))
        # As a mail program shows them: "Name <address>", or the address alone. Names are decoded
        # by RFC 2047 (Python's own address parser puts a blank between adjacent encoded words).
        for key in ("To", "Cc", "Disposition-Notification-To"):
            for name, address in email.utils.getaddresses(msg.get_all(key, [])):
                name = str(email.header.make_header(email.header.decode_header(name)))
                pairs.append((key.lower() + "-address", "%s <%s>" % (name, address) if name else address))
        head = envelope.original_content.split(b"\r\n\r\n", 1)[0]
        pairs.append(("head", head.decode("utf-8", "surrogateescape")))
        pairs.append(("longest_line", str(max(len(line) for line in lines))))
        pairs.append(("defects", defects_of(envelope.original_content)))
        body = msg.get_payload(decode=True) or b""
        pairs.append(("body", body.decode("utf-8", "surrogateescape")))
        pairs.append(("tls", "1" if session.ssl is not None else "0"))
        pairs.append(("login", session.auth_data if session.authenticated else ""))
        self.recorder.write("msg", pairs)
        if self.hold_data_reply:
            # A slow server: the message is there, its reply waits for the test (at most a minute).
            release = os.path.join(self.recorder.out, "release")
            for _ in range(3000):
                if os.path.exists(release):
                    break
                await asyncio.sleep(0.02)
        return "250 OK"


def make_smtp(recorder):
    class RecordingSMTP(SMTP):
        async def smtp_AUTH(self, arg):
            recorder.write("event", [("command", "AUTH " + (arg or "").split(" ")[0]),
                                     ("tls", "1" if self._tls_protocol is not None else "0")])
            return await super().smtp_AUTH(arg)
    return RecordingSMTP


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--cert", help="offer STARTTLS with this certificate chain")
    ap.add_argument("--key")
    ap.add_argument("--auth", help="USER:PASSWORD that AUTH accepts")
    ap.add_argument("--auth-without-tls", action="store_true", help="offer AUTH on a plain connection")
    ap.add_argument("--hold-data-reply", action="store_true",
                    help="record each message at once but answer its DATA only once the file 'release' is in --out")
    ap.add_argument("--data-reply", help="refuse every message with this reply, for example '554 5.7.1 Refused'")
    args = ap.parse_args()

    recorder = Recorder(args.out)
    kwargs = {"auth_require_tls": not args.auth_without_tls}
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
        kwargs["tls_context"] = ctx
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
                  and auth_data.password.decode() == password)
            return AuthResult(success=ok, handled=False, auth_data=user if ok else None)
        kwargs["authenticator"] = authenticator

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]

    smtp_class = make_smtp(recorder)

    class RecordingController(Controller):
        def factory(self):
            return smtp_class(self.handler, **self.SMTP_kwargs)

    controller = RecordingController(Handler(recorder, args.hold_data_reply, args.data_reply), hostname="127.0.0.1", port=port,
                                     server_hostname="localhost", **kwargs)
    controller.start()
    print("READY %d" % port, flush=True)

    done = threading.Event()
    # The handler runs in the main thread, maybe while it holds the event's lock in wait(): it
    # takes no lock, it only leaves a mark.
    terminated = []
    signal.signal(signal.SIGTERM, lambda *a: terminated.append(True))
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    # Python runs a signal's handler in the main thread only; a wait without an end is not woken
    # when the kernel hands SIGTERM to another thread, so the main thread looks now and then.
    while not terminated and not done.wait(0.1):
        pass
    controller.stop()


if __name__ == "__main__":
    main()
