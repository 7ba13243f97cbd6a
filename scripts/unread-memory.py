#!/usr/bin/env python3
"""The relay daemon's memory before, while and after clients that stop reading get large answers.

    scripts/unread-memory.py [--build DIR] [--clients 8] [--answers 24] [--kib 1024]

Starts kiveld and an echo server (test-server) in a private runtime directory and boot volume,
reads the daemon's resident size (VmRSS), then starts the clients (fault-unread-client): each
asks for ANSWERS echoes of KIB KiB without waiting and then stops reading, so the daemon's
answers fill the ring to it and the daemon's queues up to their caps. Once the daemon's size
has settled it is read again, the clients are stopped, and it is read once more after they are
gone. Prints the three sizes and the daemon's peak (VmHWM), and stops everything it started.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

ECHO = "application/x-vnd.kivel-fault-echo"
DAEMON = "application/x-vnd.hdw-KIVEL"


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def wait_registered(kivel, env, signature, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        roster = subprocess.run([kivel, "roster"], env=env, capture_output=True, text=True).stdout
        if signature in roster:
            return
        time.sleep(0.05)
    sys.exit(f"unread-memory: {signature} did not register")


def settled_rss(pid, quiet=1.0, timeout=20.0):
    """The resident size once it has stayed within 1 MiB for `quiet` seconds."""
    end = time.monotonic() + timeout
    last, since = status_kib(pid, "VmRSS"), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.1)
        now = status_kib(pid, "VmRSS")
        if abs(now - last) > 1024:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return now
    return status_kib(pid, "VmRSS")


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(top, "build"))
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--answers", type=int, default=24)
    parser.add_argument("--kib", type=int, default=1024)
    args = parser.parse_args()
    kiveld = os.path.join(args.build, "bin", "kiveld")
    kivel = os.path.join(args.build, "bin", "kivel")
    server = os.path.join(args.build, "tests", "test-server")
    client = os.path.join(args.build, "tests", "fault-unread-client")

    children = []
    with tempfile.TemporaryDirectory(prefix="kivel-unread-") as scratch:
        run, boot = os.path.join(scratch, "run"), os.path.join(scratch, "boot")
        os.mkdir(run, 0o700)
        os.mkdir(boot)
        env = dict(os.environ, KIVEL_RUNTIME_DIR=run, KIVEL_BOOT_VOLUME=boot, KIVEL_ALERT="stderr")
        try:
            with open(os.path.join(scratch, "kiveld.log"), "w") as log:
                daemon = subprocess.Popen([kiveld], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            children.append(daemon)
            wait_registered(kivel, env, DAEMON)
            children.append(subprocess.Popen([server, ECHO], env=env, stdin=subprocess.DEVNULL))
            wait_registered(kivel, env, ECHO)

            before = settled_rss(daemon.pid)
            clients = []
            for _ in range(args.clients):
                c = subprocess.Popen([client, ECHO, str(args.answers), str(args.kib)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                clients.append(c)
                children.append(c)
            sent = sum(int(c.stdout.readline().split()[1]) for c in clients)
            during = settled_rss(daemon.pid)
            peak = status_kib(daemon.pid, "VmHWM")

            for c in clients:
                c.stdin.close()
            for c in clients:
                c.wait(timeout=10)
            after = settled_rss(daemon.pid)
            with open(os.path.join(scratch, "kiveld.log")) as log:
                said = [line.strip() for line in log if "does not read" in line]

            mib = lambda kib: f"{kib / 1024:.1f} MiB"
            print(f"clients={args.clients} answers asked={args.answers * args.clients} sent={sent} "
                  f"of {args.kib} KiB each")
            print(f"daemon VmRSS before={mib(before)} while={mib(during)} after={mib(after)} "
                  f"peak(VmHWM)={mib(peak)}")
            for line in said:
                print(f"daemon said: {line}")
        finally:
            for c in reversed(children):
                if c.poll() is None:
                    c.send_signal(signal.SIGTERM)
            for c in reversed(children):
                try:
                    c.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    c.kill()
                    c.wait()


if __name__ == "__main__":
    main()
