"""A peer that hangs: it accepts connections, reads what arrives and never answers.

    with HungPeer() as peer:                        # hangs from the first byte
    with HungPeer(upstream=("127.0.0.1", 9200)) as peer:
        ...                                         # relays to the real service
        peer.hang()                                 # from here on nothing passes either way
        peer.hang_when(lambda chunk: b"x" in chunk)  # or: only connections that send this hang

Relaying first lets the server start and fill its pools through the peer, so that the hang
meets connections that are open and in use, as when a service stops answering under way. What
arrives while hung is kept in `held` (bytes) for the test to see which request was held.
`hang_when` hangs single connections instead: each whose client sends a chunk the test picks
(a read of one collection, say) hangs from that chunk on, while the others keep relaying, as
when one request meets a stalled server and the next one gets through; `hang_when(None)` ends
it for connections yet to send one. `hold_when` delays instead of hanging: a chunk the test
picks waits, and its connection with it, until the test lets it pass with `release()` (the
oldest first), so that a test can have two requests read before either writes. `delay`
slows every reply chunk down, `reset_replies` cuts replies short with a connection reset, and
`heal` ends every fault (closing the connections made so far, so that the client reconnects).
The listener binds port 0 and keeps its socket, so no other test can take the address.

These are Toxiproxy's "timeout" (timeout 0), "latency" and "reset_peer" toxics; its current
release needs a newer Go toolchain (1.27) than the machines have, so the tests keep this small
one of their own.
"""
import socket
import struct
import threading
import time


def mongo_command(*pairs):
    """A chunk test for hang_when: whether a chunk of the MongoDB wire protocol is one of the
    (command, collection) pairs, such as ("find", "bidding") or ("insert", "vt_modify_log"): the
    command document's first element is the string `command` with the collection's name."""
    elements = []
    for command, coll in pairs:
        name = coll.encode() + b"\x00"
        elements.append(b"\x02" + command.encode() + b"\x00" + struct.pack("<i", len(name)) + name)
    return lambda chunk: any(element in chunk for element in elements)


class HungPeer:
    def __init__(self, upstream=None):
        self.upstream = upstream
        self._hung = threading.Event()
        self._hang_when = None
        if upstream is None:
            self._hung.set()
        self._lock = threading.Lock()
        self._hold_when = None
        self._holding = threading.Condition(self._lock)
        self._gates = []  # the held chunks' events, oldest first
        self._held = bytearray()
        self._sockets = []
        self._closed = False
        self._delay = 0.0  # seconds each reply chunk waits before it is passed on
        self._reset = False  # replies are cut short by a connection reset
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    @property
    def held(self):
        with self._lock:
            return bytes(self._held)

    def hang(self):
        self._hung.set()

    def delay(self, seconds):
        """From here on every chunk of a reply waits this long before it is passed on, as on a
        slow link (0: no more waiting)."""
        self._delay = seconds

    def reset_replies(self):
        """From here on a connection whose reply arrives passes on half of its first chunk and
        is then reset, as when a store dies in the middle of a reply."""
        self._reset = True

    def heal(self):
        """Ends every fault: the connections made so far are closed (the client's pool makes new
        ones) and new ones relay again. Needs an upstream."""
        self._hung.clear()
        self._hang_when = None
        self._delay = 0.0
        self._reset = False
        with self._lock:
            sockets, self._sockets = self._sockets, []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def hang_when(self, chunk_matches):
        """From here on, a connection hangs once its client sends a chunk for which
        chunk_matches(chunk) is true; connections that have not sent one keep relaying.
        None stops it (connections hung so far stay hung)."""
        self._hang_when = chunk_matches

    def hold_when(self, chunk_matches):
        """From here on, a chunk the client sends for which chunk_matches(chunk) is true waits
        until release() lets it pass; None stops holding further chunks."""
        self._hold_when = chunk_matches

    def wait_holding(self, count, timeout=30):
        """Waits until `count` chunks are held; false when they are not within timeout."""
        with self._holding:
            return self._holding.wait_for(lambda: len(self._gates) >= count, timeout)

    def release(self, count=1):
        """Lets the `count` oldest held chunks pass on."""
        with self._lock:
            gates, self._gates = self._gates[:count], self._gates[count:]
        for gate in gates:
            gate.set()

    def close(self):
        with self._lock:
            self._closed = True
            sockets, self._sockets = self._sockets, []
            gates, self._gates = self._gates, []
        for gate in gates:
            gate.set()
        for s in [self._listener] + sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _keep(self, s):
        with self._lock:
            if self._closed:
                s.close()
                return False
            self._sockets.append(s)
            return True

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return  # closed
            if not self._keep(client):
                return
            server = None
            conn = threading.Event()  # set when this connection alone hangs
            if not self._hung.is_set():
                try:
                    server = socket.create_connection(self.upstream, timeout=5)
                    server.settimeout(None)
                except OSError:
                    server = None
                if server is not None and not self._keep(server):
                    return
            threading.Thread(target=self._pump, args=(client, server, True, conn),
                             daemon=True).start()
            if server is not None:
                threading.Thread(target=self._pump, args=(server, client, False, conn),
                                 daemon=True).start()

    def _pump(self, source, sink, from_client, conn):
        """Passes bytes from source to sink until hung (the peer or this connection); from then
        on keeps the client's and drops the upstream's."""
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                return
            matches = self._hang_when
            if from_client and data and matches is not None and matches(data):
                conn.set()
            hold = self._hold_when
            if from_client and data and hold is not None and hold(data):
                gate = threading.Event()
                with self._holding:
                    if not self._closed:
                        self._gates.append(gate)
                        self._holding.notify_all()
                    else:
                        gate.set()
                gate.wait()
            hung = self._hung.is_set() or conn.is_set()
            if not data:
                if sink is not None and not hung:
                    try:
                        sink.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                return
            if hung or sink is None:
                if from_client:
                    with self._lock:
                        self._held += data
                continue
            if not from_client and self._delay:
                time.sleep(self._delay)
            if not from_client and self._reset:
                try:
                    sink.sendall(data[:max(1, len(data) // 2)])
                    # A zero linger makes close() send a reset instead of a clean end.
                    sink.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    struct.pack("ii", 1, 0))
                    sink.close()
                    source.close()
                except OSError:
                    pass
                return
            try:
                sink.sendall(data)
            except OSError:
                return
