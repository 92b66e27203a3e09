"""The real server against a MongoDB and a Redis of this module's own (private_stores.py),
which the tests stop and freeze: requests that need the store get their failure replies within
the configured time limits, /healthz keeps answering and names the store down, the process stays
up, and once the store is back the same requests succeed without a restart and /healthz says
"ok" again. The shared stack is never touched."""

import json
import time
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import bson
import pymongo
import pytest

from accounts_support import log_in, new_email
from conftest import Client, add_operator
from private_stores import private_stores

pytestmark = pytest.mark.serial

# Short limits, so that a hung store costs a request about two seconds.
LIMITS = {"store_connect_timeout_ms": 500, "store_reply_timeout_ms": 1500}
# A reply later than this means a request hung on the store.
HUNG = 15
# /healthz answers from memory: a probe that takes this long waited on something.
PROBE_BOUND = 5
# A change of a store's state shows in /healthz within a few background checks of it.
HEALTH_BOUND = 30


@pytest.fixture(scope="module")
def private(tmp_path_factory):
    with private_stores(tmp_path_factory.mktemp("private-stack")) as stores:
        yield stores


def private_config(private, names):
    mongo = private.mongo_addr
    return dict(
        LIMITS, mgodb=mongo,
        oprd_db={"addr": mongo, "dbsize": 2, "dbname": names.oprd},
        lua_db={"addr": mongo, "dbsize": 2, "dbname": names.lua},
        python_db={"addr": mongo, "dbsize": 2, "dbname": names.python},
        edit_db={"addr": mongo, "dbsize": 2, "dbname": names.edit},
        vtmgo={"vtaddr": mongo, "vtdbsize": 5, "vtdbname": names.vt,
               "vtcollname1": "bidding", "vtcollname2": "bidding_back"},
        vt_pro={"mgodb": mongo, "dbsize": 2, "dbname": names.pro, "coll": "projectset"},
        entmgo={"vtaddr": mongo, "vtdbsize": 2, "vtdbname": names.ent},
        vtredis={"redis_vt": f"vt={private.redis_addr}", "redis_vt_name": "vt",
                 "redisdelkey1": f"{names.prefix}_page_",
                 "redis_vt_save": (f"title_repeat_fulljudgement={private.redis_addr},"
                                   f"shaid={private.redis_addr}")},
        redis_qyxy=private.redis_addr)


def timed_login(backoffice, op):
    """(checked, seconds); a reply that never comes fails the test instead of hanging it."""
    start = time.monotonic()
    with Client(backoffice.url) as client:
        reply = client.post("/", data={"email": op.email, "pwd": op.password},
                            timeout=HUNG + 5)
    assert reply.status_code == 200, reply.text
    return reply.json()["checked"], time.monotonic() - start


def login_once_back(backoffice, op, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if log_in(backoffice, op.email, op.password)[1]:
            return True
        time.sleep(0.5)
    return False


def test_mongodb_down_at_start_is_used_once_it_is_up(backoffice_factory, private, names):
    private.stop("ferretdb")
    server = backoffice_factory(**private_config(private, names))
    assert "mgo init error:" in server.log()
    nobody = SimpleNamespace(email=new_email("late"), password="Late-Pw1")
    checked, took = timed_login(server, nobody)
    assert checked is False and took < HUNG

    private.start("ferretdb")
    op = add_operator(pymongo.MongoClient(private.mongo_uri), names,
                      server.config, new_email("late"), "Late-Pw1", role="1")
    assert login_once_back(server, op)
    assert server.alive()


def test_frozen_then_stopped_mongodb_fails_requests_in_time_and_recovers(
        backoffice_factory, private, names):
    private.start("ferretdb")
    server = backoffice_factory(**private_config(private, names))
    mongo = pymongo.MongoClient(private.mongo_uri)
    op = add_operator(mongo, names, server.config, new_email("frozen"), "Frozen-Pw1", role="1")
    assert login_once_back(server, op)

    for outage in ("freeze", "stop"):
        if outage == "freeze":
            private.freeze("ferretdb")
        else:
            private.stop("ferretdb")
        # More requests at once than the store's pool has slots: none waits without limit.
        with ThreadPoolExecutor(12) as pool:
            results = list(pool.map(lambda _: timed_login(server, op), range(12)))
        assert all(checked is False and took < HUNG for checked, took in results), results
        assert server.alive()
        if outage == "freeze":
            private.thaw("ferretdb")
        else:
            private.start("ferretdb")
        assert login_once_back(server, op), outage


def test_frozen_then_stopped_redis_holds_no_save(backoffice_factory, private, names, mongo):
    """A save purges the record's cached pages on the way; with the cache hung or gone the
    purge fails within the limits, the save is made and its reply names the purge as
    pending."""
    redis_addr = private.redis_addr
    server = backoffice_factory(**LIMITS, vtredis={
        "redis_vt": f"vt={redis_addr}", "redis_vt_name": "vt",
        "redisdelkey1": f"{names.prefix}_page_",
        "redis_vt_save": f"title_repeat_fulljudgement={redis_addr},shaid={redis_addr}"},
        redis_qyxy=redis_addr)
    op = add_operator(mongo, names, server.config, new_email("cache"), "Cache-Pw1", role="0")
    session, checked = log_in(server, op.email, op.password)
    assert checked

    def save(expected):
        record_id = str(bson.ObjectId())
        start = time.monotonic()
        reply = session.post("/service/vt/save", timeout=HUNG + 5, data={
            "id": record_id, "coll": "bidding", "data": json.dumps({"title": "新建"}),
            "modifyinfo": json.dumps({"title": 1}), "reasons": "r"})
        took = time.monotonic() - start
        assert reply.status_code == 200, reply.text
        assert reply.json() == expected
        assert mongo[names.vt]["bidding"].find_one({"_id": bson.ObjectId(record_id)})
        return took

    save({"rep": True})
    for outage in ("freeze", "stop"):
        if outage == "freeze":
            private.freeze("redis")
        else:
            private.stop("redis")
        with ThreadPoolExecutor(4) as pool:
            assert all(took < HUNG for took in pool.map(
                lambda _: save({"pending": ["cache"], "rep": True}), range(4)))
        assert server.alive()
        if outage == "freeze":
            private.thaw("redis")
        else:
            private.start("redis")
        save({"rep": True})


@pytest.mark.parametrize("service,prefix", [("redis", "redis_"), ("ferretdb", "mongo")])
def test_healthz_answers_while_a_store_hangs_and_is_ok_once_it_is_back(
        backoffice_factory, private, names, service, prefix):
    """/healthz is answered from memory: a hung store never holds a probe, it shows as down
    once a background check has given up on it, and as up again after the thaw."""
    server = backoffice_factory(**private_config(private, names), health_interval_s=1)

    def health():
        with Client(server.url) as client:
            reply = client.get("/healthz", timeout=PROBE_BOUND)
        assert reply.status_code == 200, reply.text
        return reply.json()

    def down(body):
        return {name for name, state in body["stores"].items() if state == "down"}

    def wait_for(what, check):
        deadline = time.monotonic() + HEALTH_BOUND
        while not check(body := health()):
            assert time.monotonic() < deadline, f"no {what} within {HEALTH_BOUND}s: {body}"
            time.sleep(0.2)
        return body

    body = wait_for("ok", lambda body: body["status"] == "ok")
    hanging = {name for name in body["stores"] if name.startswith(prefix)}
    assert hanging, body

    private.freeze(service)
    # A check under way when the signal landed may see some of them still up: the next one not.
    body = wait_for(f"{service} down", lambda body: down(body) == hanging)
    assert body["status"] == "degraded", body
    for _ in range(5):  # checks keep running into the hung store; probes keep being answered
        body = health()
        assert body["status"] == "degraded" and down(body) == hanging, body
    assert server.alive()

    private.thaw(service)
    body = wait_for("ok", lambda body: body["status"] == "ok")
    assert {body["stores"][name] for name in hanging} == {"up"}, body
