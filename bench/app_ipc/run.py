#!/usr/bin/env python3
"""IPC round trip to the real torvane_service: the app's client (app_ipc_client_bench) beside a
plain python3 client, in the same run, in a private network namespace (root needed).

  bench/app_ipc/run.py [BUILD_DIR] [CALLS]

Each client sends get_status on a fresh connection per call (write, half-close, read to the
end) with 1 and 16 calls in flight; prints p50/p99 (microseconds), calls per second and the
app/python ratios.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def python_client(total, concurrency):
    lat, fails, lock = [], [0], threading.Lock()

    def work(n):
        mine = []
        for _ in range(n):
            t0 = time.perf_counter()
            try:
                s = socket.create_connection(("127.0.0.1", 17900), timeout=5)
                s.sendall(b'{"cmd":"get_status"}')
                s.shutdown(socket.SHUT_WR)
                buf = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    buf += chunk
                s.close()
                json.loads(buf)
                mine.append((time.perf_counter() - t0) * 1e6)
            except (OSError, ValueError):
                with lock:
                    fails[0] += 1
        with lock:
            lat.extend(mine)

    t0 = time.perf_counter()
    threads = [threading.Thread(target=work, args=(total // concurrency,)) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    secs = time.perf_counter() - t0
    lat.sort()
    pct = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] if lat else 0.0
    return {"client": "python", "concurrency": concurrency, "calls": len(lat), "failures": fails[0],
            "p50_us": round(pct(0.5), 1), "p99_us": round(pct(0.99), 1), "per_sec": round(len(lat) / secs)}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--python-client":
        total = int(sys.argv[2])
        python_client(200, 1)
        for c in (1, 16):
            print(json.dumps(python_client(total, c)), flush=True)
        return
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../build"))
    calls = sys.argv[2] if len(sys.argv) > 2 else "4000"
    if os.geteuid() != 0:
        sys.exit("needs root (network namespace)")
    ns = "tvbench-%d" % os.getpid()
    tmp = tempfile.mkdtemp(prefix="torvane-bench-")
    svc = None
    try:
        subprocess.run(["ip", "netns", "add", ns], check=True)
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        os.makedirs(os.path.join(tmp, "pd"))
        exe = os.path.join(tmp, "torvane_service")
        shutil.copy(os.path.join(build, "service/torvane_service"), exe)
        env = dict(os.environ, ProgramData=os.path.join(tmp, "pd"), TORVANE_STUN_SERVERS="")
        out = open(os.path.join(tmp, "service.out"), "w")
        svc = subprocess.Popen(["ip", "netns", "exec", ns, exe, "--console"], env=env, stdout=out, stderr=out)
        probe = ["ip", "netns", "exec", ns, sys.executable, "-c",
                 "import socket;socket.create_connection(('127.0.0.1',17900),1).close()"]
        for _ in range(100):
            if subprocess.run(probe, stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        rows = []
        app = subprocess.run(["ip", "netns", "exec", ns, os.path.join(build, "bench/app_ipc_client_bench"), calls],
                             capture_output=True, text=True, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        rows += [json.loads(l) for l in app.stdout.splitlines() if l.startswith("{")]
        py = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "--python-client",
                             calls], capture_output=True, text=True)
        rows += [json.loads(l) for l in py.stdout.splitlines() if l.startswith("{")]
        print("%-7s %5s %7s %6s %10s %10s %9s" % ("client", "conc", "calls", "fails", "p50_us", "p99_us", "per_sec"))
        for r in rows:
            print("%-7s %5d %7d %6d %10.1f %10.1f %9d" % (r["client"], r["concurrency"], r["calls"], r["failures"],
                                                         r["p50_us"], r["p99_us"], r["per_sec"]))
        by = {(r["client"], r["concurrency"]): r for r in rows}
        for c in (1, 16):
            a, p = by.get(("app", c)), by.get(("python", c))
            if a and p and p["p50_us"] and p["p99_us"]:
                print("concurrency %2d: app/python p50 %.2f, p99 %.2f, throughput %.2f" % (
                    c, a["p50_us"] / p["p50_us"], a["p99_us"] / p["p99_us"], a["per_sec"] / max(p["per_sec"], 1)))
        if app.returncode != 0:
            print(app.stderr, file=sys.stderr)
    finally:
        if svc:
            svc.terminate()
            try:
                svc.wait(10)
            except subprocess.TimeoutExpired:
                svc.kill()
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
