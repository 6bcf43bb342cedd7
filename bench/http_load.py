#!/usr/bin/env python3
"""Reliability runs of the agent's HTTP server, bounded in count and time.

Starts the built agent on loopback (host listener 127.0.0.2, loopback 127.0.0.1, transfer off)
unless --port points at a running one, then:

  1. many clients: --idle connections (default 200) hold an answered keep-alive connection
     open and idle while --busy clients (default 300) make --requests requests each; every
     busy request must be answered;
  2. slow headers: --slow clients (default 50) send their headers one byte a second for
     --slow-seconds while 20 ordinary clients keep asking; their latencies are printed;
  3. odd bodies on POST /api/update and /api/upload: 0 bytes, 1 byte, 100 000 "[",
     100 MiB, invalid UTF-8; each must get an answer (status and first bytes printed) and
     the agent must still be running;
  4. resident memory of the agent idle (after one push, which opens the upstream connection)
     and after each round (goal: back within 1 MiB).

Usage: bench/http_load.py [--agent build/bin/agent] [--port N] [--slow-seconds 10]
Exit status 0 when every check held, 1 otherwise.
"""

import argparse
import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HOST_IP = "127.0.0.2"
LOOP_IP = "127.0.0.1"


def free_port():
    s = socket.socket()
    s.bind((LOOP_IP, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def split_kib(pid):
    """Anonymous (heap, stacks) and file-backed (code and data pages of the binary and its
    libraries, paged in once when a path first runs) resident memory."""
    return f"anon {status_kib(pid, 'RssAnon')} KiB, file {status_kib(pid, 'RssFile')} KiB"


async def read_answer(reader, timeout):
    """One HTTP answer with a Content-Length body: (status, body)."""
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    body = await asyncio.wait_for(reader.readexactly(length), timeout) if length else b""
    return status, body


def get(path, close=False):
    extra = "Connection: close\r\n" if close else ""
    return f"GET {path} HTTP/1.1\r\nHost: agent\r\n{extra}\r\n".encode()


async def one_request(ip, port, data, timeout=30):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(ip, port), timeout)
    except (OSError, asyncio.TimeoutError) as e:
        return None, str(e).encode()
    try:
        writer.write(data)
        await asyncio.wait_for(writer.drain(), timeout)
        return await read_answer(reader, timeout)
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError) as e:
        return None, repr(e).encode()
    finally:
        writer.close()


async def many_clients(port, idle, busy, requests):
    idle_conns = []
    for i in range(idle):
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection(LOOP_IP if i % 2 else HOST_IP, port), 10)
            w.write(get("/api/version"))
            await read_answer(r, 10)
            idle_conns.append(w)
        except Exception as e:  # noqa: BLE001 - counted below
            print(f"  idle connection {i}: {e!r}")
    answered = failed = 0
    latencies = []

    async def client(i):
        nonlocal answered, failed
        ip = LOOP_IP if i % 2 else HOST_IP
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection(ip, port), 30)
        except Exception:  # noqa: BLE001
            failed += requests
            return
        try:
            for n in range(requests):
                t0 = time.monotonic()
                w.write(get("/api/stats" if n % 2 else "/api/version"))
                status, _ = await read_answer(r, 30)
                latencies.append(time.monotonic() - t0)
                if status == 200:
                    answered += 1
                else:
                    failed += 1
        except Exception:  # noqa: BLE001
            failed += 1
        finally:
            w.close()

    t0 = time.monotonic()
    await asyncio.gather(*(client(i) for i in range(busy)))
    elapsed = time.monotonic() - t0
    for w in idle_conns:
        w.close()
    latencies.sort()
    p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000 if latencies else -1
    print(f"  {len(idle_conns)}/{idle} idle keep-alive held; {answered} answered, {failed} failed "
          f"in {elapsed:.1f} s ({answered / elapsed:.0f} req/s); latency p50 {p(0.5):.1f} ms p99 {p(0.99):.1f} ms")
    return len(idle_conns) == idle and failed == 0 and answered == busy * requests


async def slow_headers(port, slow, seconds):
    request = get("/api/version")
    stop = time.monotonic() + seconds

    async def slow_client():
        try:
            _, w = await asyncio.open_connection(LOOP_IP, port)
        except OSError:
            return
        i = 0
        try:
            while time.monotonic() < stop and i < len(request) - 2:
                w.write(request[i:i + 1])
                await w.drain()
                i += 1
                await asyncio.sleep(1)
        except OSError:
            pass
        finally:
            w.close()

    latencies = []
    failures = 0

    async def normal_client():
        nonlocal failures
        while time.monotonic() < stop:
            t0 = time.monotonic()
            status, _ = await one_request(LOOP_IP, port, get("/api/version", close=True), 10)
            if status == 200:
                latencies.append(time.monotonic() - t0)
            else:
                failures += 1
            await asyncio.sleep(0.05)

    await asyncio.gather(*(slow_client() for _ in range(slow)), *(normal_client() for _ in range(20)))
    latencies.sort()
    p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000 if latencies else -1
    print(f"  {slow} slow clients for {seconds} s: {len(latencies)} other requests answered, {failures} failed; "
          f"latency p50 {p(0.5):.1f} ms p99 {p(0.99):.1f} ms max {p(1.0):.1f} ms")
    return failures == 0 and latencies


async def odd_bodies(port):
    bodies = {
        "0 B": b"",
        "1 B": b"[",
        "100000 [": b"[" * 100000,
        "invalid UTF-8": b'[{"Metric":"a.b.c","Endpoint":"\xff\xfe","Value":1,"Timestamp":1}]',
        "100 MiB": b"x" * (100 << 20),
    }
    ok = True
    for path in ("/api/update", "/api/upload"):
        for name, body in bodies.items():
            head = (f"POST {path} HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
            status, answer = await one_request(LOOP_IP, port, head + body, 60)
            print(f"  {path} {name:>14}: {status} {answer[:70]!r}")
            ok = ok and status is not None and status < 500
    return ok


async def main_async(args, pid):
    port = args.port
    for _ in range(100):
        status, _ = await one_request(LOOP_IP, port, get("/api/version", close=True), 2)
        if status == 200:
            break
        await asyncio.sleep(0.2)
    else:
        print("the agent does not answer")
        return False
    ok = True
    # A running agent keeps its connection to the upstream open; the first push opens it
    # (gRPC's channel, its threads and its code paged in, about 6 MiB), so the idle figure
    # is taken after one.
    body = b'[{"Metric":"warm.up","Endpoint":"127.0.0.2","Value":1,"Timestamp":1700000000}]'
    head = (f"POST /api/update HTTP/1.1\r\nHost: agent\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    await one_request(LOOP_IP, port, head + body, 60)
    if pid:
        await asyncio.sleep(args.settle)
    rss = [rss_kib(pid) if pid else -1]
    print(f"resident memory idle, after one push: {rss[0]} KiB ({split_kib(pid) if pid else '-'})")
    # The first round also shows what the server keeps once it has served a crowd (buffers
    # and arenas reused later); the second shows whether the load leaves anything behind.
    for rnd in range(1, args.rounds + 1):
        print(f"round {rnd}")
        print("1. many clients")
        ok &= bool(await many_clients(port, args.idle, args.busy, args.requests))
        print("2. slow headers")
        ok &= bool(await slow_headers(port, args.slow, args.slow_seconds))
        print("3. odd bodies")
        ok &= await odd_bodies(port)
        status, _ = await one_request(LOOP_IP, port, get("/api/version", close=True), 10)
        print(f"agent still answers: {status == 200}")
        ok &= status == 200
        if pid:
            await asyncio.sleep(args.settle)
            rss.append(rss_kib(pid))
            print(f"resident memory after round {rnd} (+{args.settle} s): {rss[-1]} KiB "
                  f"(vs idle {rss[-1] - rss[0]:+} KiB, vs previous round {rss[-1] - rss[-2]:+} KiB; {split_kib(pid)})")
    if pid and len(rss) > 2:
        steady = rss[-1] - rss[1]
        print(f"growth after the first round: {steady:+} KiB (goal within 1024)")
        ok &= steady <= 1024
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", default="build/bin/agent")
    ap.add_argument("--port", type=int, default=0, help="use a running agent on this port")
    ap.add_argument("--pid", type=int, default=0, help="its PID, for the memory figures")
    ap.add_argument("--idle", type=int, default=200)
    ap.add_argument("--busy", type=int, default=300)
    ap.add_argument("--requests", type=int, default=20)
    ap.add_argument("--slow", type=int, default=50)
    ap.add_argument("--slow-seconds", type=int, default=10)
    ap.add_argument("--settle", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()

    agent = None
    pid = args.pid
    tmp = tempfile.TemporaryDirectory()
    if not args.port:
        args.port = free_port()
        cfg = {
            "ip": HOST_IP,
            "transfer": {"enabled": False, "addr": "127.0.0.1:1"},
            "log": {"logdir": os.path.join(tmp.name, "log"), "loglevel": "ERROR"},
            "http": {"enabled": True, "listen_port": args.port},
            "resend": {"enabled": False, "datadir": os.path.join(tmp.name, "spool")},
        }
        path = os.path.join(tmp.name, "cfg.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        agent = subprocess.Popen([os.path.abspath(args.agent), "-c", path], cwd=tmp.name, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(tmp.name, "stderr"), "w"))
        pid = agent.pid
    try:
        ok = asyncio.run(main_async(args, pid))
    finally:
        if agent:
            alive = agent.poll() is None
            agent.terminate()
            try:
                agent.wait(30)
            except subprocess.TimeoutExpired:
                agent.kill()
            if not alive:
                print("the agent ended during the run:", open(os.path.join(tmp.name, "stderr")).read()[-2000:])
                ok = False
    print("PASS" if ok else "FAIL")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
