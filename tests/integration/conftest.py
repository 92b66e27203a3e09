"""Fixtures of the integration tests.

The services come from scripts/stack (Redis, FerretDB, OpenSearch, the
stand-ins). A session that finds the stack down starts it and stops it again
at the end (BO_KEEP_STACK=1 keeps it); a running stack is reused and left
alone. Each test module gets store names of its own (`names`), dropped before
and after the module (BO_KEEP_DATA=1 keeps them for a look afterwards), and a
namespace of its own in the stand-ins (`standins_ctl`), closed after it.

`backoffice` runs build/backoffice (or $BO_BACKOFFICE_BIN) in a temporary
working dir with a config.json for the stack and `web/` linked from the repo.
"""

import base64
import contextlib
import fcntl
import hashlib
import importlib.util
import json
import os
import re
import secrets
import signal
import socket
import string
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import pymongo
import pytest
import redis
import requests

REPO = Path(__file__).resolve().parents[2]
STACK = REPO / "scripts" / "stack"


def _load_standins_client():
    # By path and under its own name: "client" is too common a module name.
    spec = importlib.util.spec_from_file_location(
        "standins_client", REPO / "tools" / "standins" / "client.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


standins_client = _load_standins_client()


def host_port(text):
    """("host", port) of "host:port" or "scheme://host:port[/...]"."""
    text = text.split("://", 1)[-1].split("/", 1)[0]
    host, _, port = text.rpartition(":")
    return host, int(port)


@pytest.fixture(scope="module")
def vt(mongo, names):
    """The module's database of records (the server's vtmgo)."""
    return mongo[names.vt]


@pytest.fixture(scope="module")
def change_log(mongo, names):
    """The change log of records in the module's main database."""
    return mongo[names.main]["vt_modify_log"]


@contextlib.contextmanager
def held_closed_port():
    """A loopback TCP port where nothing listens while the block runs: a socket of our own is
    bound there and never listens, so connections are refused and no other test can bind the
    port meanwhile."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
        held.bind(("127.0.0.1", 0))
        yield held.getsockname()[1]


@pytest.fixture
def closed_port():
    """A loopback TCP port where nothing listens, for the length of the test: a socket of the
    test's own is bound there and never listens, so connections are refused and no other test
    can bind the port meanwhile."""
    with held_closed_port() as port:
        yield port


def random_key(length):
    alphabet = string.ascii_letters + string.digits
    return "".join(secrets.choice(alphabet) for _ in range(length))


# --- the stack ----------------------------------------------------------------


@dataclass(frozen=True)
class Stack:
    """Addresses of the stack's services, as `scripts/stack env` prints them."""

    env: dict

    mongo_uri = property(lambda self: self.env["BO_MONGO"])
    mongo_addr = property(lambda self: "%s:%d" % host_port(self.env["BO_MONGO"]))
    redis_addr = property(lambda self: host_port(self.env["BO_REDIS"]))
    es = property(lambda self: self.env["BO_ES"])
    bloom_addr = property(lambda self: host_port(self.env["BO_BLOOM"]))
    oss_addr = property(lambda self: host_port(self.env["BO_OSS"]))
    oss_key_id = property(lambda self: self.env["BO_OSS_KEY_ID"])
    oss_key_secret = property(lambda self: self.env["BO_OSS_KEY_SECRET"])
    upload = property(lambda self: self.env["BO_UPLOAD"])
    mail = property(lambda self: self.env["BO_MAIL"])
    index_node_addr = property(lambda self: host_port(self.env["BO_INDEX_NODE"]))
    project_node_addr = property(lambda self: host_port(self.env["BO_PROJECT_NODE"]))
    monitor_udp_addr = property(lambda self: host_port(self.env["BO_MONITOR_UDP"]))
    monitor_tcp_addrs = property(
        lambda self: [host_port(a) for a in self.env["BO_MONITOR_TCP"].split(",") if a])
    standins_url = property(lambda self: self.env["BO_STANDINS"])


def pytest_collection_modifyitems(config, items):
    """Groups for pytest-xdist's `--dist loadgroup`: a module's tests stay on one worker, so that
    its module-scoped server, store names and stand-ins namespace are made once."""
    for item in items:
        item.add_marker(pytest.mark.xdist_group(item.module.__name__))


def _stack(command, timeout):
    return subprocess.run([str(STACK), command], cwd=REPO, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def _parse_env(text):
    env = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep and key.startswith("BO_"):
            env[key] = value
    return env


@pytest.fixture(scope="session")
def stack():
    # Parallel workers (pytest-xdist) start the stack one at a time; a stack that a worker had to
    # start is left running, since the other workers may still use it.
    stack_dir = os.environ.get("BO_STACK_DIR") or str(REPO / ".stack")
    lock_path = Path(tempfile.gettempdir()) / (
        "bo-stack-%s.lock" % hashlib.sha256(stack_dir.encode()).hexdigest()[:16])
    with open(lock_path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        status = _stack("status", 120)
        nothing_up = not re.search(r"^\S+\s+up\s", status.stdout, re.M)
        started = _stack("start", 900)
        if started.returncode != 0:
            if nothing_up:
                _stack("stop", 300)
            pytest.fail("scripts/stack start failed:\n" + started.stdout + started.stderr,
                        pytrace=False)
    printed = _stack("env", 60)
    if printed.returncode != 0:
        pytest.fail("scripts/stack env failed:\n" + printed.stderr, pytrace=False)
    yield Stack(_parse_env(printed.stdout))
    if (nothing_up and not os.environ.get("BO_KEEP_STACK")
            and not os.environ.get("PYTEST_XDIST_WORKER")):
        _stack("stop", 300)


# --- per-module names -----------------------------------------------------------


@dataclass(frozen=True)
class Names:
    """Store names of one test module; every name starts with `prefix`.

    The databases are those of the config.json that `backoffice` writes."""

    prefix: str

    def _db(self, role):
        return f"{self.prefix}_{role}"

    main = property(lambda self: self._db("main"))      # mgodb
    oprd = property(lambda self: self._db("oprd"))      # oprd_db
    lua = property(lambda self: self._db("lua"))        # lua_db
    python = property(lambda self: self._db("python"))  # python_db
    edit = property(lambda self: self._db("edit"))      # edit_db
    vt = property(lambda self: self._db("vt"))          # vtmgo
    pro = property(lambda self: self._db("pro"))        # vt_pro
    ent = property(lambda self: self._db("ent"))        # entmgo
    es_index = property(lambda self: self._db("bidding"))
    redis_prefix = property(lambda self: self.prefix + ":")

    @property
    def databases(self):
        return [self.main, self.oprd, self.lua, self.python, self.edit, self.vt, self.pro,
                self.ent]


def module_prefix(module_name):
    """"it_" and the module's name without "test_", fit for database and index names."""
    base = module_name.rsplit(".", 1)[-1]
    base = base[5:] if base.startswith("test_") else base
    base = re.sub(r"[^a-z0-9]+", "_", base.lower()).strip("_") or "x"
    # Runs that share one stack (parallel workers, several checkouts) keep apart by a tag:
    # BO_TEST_TAG, else the pytest-xdist worker id.
    tag = os.environ.get("BO_TEST_TAG") or os.environ.get("PYTEST_XDIST_WORKER", "")
    tag = re.sub(r"[^a-z0-9]+", "", tag.lower())[:8]
    # FerretDB and MongoDB allow 63 bytes per database name; leave room for roles. The closing
    # "_" makes every name of the module start with "<prefix>_" (so "it_records__main"), which no
    # other module's names do: "it_records" must not sweep up "it_records_repair"'s data.
    return "it_" + (tag + "_" if tag else "") + base[:32].rstrip("_") + "_"


def _drop_module_data(mongo, es, names):
    for db in mongo.list_database_names():
        if db.startswith(names.prefix + "_"):
            mongo.drop_database(db)
    found = es.get(f"/_cat/indices/{names.prefix}_*", params={"format": "json"})
    if found.status_code == 200:
        for index in found.json():
            es.delete("/" + index["index"])


@pytest.fixture(scope="module")
def names(request, mongo, es):
    names = Names(module_prefix(request.module.__name__))
    _drop_module_data(mongo, es, names)
    yield names
    if not os.environ.get("BO_KEEP_DATA"):
        _drop_module_data(mongo, es, names)


# --- direct store handles -------------------------------------------------------


@pytest.fixture(scope="session")
def mongo(stack):
    client = pymongo.MongoClient(stack.mongo_uri, serverSelectionTimeoutMS=10000)
    yield client
    client.close()


@pytest.fixture(scope="session")
def redis_client(stack):
    host, port = stack.redis_addr
    client = redis.Redis(host=host, port=port, decode_responses=True)
    yield client
    client.close()


@pytest.fixture(scope="module")
def bloom_client(standins_ctl):
    """A client of the bloom-filter stand-in of the module's namespace."""
    host, port = standins_ctl.address("bloom")
    client = redis.Redis(host=host, port=port, decode_responses=True)
    yield client
    client.close()


class SearchIndex:
    """The OpenSearch node over plain HTTP: es.get("/idx/_search", json=...)."""

    def __init__(self, base):
        self.base = base.rstrip("/")
        self.http = requests.Session()

    def url(self, path):
        return self.base + path

    def request(self, method, path, **kwargs):
        kwargs.setdefault("timeout", 30)
        return self.http.request(method, self.url(path), **kwargs)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def put(self, path, **kwargs):
        return self.request("PUT", path, **kwargs)

    def post(self, path, **kwargs):
        return self.request("POST", path, **kwargs)

    def delete(self, path, **kwargs):
        return self.request("DELETE", path, **kwargs)

    def refresh(self, index):
        self.post(f"/{index}/_refresh").raise_for_status()

    def search(self, index, query):
        """The hits of a search body, after a refresh so that recent writes count."""
        self.refresh(index)
        reply = self.post(f"/{index}/_search", json=query)
        reply.raise_for_status()
        return reply.json()["hits"]["hits"]


@pytest.fixture(scope="session")
def es(stack):
    index = SearchIndex(stack.es)
    yield index
    index.http.close()


# --- stand-ins ------------------------------------------------------------------


@pytest.fixture(scope="module")
def standins_ctl(stack, request):
    """The module's own namespace of the stand-ins: every stand-in again, on ports of its own,
    with records, modes and objects that no other test module sees or changes. A control
    client (client.Control) of the namespace; `address(name)` gives a stand-in's address,
    `standins_stack(stack, standins_ctl)` the stack's addresses with these in."""
    ctl = standins_client.Control(host_port(stack.standins_url)[1])
    ctl.wait_ready(30)
    namespace = ctl.open_namespace(request.module.__name__)
    yield namespace
    namespace.close()


@pytest.fixture
def standins(standins_ctl):
    """The module's stand-ins namespace, with records, modes and objects cleared first."""
    standins_ctl.reset()
    return standins_ctl


def standins_stack(stack, namespace):
    """`stack` with the stand-ins' addresses (and BO_STANDINS) those of `namespace`."""
    def addr(name):
        return "%s:%d" % namespace.address(name)
    return Stack({
        **stack.env,
        "BO_OSS": addr("oss"), "BO_UPLOAD": "http://" + addr("upload"),
        "BO_MAIL": "http://" + addr("mail"), "BO_BLOOM": addr("bloom"),
        "BO_INDEX_NODE": addr("index_node"), "BO_PROJECT_NODE": addr("project_node"),
        "BO_MONITOR_UDP": addr("monitor_udp"),
        "BO_MONITOR_TCP": ",".join("%s:%d" % a for a in namespace.address("monitor_tcp")),
        "BO_STANDINS": namespace.base,
    })


# --- the Back office server ------------------------------------------------------

# Scrambler key lengths of the public site, and the template function key.
KEY_LENGTHS = {"se_key": 20, "se2_key": 10, "bse_key": 14, "bse2_key": 13,
               "ese_key": 14, "ese2_key": 14, "tpl_con_key": 16}


def backoffice_config(stack, names, port, udp_port, standins=None):
    """A complete config.json for the stack, with fresh random keys. Every stand-in address is
    that of the namespace `standins` (the module's `standins_ctl`) when one is given, else of
    the stack's default namespace, which a test reads nothing from."""
    if standins is not None:
        stack = standins_stack(stack, standins)
    mongo = stack.mongo_addr
    redis_host, redis_port = stack.redis_addr
    redis_addr = f"{redis_host}:{redis_port}"
    bloom = "%s:%d" % stack.bloom_addr
    index_host, index_port = stack.index_node_addr
    pro_host, pro_port = stack.project_node_addr
    config = {
        "port": str(port),
        "mgodb": mongo, "dbsize": 5, "dbname": names.main, "uname": "", "upwd": "",
        "oprd_db": {"addr": mongo, "dbsize": 2, "dbname": names.oprd},
        "lua_db": {"addr": mongo, "dbsize": 2, "dbname": names.lua},
        "python_db": {"addr": mongo, "dbsize": 2, "dbname": names.python},
        "edit_db": {"addr": mongo, "dbsize": 2, "dbname": names.edit},
        "vtmgo": {"vtaddr": mongo, "vtdbsize": 5, "vtdbname": names.vt,
                  "vtcollname1": "bidding", "vtcollname2": "bidding_back"},
        "vt_info_back": "vt_modify_log",
        "vt_pro_back": "vt_pro_modify_log",
        "vt_pro": {"mgodb": mongo, "dbsize": 2, "dbname": names.pro, "coll": "projectset"},
        "entmgo": {"vtaddr": mongo, "vtdbsize": 2, "vtdbname": names.ent},
        "vtredis": {"redis_vt": f"vt={redis_addr}", "redis_vt_name": "vt",
                    "redisdelkey1": f"{names.prefix}_page_",
                    "redis_vt_save": (f"title_repeat_fulljudgement={redis_addr},"
                                      f"shaid={redis_addr}")},
        "redis_vt_add": f"href={bloom},detail={bloom}",
        "redis_qyxy": redis_addr,
        "elasticsearch": stack.es, "elasticsearch1": stack.es,
        "elasticsearch_user": "", "elasticsearch_password": "",
        "elasticsearch1_user": "", "elasticsearch1_password": "",
        "elasticPoolSize": 3,
        "elasticsearch_index": names.es_index, "elasticsearch_type": "bidding",
        "oss_endpoint": "%s:%d" % stack.oss_addr,
        "oss_accesskeyid": stack.oss_key_id,
        "oss_accesskeysecret": stack.oss_key_secret,
        "udpport": f"127.0.0.1:{udp_port}",
        "indexNode": {"addr": index_host, "port": index_port, "stype": "biddingall"},
        "vt_pro_node": {"addr": pro_host, "port": pro_port},
        "jkmail": {"api": stack.mail.rstrip("/") + "/sendmail"},
        "site_base_url": "https://www.example.com",
        "oss_service_domain": stack.upload.rstrip("/"),
        # Attachment fetches may reach the stand-ins on loopback.
        "fetch_allow": ["127.0.0.1"],
    }
    config.update({key: random_key(length) for key, length in KEY_LENGTHS.items()})
    return config


def backoffice_binary():
    return Path(os.environ.get("BO_BACKOFFICE_BIN", REPO / "build" / "backoffice"))


# The lines the server logs once it has bound its TCP listener and its UDP endpoint.
LISTENING = re.compile(r"^\S+ \S+ (\d+) listening on (\S+)$", re.M)
UDP_LISTENING = re.compile(r"^\S+ \S+ udp listening on (\S+)$", re.M)


@dataclass
class Backoffice:
    """One running server; `url` ends without "/". `port` is the TCP port it bound (the
    config asks for port 0: the system chooses, the log says which)."""

    workdir: Path
    config: dict
    process: subprocess.Popen
    log_path: Path
    stopped: bool = field(default=False)
    port: int = 0

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def udp_addr(self):
        """The UDP endpoint bound most recently (a restarted server binds afresh)."""
        bound = UDP_LISTENING.findall(self.log())
        return host_port(bound[-1] if bound else self.config["udpport"])

    def log(self):
        return self.log_path.read_text(errors="replace")

    def log_tail(self, lines=40):
        return "\n".join(self.log().splitlines()[-lines:])

    def alive(self):
        return self.process.poll() is None

    def stop(self, grace=15):
        """SIGTERM to the server's process group (it may have restarted itself),
        SIGKILL after `grace` seconds; returns the exit status of the first process."""
        if self.stopped:
            return self.process.returncode
        self.stopped = True
        pgid = self.process.pid
        try:
            os.killpg(pgid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        deadline = time.monotonic() + grace
        while _group_alive(pgid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if _group_alive(pgid):
            os.killpg(pgid, signal.SIGKILL)
        self.process.wait()
        return self.process.returncode


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def start_backoffice(workdir, config, timeout=30, binary=None):
    """Runs the server (build/backoffice unless `binary` names another build) in `workdir`,
    reads the port it bound from its log and waits until it answers HTTP there."""
    binary = binary or backoffice_binary()
    if not binary.is_file():
        pytest.fail(f"{binary} is missing: build it first (scripts/build)", pytrace=False)
    workdir.mkdir(parents=True, exist_ok=True)
    config_path = workdir / "config.json"
    fd = os.open(config_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(config, f, indent=2, ensure_ascii=False)
    web = workdir / "web"
    if not web.exists():
        web.symlink_to(REPO / "web", target_is_directory=True)
    log_path = workdir / "backoffice.log"
    with open(log_path, "ab") as log:
        # A session of its own, so that stop() reaches a restarted successor too.
        process = subprocess.Popen([str(binary)], cwd=workdir, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    server = Backoffice(workdir, config, process, log_path)
    deadline = time.monotonic() + timeout
    while True:
        if not server.alive():
            server.stop()
            pytest.fail(f"{binary} exited with status {process.returncode} before it "
                        f"answered HTTP; log {log_path}:\n{server.log_tail()}", pytrace=False)
        if not server.port:
            bound = [addr for pid, addr in LISTENING.findall(server.log())
                     if int(pid) == process.pid]
            server.port = host_port(bound[0])[1] if bound else 0
        if server.port:
            try:
                # Any HTTP answer will do: the root may redirect or want a login.
                requests.get(server.url + "/", timeout=2, allow_redirects=False)
                return server
            except requests.RequestException:
                pass
        if time.monotonic() > deadline:
            server.stop()
            where = server.url if server.port else "a port of its own (no \"listening on\" line)"
            pytest.fail(f"{binary} did not answer HTTP on {where} within {timeout}s; "
                        f"log {log_path}:\n{server.log_tail()}", pytrace=False)
        time.sleep(0.1)


@pytest.fixture(scope="module")
def backoffice_factory(stack, names, standins_ctl, tmp_path_factory):
    """start(**config_changes) -> Backoffice; every server started is stopped after the
    module. A server that ended by itself, or did not end cleanly on SIGTERM, fails the
    module's last test (its log tail is in the report). The servers use the module's
    stand-ins namespace."""
    stack = standins_stack(stack, standins_ctl)
    servers = []

    def start(**changes):
        # Port 0 for both: the server binds what the system hands out, and reports it.
        config = backoffice_config(stack, names, 0, 0)
        config.update(changes)
        server = start_backoffice(tmp_path_factory.mktemp("backoffice"), config)
        servers.append(server)
        return server

    yield start
    faults = []
    for server in servers:
        if server.stopped:
            continue
        ended_early = not server.alive()
        status = server.stop()
        if ended_early:
            faults.append(f"ended by itself with status {status}")
        elif status not in (0, -signal.SIGTERM):
            faults.append(f"ended with status {status} on SIGTERM")
        else:
            continue
        faults[-1] += f"; log {server.log_path}:\n{server.log_tail()}"
    if faults:
        pytest.fail("the Back office " + "\n".join(faults), pytrace=False)


@pytest.fixture(scope="module")
def backoffice(backoffice_factory):
    """A server with the default config of the module's store names."""
    return backoffice_factory()


class Client(requests.Session):
    """A requests session whose paths are relative to the server: client.get("/front/index").
    Redirects are not followed unless the call says follow=True."""

    def __init__(self, base):
        super().__init__()
        self.base = base

    def request(self, method, url, *args, **kwargs):
        if url.startswith("/"):
            url = self.base + url
        kwargs.setdefault("timeout", 30)
        # Session.get() always passes allow_redirects=True; redirects are followed only when a
        # test asks with follow=True, so that a test sees the gate's own reply.
        kwargs["allow_redirects"] = kwargs.pop("follow", False)
        return super().request(method, url, *args, **kwargs)


@pytest.fixture
def client(backoffice):
    """A client with no session yet."""
    with Client(backoffice.url) as session:
        yield session


def scramble(key, text):
    """EncodeString of the id scrambler: the bytes XOR the repeated key, then Base64."""
    data, k = text.encode(), key.encode()
    return base64.b64encode(bytes(b ^ k[i % len(k)] for i, b in enumerate(data))).decode()


@dataclass(frozen=True)
class Operator:
    email: str
    password: str
    name: str
    role: str
    id: Optional[str] = None


def add_operator(mongo, names, config, email, password, name="测试员", role="0"):
    """Stores a back-office user whose password the server's `se_key` scrambles; role "0"
    is the super user, who sees every menu."""
    result = mongo[names.main]["user"].insert_one({
        "s_email": email, "s_pwd": scramble(config["se_key"], password),
        "s_name": name, "s_role": role, "i_comeintime": int(time.time()),
    })
    return Operator(email, password, name, role, str(result.inserted_id))


@pytest.fixture
def logged_in(backoffice, mongo, names):
    """A client logged in as a fresh super user; `logged_in.operator` is who."""
    from accounts_support import operator  # it imports this module

    with operator(backoffice, mongo, names) as session:
        yield session


# --- waiting ----------------------------------------------------------------------

WAIT = 30  # seconds; the default bound of a wait, far above what a healthy run needs


def wait_until(what, check, timeout=WAIT):
    """The first true value of check(), polled until `timeout` seconds have passed; then the
    test fails, naming what it waited for."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.02)
