"""The operations-data save and delete and the monitor registry when a step fails, through the
real binary: a failed read or a log entry that cannot be stored changes nothing and says so; a
record that is not there is no change; a failed index step keeps the change and is named in
"pending"; a list or a write that the store did not answer is told as a failure, never as "no
data" or success.

Reads and writes are made to fail with a HungPeer between the server and the store that hangs
the connections sending one command on one collection, while the others get through.
"""
import json

import pytest
from bson import Int64, ObjectId

from accounts_support import operator
from conftest import host_port
from hung_peer import HungPeer, mongo_command

READ_FAILED = "读取失败，未做修改"
ABSENT = "记录不存在，未做修改"
LOG_FAILED = "修改记录写入失败，未做修改"
UNAVAILABLE = "数据库暂时不可用，请稍后再试"
# Short limits: a hung command costs a request a couple of seconds.
LIMITS = {"store_connect_timeout_ms": 500, "store_reply_timeout_ms": 1500}


def post(session, path, form):
    reply = session.post(path, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json()


@pytest.fixture(scope="module")
def peer(stack):
    with HungPeer(upstream=host_port(stack.mongo_addr)) as p:
        yield p


@pytest.fixture(scope="module")
def oprd(mongo, names):
    return mongo[names.oprd]


@pytest.fixture(scope="module")
def through_peer(backoffice_factory, peer, mongo, names):
    """A session of a server whose operations store is reached through the peer."""
    server = backoffice_factory(oprd_db={"addr": peer.address, "dbsize": 5,
                                         "dbname": names.oprd}, **LIMITS)
    with operator(server, mongo, names) as session:
        yield session


def add_oprd(coll, **fields):
    doc = {"title": "运营公告", "area": "北京", "publishtime": Int64(1700000000),
           "buyer": "采购单位", "detail": "正文"}
    doc.update(fields)
    return str(coll.insert_one(doc).inserted_id)


def save(record_id):
    return "/service/oprd/modify/save", {"id": record_id, "data": json.dumps({"title": "不应写入"})}


def delete(record_id):
    return "/service/oprd/del", {"_id": record_id}


# (name, command and collection to hang or None, request, whether the record exists, reply)
NO_CHANGE = [
    ("save, read fails", ("find", "oprd_bidding"), save, True, READ_FAILED),
    ("delete, read fails", ("find", "oprd_bidding"), delete, True, READ_FAILED),
    ("save, log not stored", ("insert", "oprd_log"), save, True, LOG_FAILED),
    ("delete, log not stored", ("insert", "oprd_log"), delete, True, LOG_FAILED),
    ("save, no such record", None, save, False, ABSENT),
    ("delete, no such record", None, delete, False, ABSENT),
]


@pytest.mark.parametrize("name, hang, request_of, exists, msg", NO_CHANGE,
                         ids=[c[0] for c in NO_CHANGE])
def test_operations_data_unchanged_when_a_step_before_the_write_fails(
        name, hang, request_of, exists, msg, through_peer, peer, oprd):
    record_id = add_oprd(oprd["oprd_bidding"], title="不变") if exists else str(ObjectId())
    before = oprd["oprd_bidding"].find_one({"_id": ObjectId(record_id)})
    path, form = request_of(record_id)
    if hang:
        peer.hang_when(mongo_command(hang))
    try:
        reply = post(through_peer, path, form)
    finally:
        peer.hang_when(None)
    assert reply == {"rep": False, "msg": msg}
    assert oprd["oprd_bidding"].find_one({"_id": ObjectId(record_id)}) == before
    assert oprd["oprd_log"].count_documents({"s_backupid": record_id}) == 0


def test_operations_data_with_a_failing_index_is_changed_and_pending(
        backoffice_factory, mongo, names, oprd, closed_port):
    server = backoffice_factory(elasticsearch=f"http://127.0.0.1:{closed_port}", **LIMITS)
    saved, deleted = (add_oprd(oprd["oprd_bidding"], title="将改") for _ in range(2))
    with operator(server, mongo, names) as session:
        assert post(session, *save(saved)) == {"rep": True, "pending": ["index"]}
        assert post(session, *delete(deleted)) == {"rep": True, "pending": ["index"]}
    assert oprd["oprd_bidding"].find_one({"_id": ObjectId(saved)})["title"] == "不应写入"
    assert oprd["oprd_bidding"].find_one({"_id": ObjectId(deleted)}) is None
    [save_log] = oprd["oprd_log"].find({"s_backupid": saved})
    assert save_log["o_oldinfo"]["title"] == "将改"
    [delete_log] = oprd["oprd_log"].find({"s_backupid": deleted})
    assert delete_log["o_oldinfo"]["title"] == "将改" and delete_log["s_modifyreason"] == "删除"


def test_a_lookup_whose_read_failed_says_so_not_that_the_record_is_missing(through_peer, peer,
                                                                           oprd):
    record_id = add_oprd(oprd["oprd_bidding"])
    peer.hang_when(mongo_command(("find", "oprd_bidding")))
    try:
        reply = post(through_peer, "/service/oprd/find/id", {"_id": record_id})
    finally:
        peer.hang_when(None)
    assert reply == {"msg": UNAVAILABLE, "rep": False}
    assert post(through_peer, "/service/oprd/find/id", {"_id": record_id})["rep"] is True
