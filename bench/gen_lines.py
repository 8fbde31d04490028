#!/usr/bin/env python3
"""Writes a seeded, realistic stream of IRC server lines for the throughput
benchmark, and a JSON summary of it beside the file (FILE.json).

Usage: gen_lines.py --lines N [--seed S] [--nick bench] OUT

The stream opens with a registration (001-005, LUSERS, MOTD), then N lines in
total of channel traffic: PRIVMSG with and without IRCv3 tags (time, msgid,
sometimes account), private queries to the client's nick, NOTICEs,
JOIN/PART/QUIT/NICK/MODE with full nick!user@host sources, channel numerics
and server PINGs. The last line is always "PING :END", which the consumers
use as the end marker. Lines end in CR LF; no CTCP (every client counts a
PRIVMSG as a PRIVMSG). Only the standard library is used, so the output for a
given seed is the same under any Python 3.
"""
import argparse
import datetime
import json
import os
import random
import sys

SERVER = "irc.bench.local"
CHANNELS = ["#bench", "#dev", "#ops", "#random", "#ci-builds", "#help", "#linux", "#cpp"]
WORDS = ("the a to of and is in it you that for on this with be are not have at "
         "build test merge deploy release commit branch pipeline failed passed green red "
         "server client socket thread queue lock mutex callback event parser buffer line "
         "why how what when ok thanks please look check again later yes no maybe "
         "kernel compiler linker header template lambda vector string map pointer "
         "café naïve über straße 日本語 ☕ ✓ → …").split()
HOSTS = ["127.0.0.1", "gateway/web/irccloud.com/x-{n}", "user/{nick}", "{n}.dsl.example.net",
         "2001:db8::{n:x}", "ip-10-0-{m}-{n}.ec2.internal", "unaffiliated/{nick}"]
TAG_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"

# (weight, kind): what a busy network's client sees.
MIX = [
    (38, "privmsg"), (30, "privmsg_tagged"), (1, "query"), (1, "query_tagged"),
    (4, "notice"), (7, "join"), (5, "part"), (5, "quit"), (2, "nick"), (2, "mode"),
    (1, "names"), (1, "topic"), (2, "who"), (1, "ping"),
]


def make_people(rnd, count):
    people = []
    for i in range(count):
        nick = rnd.choice(["al", "bo", "cy", "di", "ed", "fi", "gu", "ha", "io", "jo"]) + \
            rnd.choice(["x", "bot", "_", "dev", "42", "|away", "ster", ""]) + str(i)
        user = "~" + nick[:8].replace("|", "") if rnd.random() < 0.5 else nick[:9].replace("|", "")
        host = rnd.choice(HOSTS).format(n=rnd.randrange(1, 250), m=rnd.randrange(0, 250), nick=nick)
        people.append((nick, user, host))
    return people


def text(rnd):
    return " ".join(rnd.choice(WORDS) for _ in range(rnd.randrange(2, 24)))


class Stream:
    def __init__(self, rnd, nick):
        self.rnd = rnd
        self.nick = nick
        self.people = make_people(rnd, 2000)
        self.clock = datetime.datetime(2024, 5, 1, 12, 0, 0, tzinfo=datetime.timezone.utc)
        self.counts = {"privmsg": 0, "privmsg_tagged": 0}

    def source(self):
        nick, user, host = self.rnd.choice(self.people)
        return f"{nick}!{user}@{host}"

    def tags(self):
        self.clock += datetime.timedelta(milliseconds=self.rnd.randrange(1, 900))
        t = self.clock.strftime("%Y-%m-%dT%H:%M:%S.") + f"{self.clock.microsecond // 1000:03d}Z"
        msgid = "".join(self.rnd.choice(TAG_ALPHABET) for _ in range(22))
        tags = f"@time={t};msgid={msgid}"
        if self.rnd.random() < 0.3:
            tags += f";account={self.rnd.choice(self.people)[0].replace('|', '')}"
        return tags + " "

    def line(self, kind):
        rnd = self.rnd
        chan = rnd.choice(CHANNELS)
        if kind in ("privmsg", "privmsg_tagged", "query", "query_tagged"):
            target = self.nick if kind.startswith("query") else chan
            tagged = kind.endswith("tagged")
            self.counts["privmsg"] += 1
            self.counts["privmsg_tagged"] += tagged
            return f"{self.tags() if tagged else ''}:{self.source()} PRIVMSG {target} :{text(rnd)}"
        if kind == "notice":
            return f":{self.source()} NOTICE {chan} :{text(rnd)}"
        if kind == "join":
            return f":{self.source()} JOIN {chan}"
        if kind == "part":
            return f":{self.source()} PART {chan} :{text(rnd)}"
        if kind == "quit":
            return f":{self.source()} QUIT :{rnd.choice(['Quit: leaving', 'Ping timeout: 240 seconds', 'Remote host closed the connection', text(rnd)])}"
        if kind == "nick":
            return f":{self.source()} NICK {rnd.choice(self.people)[0]}_"
        if kind == "mode":
            return f":{self.source()} MODE {chan} {rnd.choice(['+o', '-o', '+v', '-v'])} {rnd.choice(self.people)[0]}"
        if kind == "names":
            names = " ".join(rnd.choice(["", "@", "+"]) + rnd.choice(self.people)[0] for _ in range(rnd.randrange(5, 40)))
            return f":{SERVER} 353 {self.nick} = {chan} :{names}\r\n:{SERVER} 366 {self.nick} {chan} :End of /NAMES list."
        if kind == "topic":
            return (f":{SERVER} 332 {self.nick} {chan} :{text(rnd)}\r\n"
                    f":{SERVER} 333 {self.nick} {chan} {self.source()} {1714564800 + rnd.randrange(10**6)}")
        if kind == "who":
            nick, user, host = rnd.choice(self.people)
            return f":{SERVER} 352 {self.nick} {chan} {user} {host} {SERVER} {nick} H :0 {nick}"
        if kind == "ping":
            return f"PING :{SERVER}"
        raise ValueError(kind)


def header(nick):
    lines = [
        f":{SERVER} 001 {nick} :Welcome to the Bench IRC Network {nick}!~{nick}@127.0.0.1",
        f":{SERVER} 002 {nick} :Your host is {SERVER}, running version bench-1.0",
        f":{SERVER} 003 {nick} :This server was created Wed May 1 2024 at 12:00:00 UTC",
        f":{SERVER} 004 {nick} {SERVER} bench-1.0 iosw biklmnopstv bklov",
        f":{SERVER} 005 {nick} AWAYLEN=200 CASEMAPPING=rfc1459 CHANLIMIT=#:50 CHANMODES=beI,k,l,imnpst "
        "CHANNELLEN=64 CHANTYPES=# ELIST=MNUCT EXCEPTS=e :are supported by this server",
        f":{SERVER} 005 {nick} INVEX=I KICKLEN=255 MAXLIST=beI:100 MODES=4 NETWORK=Bench NICKLEN=30 "
        "PREFIX=(ov)@+ STATUSMSG=@+ TOPICLEN=390 :are supported by this server",
        f":{SERVER} 251 {nick} :There are 2000 users and 0 invisible on 1 servers",
        f":{SERVER} 254 {nick} {len(CHANNELS)} :channels formed",
        f":{SERVER} 255 {nick} :I have 2000 clients and 0 servers",
        f":{SERVER} 375 {nick} :- {SERVER} message of the day",
    ]
    lines += [f":{SERVER} 372 {nick} :- line {i} of the message of the day" for i in range(20)]
    lines += [f":{SERVER} 376 {nick} :End of message of the day.", f":{nick} MODE {nick} :+i"]
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--nick", default="bench")
    ap.add_argument("out")
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    stream = Stream(rnd, args.nick)
    population = [kind for weight, kind in MIX for _ in range(weight)]

    out_lines = header(args.nick)
    count = len(out_lines)
    body = []
    target = max(args.lines, count + 1) - 1  # the final PING :END makes it N
    while count < target:
        line = stream.line(rnd.choice(population))
        n = line.count("\r\n") + 1
        if count + n > target:
            continue
        body.append(line)
        count += n
    out_lines += body
    out_lines.append("PING :END")
    data = ("\r\n".join(out_lines) + "\r\n").encode("utf-8")
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    summary = {
        "lines": data.count(b"\n"),
        "bytes": len(data),
        "privmsg": stream.counts["privmsg"],
        "privmsg_tagged": stream.counts["privmsg_tagged"],
        "seed": args.seed,
        "nick": args.nick,
        "last_line": "PING :END",
    }
    with open(args.out + ".json", "w") as f:
        json.dump(summary, f, indent=1)
    os.replace(tmp, args.out)
    print(json.dumps(summary), file=sys.stderr)


if __name__ == "__main__":
    main()
