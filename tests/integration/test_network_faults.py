"""Network faults between the server and each real store: the record store (MongoDB protocol),
the cache (Redis) and the second search cluster (OpenSearch) are reached through a relay of our
own (hung_peer.HungPeer) that slows replies past the time limit, resets a connection in the
middle of a reply, or stops answering.

During a fault a change that needs the faulty store is refused and changes nothing, or is made
with the step that needs it named pending and waiting in the outbox; once the fault is gone the
same change is made again and the outbox drains. The faults cost time limits, so the module is
`serial`.
"""
import pytest
from bson import Int64, ObjectId

from accounts_support import operator
from conftest import backoffice_config, host_port, standins_stack, wait_until
from hung_peer import HungPeer
from test_record_faults import save

pytestmark = pytest.mark.serial

LIMITS = {"store_connect_timeout_ms": 500, "store_reply_timeout_ms": 1500}
FAST = {"outbox_interval_ms": 100, "outbox_retry_first_ms": 200, "outbox_retry_max_ms": 400}
READ_FAILED = {"rep": False, "msg": "读取失败，未做修改"}
COLL = "bidding"

FAULTS = {
    "slow": lambda peer: peer.delay(3.0),
    "reset": lambda peer: peer.reset_replies(),
    "silent": lambda peer: peer.hang(),
}


@pytest.fixture(scope="module")
def peers(stack):
    with HungPeer(upstream=host_port(stack.mongo_addr)) as mongo_peer, \
            HungPeer(upstream=stack.redis_addr) as redis_peer, \
            HungPeer(upstream=host_port(stack.es)) as es_peer:
        yield {"mongo": mongo_peer, "redis": redis_peer, "es": es_peer}


@pytest.fixture(scope="module")
def server(backoffice_factory, stack, names, standins_ctl, peers):
    base = backoffice_config(standins_stack(stack, standins_ctl), names, 0, 0)
    return backoffice_factory(
        vtmgo=dict(base["vtmgo"], vtaddr=peers["mongo"].address),
        vtredis=dict(base["vtredis"], redis_vt="vt=" + peers["redis"].address),
        elasticsearch1=peers["es"].url, **LIMITS, **FAST)


@pytest.fixture(scope="module")
def session(server, mongo, names):
    with operator(server, mongo, names) as s:
        yield s


@pytest.fixture
def vt(mongo, names):
    return mongo[names.vt][COLL]


@pytest.fixture
def outbox(mongo, names):
    return mongo[names.main]["bo_outbox"]


def add_record(vt):
    return str(vt.insert_one({"title": "原标题", "publishtime": Int64(1700000000),
                              "area": "北京"}).inserted_id)


def title_of(vt, record_id):
    return vt.find_one({"_id": ObjectId(record_id)})["title"]


def kinds(outbox, record_id):
    return [e["kind"] for e in outbox.find({"record": record_id})]


def made_once_healed(change):
    """The change's reply once it is made again; the server's pool may need a try or two to
    drop connections the fault left behind."""
    replies = []

    def made():
        replies.append(change())
        return replies[-1].get("rep") is True
    wait_until("the change to be made after the fault", made)
    return replies[-1]


@pytest.mark.parametrize("fault", FAULTS)
def test_a_record_store_fault_refuses_the_save_and_the_save_is_made_after(
        fault, peers, session, vt):
    record_id = add_record(vt)
    peer = peers["mongo"]
    FAULTS[fault](peer)
    try:
        assert save(session, record_id, {"title": "故障中"}, {"title": 1}) == READ_FAILED
        assert title_of(vt, record_id) == "原标题"
    finally:
        peer.heal()
    assert made_once_healed(
        lambda: save(session, record_id, {"title": "恢复后"}, {"title": 1})) == {"rep": True}
    assert title_of(vt, record_id) == "恢复后"


@pytest.mark.parametrize("fault", FAULTS)
def test_a_cache_fault_leaves_the_purge_waiting_and_the_outbox_drains(
        fault, peers, session, vt, outbox):
    record_id = add_record(vt)
    peer = peers["redis"]
    FAULTS[fault](peer)
    try:
        reply = save(session, record_id, {"title": "缓存故障"}, {"title": 1})
        assert reply == {"rep": True, "pending": ["cache"]}
        assert title_of(vt, record_id) == "缓存故障"
        assert "cache_purge" in kinds(outbox, record_id)
    finally:
        peer.heal()
    wait_until("the purge to be done", lambda: kinds(outbox, record_id) == [])
    # A save after the fault purges at once.
    assert made_once_healed(
        lambda: save(session, record_id, {"title": "恢复后"}, {"title": 1})) == {"rep": True}


@pytest.mark.parametrize("fault", FAULTS)
def test_a_search_cluster_fault_leaves_the_deletions_waiting_and_the_outbox_drains(
        fault, peers, session, vt, outbox, es, names):
    record_id = add_record(vt)
    index = "bidding_temp"
    es.put(f"/{index}/_doc/{record_id}", json={"title": "痕迹"},
           params={"refresh": "true"}).raise_for_status()
    peer = peers["es"]
    FAULTS[fault](peer)
    try:
        reply = session.post("/service/vt/delete", data={"_id": record_id, "coll": COLL}).json()
        assert reply["rep"] is True and "index" in reply["pending"], reply
        assert vt.count_documents({"_id": ObjectId(record_id)}) == 0
        assert "index_delete" in kinds(outbox, record_id)
    finally:
        peer.heal()
    wait_until("the deletions to be done", lambda: kinds(outbox, record_id) == [])
    es.refresh(index)
    assert es.search(index, {"query": {"ids": {"values": [record_id]}}}) == []
