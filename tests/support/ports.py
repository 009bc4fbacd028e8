#!/usr/bin/env python3
"""Port helpers for with-servers.

  ports.py free N
      Prints N distinct free TCP ports on 127.0.0.1, one a line. They are
      only free at this moment: a server given one may still lose it to
      another process, which is why `wait` checks who listens.

  ports.py wait SECONDS NAME:PID:PORT...
      Waits until every PORT is listening on 127.0.0.1 through a socket
      that process PID holds. Prints one line per entry, "NAME ok",
      "NAME dead" (the process ended), "NAME taken" (another process
      listens on the port) or "NAME timeout", and exits 0 only when all
      are ok.

Ownership is read from /proc/net/tcp and /proc/PID/fd; where those cannot
be read, a port that accepts a connection while PID lives counts as ok.
"""

import os
import socket
import sys
import time


def free_ports(n):
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def listening_inodes():
    """Maps port -> inode for sockets listening on 127.0.0.1 or 0.0.0.0."""
    result = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            addr, port = fields[1].split(":")
            if fields[3] == "0A" and addr in ("0100007F", "00000000"):
                result[int(port, 16)] = fields[9]
    return result


def socket_inodes(pid):
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    return inodes


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        try:
            os.kill(pid, 0)
            return True
        except OSError:
            return False


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def check(pid, port, use_proc):
    """One of 'ok', 'dead', 'taken' or None (not listening yet)."""
    if not alive(pid):
        return "dead"
    if use_proc:
        try:
            inode = listening_inodes().get(port)
            if inode is None:
                return None
            return "ok" if inode in socket_inodes(pid) else "taken"
        except (OSError, StopIteration, IndexError, ValueError):
            pass
    return "ok" if accepts(port) else None


def wait(seconds, entries):
    use_proc = os.access("/proc/net/tcp", os.R_OK)
    deadline = time.monotonic() + seconds
    pending = {}
    for entry in entries:
        name, pid, port = entry.rsplit(":", 2)
        pending[name] = (int(pid), int(port))
    status = {}
    while pending:
        for name, (pid, port) in list(pending.items()):
            state = check(pid, port, use_proc)
            if state is not None:
                status[name] = state
                del pending[name]
        if not pending or time.monotonic() > deadline:
            break
        time.sleep(0.005)
    for name in pending:
        status[name] = "timeout"
    for entry in entries:
        name = entry.rsplit(":", 2)[0]
        print(name, status[name])
    return 0 if all(s == "ok" for s in status.values()) else 1


def main(argv):
    if len(argv) == 2 and argv[0] == "free":
        print("\n".join(str(p) for p in free_ports(int(argv[1]))))
        return 0
    if len(argv) >= 2 and argv[0] == "wait":
        return wait(float(argv[1]), argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
