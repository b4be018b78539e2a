# The measurements of scripts/bench-scale for one engine: prints a JSON object of figures.
# Usage: bench-scale.py ENGINE SOCKET DAEMON_PID COUNT
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

engine, sock_path, daemon_pid, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
PARALLEL = 16


class Conn(http.client.HTTPConnection):
    def __init__(self):
        super().__init__("localhost", timeout=300)

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(300)
        self.sock.connect(sock_path)


def call(method, path, body=None, ok=(200, 201, 204)):
    c = Conn()
    try:
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        c.request(method, path, body=data, headers=headers)
        r = c.getresponse()
        text = r.read()
        if r.status not in ok:
            raise RuntimeError(f"{engine}: {method} {path}: {r.status} {text[:200]!r}")
        return json.loads(text) if text else None
    finally:
        c.close()


def create(cmd, name=None):
    q = f"?name={name}" if name else ""
    return call("POST", "/containers/create" + q, {"Image": "busybox", "Cmd": cmd})["Id"]


def start(cid):
    call("POST", f"/containers/{cid}/start", ok=(204, 304))


def remove(cid):
    call("DELETE", f"/containers/{cid}?force=1", ok=(204, 404))


def run_sleeper(_):
    cid = create(["sleep", "100000"])
    start(cid)
    return cid


def ms(t):
    return t * 1000.0


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def median_of(n, fn):
    return ms(statistics.median(timed(fn) for _ in range(n)))


def api_create_only():
    holder = []
    t = timed(lambda: holder.append(create(["true"])))
    remove(holder[0])
    return t


def lifecycle():
    cid = create(["true"])
    start(cid)
    call("POST", f"/containers/{cid}/wait")
    remove(cid)


def rss_mib():
    def rss(pid):
        try:
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        except OSError:
            pass
        return 0.0
    total = rss(daemon_pid)
    # dockerd's own containerd is part of that engine's daemon; the per-container shims are not.
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == daemon_pid and name == "containerd":
            total += rss(int(entry))
    return total


def threads():
    try:
        return len(os.listdir(f"/proc/{daemon_pid}/task"))
    except OSError:
        return 0


def settle_rss():
    time.sleep(3)
    return rss_mib()


def docker(*args):
    env = dict(os.environ, DOCKER_HOST="unix://" + sock_path)
    subprocess.run(["docker", *args], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


fig = {}
order = []

# One pool for every parallel step, its threads all started before anything is timed: starting
# them would count in the client's time, not the engine's.
pool = ThreadPoolExecutor(PARALLEL)
list(pool.map(lambda _: time.sleep(0.05), range(PARALLEL)))


def settle():
    """A removal leaves the kernel work to finish after its answer (namespaces, interfaces,
    cgroups): a timed step starts once that is done, not on its heels."""
    time.sleep(1.5)


def put(key, value, unit):
    fig[key] = value
    order.append((key, unit))


put("daemon RSS idle", settle_rss(), "MB")

# 16 creates+starts one after another, then 16 at once; one such pair takes a few tenths of a
# second and varies with what else the machine does: the median of five.
ROUNDS = 5
one, at_once = [], []
for _ in range(ROUNDS):
    ids = []
    one.append(timed(lambda: ids.extend(run_sleeper(i) for i in range(PARALLEL))))
    list(pool.map(remove, ids))
    settle()
    ids = []
    at_once.append(timed(lambda: ids.extend(pool.map(run_sleeper, range(PARALLEL)))))
    list(pool.map(remove, ids))
    settle()
put(f"{PARALLEL} create+start one at a time, per container (med {ROUNDS})", ms(statistics.median(one)) / PARALLEL, "ms")
put(f"{PARALLEL} create+start at once, per container (med {ROUNDS})", ms(statistics.median(at_once)) / PARALLEL, "ms")
put("  speed-up of the parallel creates", fig[order[-2][0]] / fig[order[-1][0]], "x")

# Creates alone, the same two ways.
holder = []
t = timed(lambda: holder.extend(create(["sleep", "100000"]) for _ in range(PARALLEL)))
put(f"{PARALLEL} creates one at a time, per container", ms(t) / PARALLEL, "ms")
list(pool.map(remove, holder))
settle()
holder = []
t = timed(lambda: holder.extend(pool.map(lambda _: create(["sleep", "100000"]), range(PARALLEL))))
put(f"{PARALLEL} creates at once, per container", ms(t) / PARALLEL, "ms")
list(pool.map(remove, holder))
settle()

# With none running, on an engine that has done all of the above once.
# A create takes well under a millisecond: many samples, so that the ratio below is not noise.
CREATES = 101
put(f"API create, none running (median of {CREATES})", ms(statistics.median(api_create_only() for _ in range(CREATES))), "ms")
put("create+start+wait+delete, none running (med 5)", median_of(5, lifecycle), "ms")
settle()

ids = []
t = timed(lambda: ids.extend(pool.map(run_sleeper, range(count))))
put(f"{count} create+start, {PARALLEL} at a time, per container", ms(t) / count, "ms")
put(f"daemon RSS with {count} running", settle_rss(), "MB")
put(f"daemon threads with {count} running", threads(), "")
put(f"GET /containers/json, {count} running (med 9)", median_of(9, lambda: call("GET", "/containers/json")), "ms")
put(f"API create, {count} running (median of {CREATES})", ms(statistics.median(api_create_only() for _ in range(CREATES))), "ms")
put("  ratio to none running", fig[order[-1][0]] / fig[f"API create, none running (median of {CREATES})"], "x")
put(f"create+start+wait+delete, {count} running (med 5)", median_of(5, lifecycle), "ms")
put(f"docker exec true, {count} running (median of 5)", median_of(5, lambda: docker("exec", ids[0], "true")), "ms")
t = timed(lambda: list(pool.map(remove, ids)))
put(f"remove {count}, {PARALLEL} at a time, per container", ms(t) / count, "ms")
put("daemon RSS after removal", settle_rss(), "MB")
put("daemon threads after removal", threads(), "")

json.dump({"figures": fig, "order": order}, sys.stdout)
