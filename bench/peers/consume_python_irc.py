"""Throughput consumer built on Debian's python3-irc (8.5.3), public API only.

Usage: /usr/bin/python3 consume_python_irc.py --port N [--shape star|privmsg]
                                               [--tls --ca PEM] [--timeout S]
Connects to serve_lines on 127.0.0.1, lets the library read, parse and
dispatch every line, and prints "RESULT {json}" once the sender has closed.
  star     one "all_events" handler, which this library calls for each line
           twice: once as "all_raw_messages" (counted as the line) and once
           as the parsed event (counted as a PRIVMSG when it is "pubmsg", to
           a channel, or "privmsg", to us).
  privmsg  one handler function registered for "pubmsg" and "privmsg".
python3-irc 8.5.3 predates IRCv3 message tags: a tagged line is not
recognised as a PRIVMSG, so its PRIVMSG count comes out short (reported).
"""
import argparse
import functools
import json
import ssl
import sys
import time

import irc.client
import irc.connection


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--shape", choices=["star", "privmsg"], default="star")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--ca")
    ap.add_argument("--name", default="localhost")
    ap.add_argument("--nick", default="bench")
    ap.add_argument("--timeout", type=float, default=300)
    args = ap.parse_args()

    if args.tls:
        ctx = ssl.create_default_context(cafile=args.ca)
        factory = irc.connection.Factory(
            wrapper=functools.partial(ctx.wrap_socket, server_hostname=args.name))
    else:
        factory = irc.connection.Factory()

    counts = {"events": 0, "privmsg": 0}
    state = {"closed": False}
    client = irc.client.IRC()

    if args.shape == "star":
        privmsg_types = ("pubmsg", "privmsg")

        def on_any(conn, event):
            if event.type == "all_raw_messages":
                counts["events"] += 1
            elif event.type in privmsg_types:
                counts["privmsg"] += 1
        client.add_global_handler("all_events", on_any)
    else:
        def on_privmsg(conn, event):
            counts["privmsg"] += 1
        client.add_global_handler("pubmsg", on_privmsg)
        client.add_global_handler("privmsg", on_privmsg)

    def on_disconnect(conn, event):
        state["closed"] = True
    client.add_global_handler("disconnect", on_disconnect)

    t0 = time.monotonic()
    client.server().connect("127.0.0.1", args.port, args.nick, username=args.nick,
                            ircname=args.nick, connect_factory=factory)
    deadline = t0 + args.timeout
    while not state["closed"]:
        if time.monotonic() > deadline:
            print('RESULT {"ok": false, "error": "timed out"}', flush=True)
            sys.exit(3)
        client.process_once(0.2)
    elapsed = time.monotonic() - t0
    lines = counts["events"] if args.shape == "star" else None
    print("RESULT " + json.dumps({"ok": True, "lines": lines, "privmsg": counts["privmsg"],
                                  "seconds": round(elapsed, 6)}), flush=True)


if __name__ == "__main__":
    main()
