"""Runs the side-by-side benchmark and prints the table (called by bench/run.sh,
which builds, installs and starts the server first).

Notifier: each round runs every notifier once, in turn (A B C D A B C D ...),
so that drift of the shared machine falls on all of them alike. Wall time is
taken around spawn and reap; peak RSS is GNU time's "%M" ("Maximum resident
set size" of /usr/bin/time -v) for that one process; CPU time is from wait4.

Throughput: for every run, every consumer in turn gets a fresh serve_lines;
the rate is the stream's lines over the sender's time from the connection's
start (after the TLS handshake, for TLS) to the client's close, so it covers
the client's processing of every line.

Everything is bounded: each child has a time-out and is killed (by its own
pidfd, never by name) when it runs over.
"""
import argparse
import json
import os
import select
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time

MiB = 1024 * 1024
PROXY_VARS = ("ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy",
              "HTTPS_PROXY", "https_proxy")


# ---------------------------------------------------------------- processes

GNU_TIME = "/usr/bin/time"


class Child:
    """One spawned process with stdout/stderr in temporary files.

    With measure=True the command runs under GNU time (/usr/bin/time -f %M),
    whose fork()ed child starts from time's own small memory: the peak RSS
    that time reports is the command's own. (wait4 on a child spawned straight
    from this Python process would report at least this process's RSS: a
    vfork()ed child carries its parent's high-water mark through exec.)
    CPU time comes from wait4, which adds the reaped command's to time's own.
    The child leads a session of its own, so that a time-out kills its whole
    process group (time and the command), by that group's id.
    """

    def __init__(self, argv, env, tmpdir, measure=False):
        exe = argv[0] if os.sep in argv[0] else shutil.which(argv[0], path=env.get("PATH"))
        if not exe:
            raise FileNotFoundError(argv[0])
        argv = [exe] + list(argv[1:])
        self.rss_path = None
        if measure:
            fd, self.rss_path = tempfile.mkstemp(dir=tmpdir, suffix=".rss")
            os.close(fd)
            argv = [GNU_TIME, "-f", "%M", "-o", self.rss_path] + argv
        fd_out, self.out_path = tempfile.mkstemp(dir=tmpdir, suffix=".out")
        fd_err, self.err_path = tempfile.mkstemp(dir=tmpdir, suffix=".err")
        os.close(fd_out)
        os.close(fd_err)
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, self.out_path, os.O_WRONLY | os.O_TRUNC, 0),
            (os.POSIX_SPAWN_OPEN, 2, self.err_path, os.O_WRONLY | os.O_TRUNC, 0),
        ]
        self.t0 = time.perf_counter()
        self.pid = os.posix_spawn(argv[0], argv, env, file_actions=actions, setsid=True)
        self.pidfd = os.pidfd_open(self.pid)
        self.status = None
        self.rusage = None
        self.wall = None
        self.rss = None      # bytes, when measured
        self.timed_out = False

    def wait(self, timeout):
        """Reaps the child, killing its group first if it outlives `timeout` seconds."""
        if self.status is not None:
            return
        p = select.poll()
        p.register(self.pidfd, select.POLLIN)
        if not p.poll(max(0, timeout) * 1000):
            self.timed_out = True
            # Not reaped yet, so the group id is still ours.
            os.killpg(self.pid, signal.SIGKILL)
        _, self.status, self.rusage = os.wait4(self.pid, 0)
        self.wall = time.perf_counter() - self.t0
        os.close(self.pidfd)
        if self.rss_path:
            with open(self.rss_path) as f:
                last = (f.read().strip().splitlines() or [""])[-1]
            os.unlink(self.rss_path)
            self.rss = int(last) * 1024 if last.isdigit() else None

    @property
    def cpu(self):
        return self.rusage.ru_utime + self.rusage.ru_stime

    @property
    def exit_code(self):
        return os.waitstatus_to_exitcode(self.status)

    def read(self):
        with open(self.out_path, "rb") as f:
            out = f.read().decode("utf-8", "replace")
        with open(self.err_path, "rb") as f:
            err = f.read().decode("utf-8", "replace")
        os.unlink(self.out_path)
        os.unlink(self.err_path)
        return out, err


def result_line(text):
    """The JSON of the last "RESULT {...}" line of a tool's output."""
    for line in reversed(text.splitlines()):
        if line.startswith("RESULT "):
            try:
                return json.loads(line[len("RESULT "):])
            except json.JSONDecodeError:
                return None
    return None


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    env.update(extra or {})
    return env


# ---------------------------------------------------------------- statistics

def median(xs):
    return statistics.median(xs) if xs else None


def fmt_num(x, unit=""):
    if x is None:
        return "n/a"
    if unit == "ms":
        return f"{x * 1000:.1f}"
    if unit == "MiB":
        return f"{x / MiB:.1f}"
    if unit == "lps":
        return f"{x / 1e6:.3f}M" if x >= 1e6 else f"{x / 1e3:.0f}k"
    return f"{x:.2f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def print_table(title, header, rows, out):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    print(title, file=out)
    line = "  ".join(str(h).ljust(widths[0]) if i == 0 else str(h).rjust(widths[i])
                     for i, h in enumerate(header))
    print(line, file=out)
    print("-" * len(line), file=out)
    for r in rows:
        print("  ".join(str(c).ljust(widths[0]) if i == 0 else str(c).rjust(widths[i])
                        for i, c in enumerate(r)), file=out)
    print(file=out)


# ---------------------------------------------------------------- notifier

class Watcher(threading.Thread):
    """A plain-socket client sitting in the channel that counts the PRIVMSGs
    each notifier posted, so that a run that exits 0 without posting shows."""

    def __init__(self, port, channel, nick="benchwatch"):
        super().__init__(daemon=True)
        self.channel = channel
        self.counts = {}
        self.stop = threading.Event()
        self.ready = threading.Event()
        self.error = None
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(f"NICK {nick}\r\nUSER {nick} 0 * :{nick}\r\n".encode())

    def run(self):
        buf = b""
        self.sock.settimeout(0.5)
        deadline = time.monotonic() + 3600
        try:
            while not self.stop.is_set() and time.monotonic() < deadline:
                try:
                    data = self.sock.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                buf += data
                *lines, buf = buf.split(b"\n")
                for raw in lines:
                    self.handle(raw.rstrip(b"\r").decode("utf-8", "replace"))
        except OSError as exc:
            self.error = str(exc)
        finally:
            self.ready.set()

    def handle(self, line):
        parts = line.split(" ")
        src = parts[0][1:] if parts[0].startswith(":") else ""
        cmd = parts[1] if src else parts[0]
        if cmd == "PING":
            self.sock.sendall(("PONG " + " ".join(parts[1:]) + "\r\n").encode())
        elif cmd == "001":
            self.sock.sendall(f"JOIN {self.channel}\r\n".encode())
        elif cmd == "366":
            self.ready.set()
        elif cmd == "PRIVMSG" and len(parts) > 2 and parts[2] == self.channel:
            text = line.split(" :", 1)[1] if " :" in line else ""
            who = text.split(" ", 2)[1] if text.startswith("bench ") else "?"
            self.counts[who] = self.counts.get(who, 0) + 1

    def finish(self):
        time.sleep(0.3)  # the last message may still be on its way through the server
        try:
            self.sock.sendall(b"QUIT\r\n")
        except OSError:
            pass
        self.stop.set()
        self.join(5)
        self.sock.close()


def notifier_clients(a):
    ca = a.ca
    here = a.bench_dir
    node = shutil.which("node") or "node"
    clients = []
    if a.ours_notify and os.access(a.ours_notify, os.X_OK):
        clients.append(("ours", "o", lambda nick, msg: (
            [a.ours_notify],
            clean_env({"PLUGIN_IRC_SERVER": f"localhost:{a.tls_port}", "PLUGIN_IRC_CHANNEL": a.channel,
                       "PLUGIN_IRC_NICK": nick, "PLUGIN_IRC_MSG": msg, "SSL_CERT_FILE": ca}))))
    clients.append(("irc-framework", "f", lambda nick, msg: (
        [node, os.path.join(here, "peers", "notify_irc_framework.js"), f"localhost:{a.tls_port}",
         a.channel, nick, msg],
        clean_env({"NODE_EXTRA_CA_CERTS": ca}))))
    clients.append(("python3-irc", "p", lambda nick, msg: (
        [a.debian_python, os.path.join(here, "peers", "notify_python_irc.py"), f"localhost:{a.tls_port}",
         a.channel, nick, msg],
        clean_env({"SSL_CERT_FILE": ca}))))
    clients.append(("raw floor", "r", lambda nick, msg: (
        [a.debian_python, os.path.join(here, "peers", "notify_raw.py"), f"localhost:{a.tls_port}",
         a.channel, nick, msg],
        clean_env({"SSL_CERT_FILE": ca}))))
    return clients


def notifier_ok(name, child, out, err):
    if child.timed_out:
        return "timed out"
    if child.exit_code != 0:
        return f"exit {child.exit_code}: {err.strip()[-300:]}"
    if name == "ours":
        # Ours exits 0 on a reported error too: the outcome is in the output.
        if "Error:" in out or "Message sent successfully" not in err:
            return f"no success line: {(out + err).strip()[-300:]}"
    return None


def bench_notifier(a, tmpdir, log):
    clients = notifier_clients(a)
    tag = f"{os.getpid() % 1000:03d}"
    watcher = Watcher(a.plain_port, a.channel)
    watcher.start()
    if not watcher.ready.wait(10):
        raise RuntimeError("watcher could not join the channel")
    samples = {name: {"wall": [], "rss": [], "cpu": []} for name, _, _ in clients}
    failures = {name: [] for name, _, _ in clients}
    posted = {name: 0 for name, _, _ in clients}
    total_rounds = a.runs + a.warmup
    for rnd in range(total_rounds):
        measured = rnd >= a.warmup
        for name, prefix, make in clients:
            nick = f"{prefix}{tag}n{rnd}"
            msg = f"bench {name.replace(' ', '-')} run {rnd}: build #{rnd} of main passed in 42s"
            argv, env = make(nick, msg)
            child = Child(argv, env, tmpdir, measure=True)
            child.wait(a.notify_timeout)
            out, err = child.read()
            why = notifier_ok(name, child, out, err)
            if why:
                failures[name].append(why)
                log(f"  notifier {name} run {rnd}: FAILED ({why})")
                continue
            posted[name] += 1
            if measured:
                samples[name]["wall"].append(child.wall)
                if child.rss is not None:
                    samples[name]["rss"].append(child.rss)
                samples[name]["cpu"].append(child.cpu)
        log(f"  notifier round {rnd + 1}/{total_rounds}{'' if measured else ' (warm-up)'} done")
    watcher.finish()
    seen = {name: watcher.counts.get(name.replace(" ", "-"), 0) for name, _, _ in clients}
    return {"samples": samples, "failures": failures, "posted": posted, "seen": seen,
            "clients": [c[0] for c in clients]}


# ---------------------------------------------------------------- throughput

def consumers(a):
    node = shutil.which("node") or "node"
    here = a.bench_dir
    out = [("raw reader", None, lambda port, tls: [a.raw_reader, "--port", str(port)] +
            (["--tls", "--ca", a.ca] if tls else []))]
    for shape in ("star", "privmsg"):
        if a.ours_consume and os.access(a.ours_consume, os.X_OK):
            out.append(("ours", shape, lambda port, tls, shape=shape: [
                a.ours_consume, "--port", str(port), "--shape", shape] +
                (["--tls", "--ca", a.ca] if tls else [])))
        out.append(("irc-framework", shape, lambda port, tls, shape=shape: [
            node, os.path.join(here, "peers", "consume_irc_framework.js"), "--port", str(port),
            "--shape", shape] + (["--tls", "--ca", a.ca] if tls else [])))
        out.append(("python3-irc", shape, lambda port, tls, shape=shape: [
            a.debian_python, os.path.join(here, "peers", "consume_python_irc.py"), "--port", str(port),
            "--shape", shape] + (["--tls", "--ca", a.ca] if tls else [])))
    return out


def serve_once(a, tmpdir, tls, argv_for):
    """One sender, one consumer: returns (sender result, client result, client child, error)."""
    port_file = os.path.join(tmpdir, f"port.{os.getpid()}.{time.monotonic_ns()}")
    sargv = [a.serve_lines, "--file", a.lines_file, "--port-file", port_file,
             "--timeout", str(int(a.tp_timeout))]
    if tls:
        sargv += ["--tls", "--cert", a.cert, "--key", a.key]
    sender = Child(sargv, clean_env(), tmpdir)
    deadline = time.monotonic() + 10
    while not os.path.exists(port_file):
        if time.monotonic() > deadline:
            sender.wait(0)
            sender.read()
            return None, None, None, "sender did not start"
        time.sleep(0.005)
    with open(port_file) as f:
        port = int(f.read())
    os.unlink(port_file)
    client = Child(argv_for(port, tls), clean_env({"NODE_EXTRA_CA_CERTS": a.ca}), tmpdir, measure=True)
    client.wait(a.tp_timeout)
    sender.wait(15)
    sout, serr = sender.read()
    cout, cerr = client.read()
    sres, cres = result_line(sout), result_line(cout)
    err = None
    if client.timed_out:
        err = "client timed out"
    elif client.exit_code != 0:
        err = f"client exit {client.exit_code}: {(cout + cerr).strip()[-300:]}"
    elif not sres or not sres.get("ok"):
        err = f"sender: {(sres or {}).get('error') or serr.strip()[-300:]}"
    elif not cres or not cres.get("ok"):
        err = f"client: {(cres or {}).get('error') or cerr.strip()[-300:]}"
    return sres, cres, client, err


def bench_throughput(a, tmpdir, log):
    with open(a.lines_file + ".json") as f:
        meta = json.load(f)
    cons = consumers(a)
    res = {}
    for tls in (False, True):
        mode = "tls" if tls else "plain"
        for run in range(a.tp_runs):
            for name, shape, argv_for in cons:
                key = (mode, name, shape)
                entry = res.setdefault(key, {"rate": [], "rss": [], "client_s": [], "send_frac": [],
                                             "errors": [], "lines": None, "privmsg": None})
                sres, cres, child, err = serve_once(a, tmpdir, tls, argv_for)
                if err:
                    entry["errors"].append(err)
                    log(f"  throughput {mode} {name} {shape or ''} run {run + 1}: FAILED ({err})")
                    continue
                # From the end of the TLS handshake (none in plain) to the client's close.
                busy = sres["total_s"] - sres["handshake_s"]
                entry["rate"].append(sres["lines"] / busy)
                entry["send_frac"].append((sres["send_s"] - sres["handshake_s"]) / busy)
                if child.rss is not None:
                    entry["rss"].append(child.rss)
                entry["client_s"].append(child.wall)
                entry["lines"] = cres.get("lines")
                entry["privmsg"] = cres.get("privmsg")
            log(f"  throughput {mode} run {run + 1}/{a.tp_runs} done")
    return meta, res


# ---------------------------------------------------------------- report

def report(a, notif, tput, out):
    print(file=out)
    print(f"Machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at the end; "
          f"every number below was measured in this invocation.", file=out)
    print(file=out)
    targets = []
    if notif:
        names = ["ours", "irc-framework", "python3-irc", "raw floor"]
        empty = {"wall": [], "rss": [], "cpu": []}
        s = {n: notif["samples"].get(n, empty) for n in names}
        for key in ("posted", "seen", "failures"):
            for n in names:
                notif[key].setdefault(n, [] if key == "failures" else 0)
        med = {n: {k: median(v) for k, v in s[n].items()} for n in names}
        ours = med.get("ours", {})
        header = ["notifier (TLS, ngircd on loopback)"] + names
        rows = [
            ["wall time, median [ms]"] + [fmt_num(med[n]["wall"], "ms") for n in names],
            ["wall time, min..max [ms]"] + [
                f"{min(s[n]['wall']) * 1000:.0f}..{max(s[n]['wall']) * 1000:.0f}" if s[n]["wall"] else "n/a"
                for n in names],
            ["CPU time (user+sys), median [ms]"] + [fmt_num(med[n]["cpu"], "ms") for n in names],
            ["peak RSS, median [MiB]"] + [fmt_num(med[n]["rss"], "MiB") for n in names],
            ["peer wall / ours wall (x faster)"] + [
                fmt_num(ratio(med[n]["wall"], ours.get("wall"))) for n in names],
            ["peer RSS / ours RSS"] + [fmt_num(ratio(med[n]["rss"], ours.get("rss"))) for n in names],
            ["runs ok / measured+warm-up"] + [
                f"{len(s[n]['wall'])}/{a.runs} +{notif['posted'][n] - len(s[n]['wall'])}w"
                if n in notif["clients"] else "not built" for n in names],
            ["messages seen in the channel"] + [str(notif["seen"][n]) for n in names],
        ]
        print_table(f"Notifier end to end: median of {a.runs} alternating runs each "
                    f"(+{a.warmup} warm-up round)", header, rows, out)
        for n in names:
            for why in sorted(set(notif["failures"][n]))[:3]:
                print(f"  {n}: failure: {why}", file=out)
        w = ours.get("wall")
        targets += [
            ("notifier wall <= 0.8x raw python floor", ratio(w, med["raw floor"]["wall"]), "<=", 0.8,
             "ours/floor"),
            ("notifier >= 4x faster than irc-framework", ratio(med["irc-framework"]["wall"], w), ">=", 4,
             "ifw/ours"),
            ("notifier >= 4x faster than python3-irc", ratio(med["python3-irc"]["wall"], w), ">=", 4,
             "py/ours"),
            ("notifier peak RSS <= 6 MiB", None if ours.get("rss") is None else ours["rss"] / MiB, "<=", 6.0,
             "MiB"),
        ]
    if tput:
        meta, res = tput
        names = ["ours", "irc-framework", "python3-irc"]
        header = ["throughput [lines/s]"] + names + ["raw reader", "ours/ifw", "ours/py", "raw/ours"]
        rows = []
        raw_rates = {}
        for mode in ("plain", "tls"):
            raw = median(res.get((mode, "raw reader", None), {}).get("rate", []))
            raw_rates[mode] = raw
            for shape, label in (("star", '"*" callback'), ("privmsg", "PRIVMSG only")):
                meds = {n: median(res.get((mode, n, shape), {}).get("rate", [])) for n in names}
                rows.append([f"{mode.upper() if mode == 'tls' else mode}, {label}"] +
                            [fmt_num(meds[n], "lps") for n in names] + [fmt_num(raw, "lps"),
                             fmt_num(ratio(meds["ours"], meds["irc-framework"])),
                             fmt_num(ratio(meds["ours"], meds["python3-irc"])),
                             fmt_num(ratio(raw, meds["ours"]))])
                if shape == "star":
                    targets.append((f"throughput {mode} >= {'2,000,000' if mode == 'plain' else '1,000,000'}"
                                    " lines/s (\"*\")", meds["ours"], ">=", 2e6 if mode == "plain" else 1e6,
                                    "lines/s"))
                    targets.append((f"throughput {mode} within 3x of raw reader (\"*\")",
                                    ratio(raw, meds["ours"]), "<=", 3.0, "raw/ours"))
        rss_rows = []
        for mode in ("plain", "tls"):
            rss_rows.append([f"consumer peak RSS, {mode}, \"*\" [MiB]"] +
                            [fmt_num(median(res.get((mode, n, "star"), {}).get("rss", [])), "MiB")
                             for n in names] +
                            [fmt_num(median(res.get((mode, "raw reader", None), {}).get("rss", [])), "MiB"),
                             "", "", ""])
        print_table(f"Throughput: {meta['lines']:,} server lines ({meta['bytes'] / MiB:.0f} MiB, "
                    f"{meta['privmsg']:,} PRIVMSG of which {meta['privmsg_tagged']:,} tagged), "
                    f"median of {a.tp_runs} alternating runs", header, rows + rss_rows, out)
        # Correctness of what each consumer counted.
        notes = []
        for (mode, n, shape), e in sorted(res.items(), key=lambda kv: str(kv[0])):
            if e["lines"] is not None and e["lines"] != meta["lines"]:
                notes.append(f"{mode} {n} {shape or ''}: counted {e['lines']:,} lines, "
                             f"expected {meta['lines']:,}")
            if e["privmsg"] is not None and e["privmsg"] != meta["privmsg"]:
                extra = (" (python3-irc 8.5.3 does not parse IRCv3 tags: tagged PRIVMSGs are lost)"
                         if n == "python3-irc" and e["privmsg"] == meta["privmsg"] - meta["privmsg_tagged"] else "")
                notes.append(f"{mode} {n} {shape}: counted {e['privmsg']:,} PRIVMSG, "
                             f"expected {meta['privmsg']:,}{extra}")
            for why in sorted(set(e["errors"]))[:2]:
                notes.append(f"{mode} {n} {shape or ''}: failure: {why}")
        for mode in ("plain", "tls"):
            raw = raw_rates[mode]
            fastest = max(((median(e["rate"]), f"{n} {s}") for (m, n, s), e in res.items()
                           if m == mode and n != "raw reader" and e["rate"]), default=(0, "none"))
            frac = median(res.get((mode, "raw reader", None), {}).get("send_frac", []))
            if raw:
                verdict = "OK" if raw > fastest[0] else "NOT OK: a client kept up with the floor"
                notes.append(f"sender check {mode}: raw reader {fmt_num(raw, 'lps')} lines/s vs fastest client "
                             f"{fmt_num(fastest[0], 'lps')} ({fastest[1]}): {raw / fastest[0] if fastest[0] else 0:.1f}x "
                             f"headroom, {verdict}; the sender finished writing at "
                             f"{(frac or 0) * 100:.0f}% of the raw reader's time")
        for n in notes:
            print(f"  {n}", file=out)
        print(file=out)
    if targets:
        rows = []
        for name, value, op, limit, unit in targets:
            if value is None:
                verdict = "n/a"
                shown = "n/a"
            else:
                ok = value <= limit if op == "<=" else value >= limit
                verdict = "PASS" if ok else "FAIL"
                shown = fmt_num(value, "lps") if unit == "lines/s" else f"{value:.2f}"
            lim = fmt_num(limit, "lps") if unit == "lines/s" else f"{limit:g}"
            rows.append([name, f"{shown} {unit}", f"{op} {lim}", verdict])
        print_table("Targets (informational)", ["target", "measured", "wanted", "verdict"], rows, out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-dir", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--plain-port", type=int)
    ap.add_argument("--tls-port", type=int)
    ap.add_argument("--channel", default="#bench")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--notify-timeout", type=float, default=30)
    ap.add_argument("--tp-runs", type=int, default=3)
    ap.add_argument("--tp-timeout", type=float, default=240)
    ap.add_argument("--lines-file")
    ap.add_argument("--serve-lines")
    ap.add_argument("--raw-reader")
    ap.add_argument("--ours-notify")
    ap.add_argument("--ours-consume")
    ap.add_argument("--debian-python", default="/usr/bin/python3")
    ap.add_argument("--only", choices=["notify", "throughput"])
    ap.add_argument("--json-out")
    a = ap.parse_args()

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    tmpdir = tempfile.mkdtemp(prefix="run.", dir=a.work_dir)
    started = time.monotonic()
    notif = tput = None
    try:
        if a.only in (None, "notify"):
            log(f"notifier: {a.runs} rounds (+{a.warmup} warm-up) against ngircd on port {a.tls_port}")
            notif = bench_notifier(a, tmpdir, log)
        if a.only in (None, "throughput"):
            log(f"throughput: {a.tp_runs} runs of each consumer, plain then TLS")
            tput = bench_throughput(a, tmpdir, log)
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)
    report(a, notif, tput, sys.stdout)
    print(f"Measuring took {time.monotonic() - started:.0f} s.")
    if a.json_out:
        dump = {"notifier": notif,
                "throughput": None if not tput else {
                    "meta": tput[0], "results": {" ".join(str(p) for p in k): v for k, v in tput[1].items()}}}
        with open(a.json_out, "w") as f:
            json.dump(dump, f, indent=1)
    # Broken means: a client we rely on could not do its job at all.
    broken = notif and any(not notif["samples"][n]["wall"] for n in notif["clients"])
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
