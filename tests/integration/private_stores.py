"""A Redis and a FerretDB of one test module's own, started by scripts/stack in a folder of their
own, which the tests may stop and freeze without touching the shared stack. The modules that use
them are marked `serial`: a frozen store loads nothing, but stops and floods do."""

import contextlib
import os
import random
import signal
import socket
import subprocess
import time

from conftest import REPO, STACK, Stack

# Tries with fresh ports when a start fails (a port taken between the choice and the bind).
START_TRIES = 5


def unclaimed_port():
    """A loopback TCP port that is free now, from below the system's ephemeral range: bind(0)
    and outgoing connections never hand those out, so no server or client of another test takes
    it by chance, even while its store is stopped for a while."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for _ in range(100):
        port = random.randrange(max(1024, low - 10000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise AssertionError(f"no free port below {low}")


def _state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class PrivateStores:
    SERVICES = ("redis", "ferretdb")

    def __init__(self, folder):
        self.folder = folder
        self.redis_port = 0
        self.mongo_port = 0
        self.frozen = set()

    redis_addr = property(lambda self: f"127.0.0.1:{self.redis_port}")
    mongo_addr = property(lambda self: f"127.0.0.1:{self.mongo_port}")
    mongo_uri = property(lambda self: f"mongodb://{self.mongo_addr}")

    def _run(self, command, services):
        env = dict(os.environ, BO_STACK_DIR=str(self.folder),
                   BO_STACK_SERVICES=" ".join(services or self.SERVICES),
                   BO_REDIS_PORT=str(self.redis_port), BO_MONGO_PORT=str(self.mongo_port))
        return subprocess.run([str(STACK), command], cwd=REPO, env=env, capture_output=True,
                              text=True, timeout=180, stdin=subprocess.DEVNULL)

    def _check(self, done, command, services):
        if done.returncode != 0:
            raise AssertionError(f"scripts/stack {command} {services}: {done.stdout}{done.stderr}")

    def open(self):
        """Starts both on ports of their own. Redis and FerretDB cannot bind port 0 and say
        which they got, so a start that fails is tried again on fresh ports."""
        for _ in range(START_TRIES):
            self.redis_port, self.mongo_port = unclaimed_port(), unclaimed_port()
            done = self._run("start", ())
            if done.returncode == 0:
                return
            self._check(self._run("stop", ()), "stop", ())
        self._check(done, "start", ())

    def start(self, *services):
        """Starts stopped services again, on the ports they had (the servers under test are
        configured with them)."""
        self._check(self._run("start", services), "start", services)

    def stop(self, *services):
        self._check(self._run("stop", services), "stop", services)

    def _group(self, service):
        # The pid file's first field is the leader of the service's own session (setsid).
        return int((self.folder / service / "pid").read_text().split()[0])

    def freeze(self, service):
        """Stops the service's processes; returns once its leader has stopped, so that no
        request of the test slips in before the signal lands."""
        leader = self._group(service)
        os.killpg(leader, signal.SIGSTOP)
        self.frozen.add(service)
        deadline = time.monotonic() + 10
        while _state(leader) != "T":
            if time.monotonic() > deadline:
                raise AssertionError(f"{service} did not stop on SIGSTOP")
            time.sleep(0.01)

    def thaw(self, service):
        if service in self.frozen:
            os.killpg(self._group(service), signal.SIGCONT)
            self.frozen.discard(service)

    def close(self):
        for service in list(self.frozen):
            self.thaw(service)
        self.stop()

    def stack(self, shared):
        """The shared stack's addresses with Redis and MongoDB replaced by these."""
        return Stack({**shared.env, "BO_MONGO": self.mongo_uri, "BO_REDIS": self.redis_addr})


@contextlib.contextmanager
def private_stores(folder):
    """Both stores running for the length of the block; stopped (thawed first) after it."""
    stores = PrivateStores(folder)
    stores.open()
    try:
        yield stores
    finally:
        stores.close()
