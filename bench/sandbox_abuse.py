#!/usr/bin/env python3
"""How long one merchant's download and login take from bridge-sandbox while other clients
misbehave, and how many threads the server holds for idle connections.

Usage: /usr/bin/python3 bench/sandbox_abuse.py [PATH/TO/bridge-sandbox] [ROUNDS]
(default build/bin/bridge-sandbox, 5 rounds). Loopback only; every phase is bounded in count
and time, and the script stops the server it started.

Each round measures, side by side, one download of 200 waiting orders on a fresh connection:
  quiet      nothing else going on
  slowloris  100 connections that opened a request head and drip a header line each second
  flood-1    100 clients sending wrong passwords from one address (127.0.0.2)
  flood-100  100 clients sending wrong passwords, each from an address of its own
and prints the median and worst time of each, and each one's median over the quiet median.
In the same rounds, one login on a fresh connection:
  login quiet      nothing else going on
  login idle-3000  with 3,000 connections open that send nothing
and the server's threads (/proc/PID/task) before those 3,000 opened (what the earlier phases
left, 6 s after them), while they are open, and once they closed (after the server closed its
side of each, plus 6 s).
"""
import multiprocessing
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "bench-password"
ORDERS = 200
IDLE = 3000
TARGET = "/api/xml/download/M1?type=svchdll&mode=dll&comp=C1"
REQUEST = b"<REQUEST><GETORDERS><MERCH>M1</MERCH><COMPANY>C1</COMPANY></GETORDERS></REQUEST>"


def login_body(password):
    return ("<ENVELOPE><REQUEST><LOGIN><USER>clerk</USER><PASSWORD>%s</PASSWORD>"
            "<MERCH>M1</MERCH></LOGIN></REQUEST></ENVELOPE>" % password).encode()


def post(port, target, body, cookie=None, source="127.0.0.1", timeout=30):
    """One POST on a connection of its own; returns (status, headers dict, body)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml;charset=utf-8\r\n"
                "Connection: close\r\nContent-Length: %d\r\n" % (target, port, len(body)))
        if cookie:
            head += "Cookie: %s\r\n" % cookie
        s.sendall(head.encode() + b"\r\n" + body)
        raw = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            raw += piece
    finally:
        s.close()
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, rest


class Sandbox:
    def __init__(self, program, folder):
        self.program, self.db = program, os.path.join(folder, "bench.db")
        env = dict(os.environ, ORLIVEX_SANDBOX_PASSWORD=PASSWORD)
        subprocess.run([program, "add-merchant", "--db", self.db, "--merchant", "M1",
                        "--user", "clerk"], env=env, check=True, stderr=subprocess.DEVNULL)
        self.log = open(os.path.join(folder, "sandbox.log"), "w")
        self.proc = subprocess.Popen([program, "serve", "--port", "0", "--db", self.db],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on http://127.0.0.1:"):
            self.stop()
            raise SystemExit("bridge-sandbox did not start: %r" % line)
        self.port = int(line.rsplit(":", 1)[1].strip(" /\n"))

    def seed(self, count):
        subprocess.run([self.program, "seed", "orders", "--db", self.db, "--merchant", "M1",
                        "--company", "C1", "--count", str(count)],
                       check=True, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()


def timed_login(sandbox):
    """Times one login on a fresh connection (seconds)."""
    start = time.perf_counter()
    status, headers, _ = post(sandbox.port, "/api/xml/login/M1", login_body(PASSWORD), timeout=120)
    elapsed = time.perf_counter() - start
    if status != 200 or "set-cookie" not in headers:
        raise SystemExit("login failed: %d" % status)
    return elapsed


def entries(folder):
    return len(os.listdir(folder))


class IdleConnections:
    """IDLE connections that send nothing, held until stopped."""

    def __init__(self, sandbox, count=IDLE):
        self.proc = "/proc/%d" % sandbox.proc.pid
        self.socks = [socket.create_connection(("127.0.0.1", sandbox.port)) for _ in range(count)]
        end = time.monotonic() + 60  # until the server took them in (a descriptor each)
        while entries(self.proc + "/fd") < count and time.monotonic() < end:
            time.sleep(0.05)

    def threads(self):
        return entries(self.proc + "/task")

    def stop(self):
        """Closes them; returns the server's threads once it closed its side, plus 6 s."""
        count = len(self.socks)
        for s in self.socks:
            s.close()
        end = time.monotonic() + 120
        while entries(self.proc + "/fd") >= count // 10 and time.monotonic() < end:
            time.sleep(0.1)
        time.sleep(6)
        return self.threads()


def timed_download(sandbox, cookie):
    """Seeds ORDERS orders, then times one download of them (seconds)."""
    sandbox.seed(ORDERS)
    start = time.perf_counter()
    status, _, body = post(sandbox.port, TARGET, REQUEST, cookie)
    elapsed = time.perf_counter() - start
    if status != 200 or body.count(b"<ORDER>") != ORDERS:
        raise SystemExit("download failed: %d, %d orders" % (status, body.count(b"<ORDER>")))
    return elapsed


class Slowloris:
    """100 connections dripping header lines, at most `limit` seconds."""

    def __init__(self, port, count=100, limit=60):
        self.stop_flag, self.socks = threading.Event(), []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % TARGET).encode())
            self.socks.append(s)
        self.thread = threading.Thread(target=self.drip, args=(limit,))
        self.thread.start()
        time.sleep(0.5)  # let every connection reach the server

    def drip(self, limit):
        end = time.monotonic() + limit
        while not self.stop_flag.wait(1.0) and time.monotonic() < end:
            for s in self.socks:
                try:
                    s.sendall(b"X-Slow: 1\r\n")
                except OSError:
                    pass

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def flood_clients(port, sources, limit, stop_flag, results):
    """The flood's own process: a thread per client, each sending wrong passwords."""
    statuses, lock = {}, threading.Lock()

    def client(source):
        end = time.monotonic() + limit
        while not stop_flag.is_set() and time.monotonic() < end:
            try:
                status, _, _ = post(port, "/api/xml/login/M1", login_body("wrong"), source=source)
            except OSError:
                status = -1
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=client, args=(src,)) for src in sources]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.put(statuses)


class LoginFlood:
    """100 clients sending wrong passwords until stopped, at most `limit` seconds each. They run in
    a process of their own, so that the measured client does not wait for them."""

    def __init__(self, port, sources, limit=60):
        self.stop_flag, self.results = multiprocessing.Event(), multiprocessing.Queue()
        self.process = multiprocessing.Process(
            target=flood_clients, args=(port, sources, limit, self.stop_flag, self.results))
        self.process.start()
        time.sleep(1.0)  # let the flood build up

    def stop(self):
        self.stop_flag.set()
        statuses = self.results.get(timeout=120)
        self.process.join()
        return statuses


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else "build/bin/bridge-sandbox"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    times = {"quiet": [], "slowloris": [], "flood-1": [], "flood-100": []}
    logins = {"login quiet": [], "login idle-3000": []}
    threads = {"before": [], "idle open": [], "idle closed": []}
    # Both this process and the server hold a descriptor per idle connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    flood_statuses = {"flood-1": {}, "flood-100": {}}
    with tempfile.TemporaryDirectory(prefix="sandbox-abuse-") as folder:
        sandbox = Sandbox(program, folder)
        try:
            _, headers, _ = post(sandbox.port, "/api/xml/login/M1", login_body(PASSWORD))
            cookie = headers.get("set-cookie", "").split(";")[0]
            timed_download(sandbox, cookie)  # warm up
            for r in range(rounds):
                times["quiet"].append(timed_download(sandbox, cookie))
                loris = Slowloris(sandbox.port)
                try:
                    times["slowloris"].append(timed_download(sandbox, cookie))
                finally:
                    loris.stop()
                times["quiet"].append(timed_download(sandbox, cookie))
                for name, sources in (("flood-1", ["127.0.0.2"] * 100),
                                      ("flood-100", ["127.0.%d.%d" % (10 + r, i + 1)
                                                     for i in range(100)])):
                    flood = LoginFlood(sandbox.port, sources)
                    try:
                        times[name].append(timed_download(sandbox, cookie))
                    finally:
                        for status, n in flood.stop().items():
                            flood_statuses[name][status] = flood_statuses[name].get(status, 0) + n
                times["quiet"].append(timed_download(sandbox, cookie))
                logins["login quiet"].append(timed_login(sandbox))
                time.sleep(6)  # for workers the earlier phases left idle to end, where they do
                threads["before"].append(entries("/proc/%d/task" % sandbox.proc.pid))
                idle = IdleConnections(sandbox)
                try:
                    logins["login idle-3000"].append(timed_login(sandbox))
                    threads["idle open"].append(idle.threads())
                finally:
                    threads["idle closed"].append(idle.stop())
                logins["login quiet"].append(timed_login(sandbox))
        finally:
            sandbox.stop()
    quiet = statistics.median(times["quiet"])
    print("download of %d orders, %d rounds (median / worst, ms; median over quiet)" %
          (ORDERS, rounds))
    for name, values in times.items():
        print("  %-10s %8.1f / %8.1f   x%.1f" % (name, 1000 * statistics.median(values),
                                                1000 * max(values),
                                                statistics.median(values) / quiet))
    for name, statuses in flood_statuses.items():
        print("  %s replies by status: %s" % (name, dict(sorted(statuses.items()))))
    quiet = statistics.median(logins["login quiet"])
    print("login, %d rounds (median / worst, ms; median over quiet)" % rounds)
    for name, values in logins.items():
        print("  %-16s %8.1f / %8.1f   x%.1f" % (name, 1000 * statistics.median(values),
                                                1000 * max(values),
                                                statistics.median(values) / quiet))
    print("server threads with %d idle connections (median / most)" % IDLE)
    for name, values in threads.items():
        print("  %-16s %5d / %5d" % (name, statistics.median(values), max(values)))


if __name__ == "__main__":
    main()
