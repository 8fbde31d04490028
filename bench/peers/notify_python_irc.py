"""The notification done with Debian's python3-irc (8.5.3), public API only.

Usage: /usr/bin/python3 notify_python_irc.py HOST:PORT CHANNEL NICK MESSAGE
The CA file is taken from SSL_CERT_FILE; the certificate is verified against
HOST. TLS, register, wait for the welcome, join, wait for the end of names,
post, quit, wait for the server to close, exit 0 (1 on failure or after 30 s).
"""
import functools
import os
import ssl
import sys
import time

import irc.client
import irc.connection


def main():
    server, channel, nick, message = sys.argv[1:5]
    host, _, port = server.rpartition(":")
    ctx = ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE"))
    factory = irc.connection.Factory(
        wrapper=functools.partial(ctx.wrap_socket, server_hostname=host))

    state = {"posted": False, "closed": False}

    def on_welcome(conn, event):
        conn.join(channel)

    def on_endofnames(conn, event):
        conn.privmsg(channel, message)
        conn.quit()
        state["posted"] = True

    def on_disconnect(conn, event):
        state["closed"] = True

    client = irc.client.IRC()
    client.add_global_handler("welcome", on_welcome)
    client.add_global_handler("endofnames", on_endofnames)
    client.add_global_handler("disconnect", on_disconnect)
    client.server().connect(host, int(port), nick, username=nick, ircname=nick,
                            connect_factory=factory)
    deadline = time.monotonic() + 30
    while not state["closed"]:
        if time.monotonic() > deadline:
            raise RuntimeError("timed out")
        client.process_once(0.2)
    if not state["posted"]:
        raise RuntimeError("server closed before the end of names")


if __name__ == "__main__":
    try:
        main()
    except Exception as exc:  # noqa: BLE001 - any failure is a failed run
        print(f"notify_python_irc: {exc}", file=sys.stderr)
        sys.exit(1)
