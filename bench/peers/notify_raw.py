"""The floor of the notifier benchmark: the notification done by hand over a
Python ssl socket, with no IRC library.

Usage: notify_raw.py HOST:PORT CHANNEL NICK MESSAGE   (CA file in SSL_CERT_FILE)
TLS, NICK/USER, wait 001, JOIN, wait 366, PRIVMSG, QUIT, read until the
server closes, exit 0. Exit 1 on any failure (30 s overall socket time-out).
"""
import os
import socket
import ssl
import sys


def main():
    server, channel, nick, message = sys.argv[1:5]
    host, _, port = server.rpartition(":")
    ctx = ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE"))
    raw = socket.create_connection((host, int(port)), timeout=30)
    sock = ctx.wrap_socket(raw, server_hostname=host)
    sock.sendall(f"NICK {nick}\r\nUSER {nick} 0 * :{nick}\r\n".encode())
    buf = b""
    posted = False
    while True:
        data = sock.recv(65536)
        if not data:
            break
        buf += data
        *lines, buf = buf.split(b"\n")
        for line in lines:
            parts = line.rstrip(b"\r").split(b" ")
            if parts[0].startswith(b":"):
                parts = parts[1:]
            if not parts:
                continue
            cmd = parts[0]
            if cmd == b"PING":
                sock.sendall(b"PONG " + b" ".join(parts[1:]) + b"\r\n")
            elif cmd == b"001":
                sock.sendall(f"JOIN {channel}\r\n".encode())
            elif cmd == b"366":
                sock.sendall(f"PRIVMSG {channel} :{message}\r\nQUIT\r\n".encode())
                posted = True
    sock.close()
    if not posted:
        raise RuntimeError("server closed before the end of names")


if __name__ == "__main__":
    try:
        main()
    except Exception as exc:  # noqa: BLE001 - any failure is a failed run
        print(f"notify_raw: {exc}", file=sys.stderr)
        sys.exit(1)
