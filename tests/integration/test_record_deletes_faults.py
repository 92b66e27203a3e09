"""The single delete and the bulk modify and delete rows when a step fails, through the real
binary: a failed read stops the change with nothing changed and nothing told; a record that is
not there (or not in the collection named) is no change; an unusable node setting refuses before
anything is read; a side effect that fails leaves the change made, its log entry stored, and is
named in the reply's "pending".

Reads are made to fail with a HungPeer between the server and the records' store that hangs the
connections which read the first record collection, while writes and other reads get through:
the fault that used to let a deletion go ahead without its before-image.
"""
import json
import struct

import pytest
from bson import Int64, ObjectId

from accounts_support import operator
from conftest import held_closed_port, host_port
from hung_peer import HungPeer
from test_records import last_seq, notices, wait_notices

COLL1, COLL2 = "faults_one", "faults_two"
INDEXES = ["bidding_temp", "bidding_year", "bidding_free"]
READ_FAILED = "读取失败，未做修改"
ABSENT = "记录不存在，未做修改"
# Short limits: a hung read costs a request a couple of seconds.
LIMITS = {"store_connect_timeout_ms": 500, "store_reply_timeout_ms": 1500}


def vtmgo(addr, names):
    return {"vtaddr": addr, "vtdbsize": 5, "vtdbname": names.vt,
            "vtcollname1": COLL1, "vtcollname2": COLL2}


def find_of(coll):
    """Whether a chunk of the wire protocol is a find command on coll: the command's first
    element is the string "find" with the collection's name."""
    name = coll.encode() + b"\x00"
    element = b"\x02find\x00" + struct.pack("<i", len(name)) + name
    return lambda chunk: element in chunk




@pytest.fixture(scope="module")
def peer(stack):
    with HungPeer(upstream=host_port(stack.mongo_addr)) as p:
        yield p


@pytest.fixture(scope="module")
def through_peer(backoffice_factory, peer, mongo, names):
    """A session of a server whose records' store is reached through the peer."""
    server = backoffice_factory(vtmgo=vtmgo(peer.address, names), **LIMITS)
    with operator(server, mongo, names) as session:
        yield session


@pytest.fixture(scope="module")
def held_port():
    """A loopback port where nothing listens, for the module's servers."""
    with held_closed_port() as port:
        yield port


@pytest.fixture(scope="module")
def indexes(es, names):
    """Every search index a deletion reaches exists, so that only the faults a test makes fail."""
    for index in [names.es_index] + INDEXES:
        reply = es.put("/" + index)
        assert reply.status_code == 200 or "already_exists" in reply.text, reply.text
    return [names.es_index] + INDEXES


def add_record(coll, **fields):
    doc = {"title": "招标公告", "publishtime": Int64(1700000000), "area": "北京",
           "buyer": "某单位"}
    doc.update(fields)
    return str(coll.insert_one(doc).inserted_id)


def post(session, path, form):
    reply = session.post(path, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json()


def rows(*row):
    return {"data": json.dumps(list(row), ensure_ascii=False)}


class Traces:
    """What a change of one record leaves outside its collection: index entries, a cached page,
    change-log entries, notices."""

    def __init__(self, es, indexes, redis_client, names, standins_ctl, record_id):
        self.es, self.indexes, self.redis = es, indexes, redis_client
        self.ctl, self.id = standins_ctl, record_id
        for index in indexes:
            es.put(f"/{index}/_doc/{record_id}", json={"title": "痕迹"},
                   params={"refresh": "true"}).raise_for_status()
        self.page_key = f"{names.prefix}_page_1_2_{record_id}"
        redis_client.set(self.page_key, "x")
        self.since = {n: last_seq(standins_ctl, n) for n in ("project_node", "index_node")}

    def indexed_in(self):
        return [i for i in self.indexes
                if self.es.search(i, {"query": {"ids": {"values": [self.id]}}})]

    def notices(self):
        return {n: notices(self.ctl, n, since, self.id) for n, since in self.since.items()}

    def cleanup(self):
        self.redis.delete(self.page_key)
        for index in self.indexes:
            self.es.delete(f"/{index}/_doc/{self.id}")


def sentinel_delete(session, vt, standins_ctl, since):
    """Deletes a record of the second collection and waits for its notice: the notices of the
    requests before it have come by then."""
    sentinel = add_record(vt[COLL2])
    assert post(session, "/service/vt/delete", {"_id": sentinel, "coll": COLL2})["rep"] is True
    assert wait_notices(standins_ctl, "project_node", since, sentinel)


# (name, hang reads of the first collection, request of the record in the first collection,
#  expected reply). A record in neither collection and a wrong coll are no change either.
NO_CHANGE = [
    ("delete, read fails", True,
     lambda i: ("/service/vt/delete", {"_id": i, "coll": COLL1}),
     lambda i: {"rep": False, "msg": READ_FAILED}),
    ("bulk delete, read fails", True,
     lambda i: ("/service/vt/delSave", rows({"_id": i})),
     lambda i: {"rep": False, "data": [{"_id": i, "err": "删除失败", "msg": READ_FAILED}]}),
    ("bulk modify, read fails", True,
     lambda i: ("/service/vt/modifySave", rows({"_id": i, "title": "不应写入", "buyer": "x"})),
     lambda i: {"rep": False, "data": [{"_id": i, "err": "更新失败", "msg": READ_FAILED}]}),
    ("delete, wrong coll", False,
     lambda i: ("/service/vt/delete", {"_id": i, "coll": COLL2}),
     lambda i: {"rep": False, "msg": ABSENT}),
    ("bulk delete, no such record", False,
     lambda i: ("/service/vt/delSave", rows({"_id": str(ObjectId())})),
     None),
    ("bulk modify, no such record", False,
     lambda i: ("/service/vt/modifySave", rows({"_id": str(ObjectId()), "title": "无处"})),
     None),
]


@pytest.mark.parametrize("name, hang, request_of, expected", NO_CHANGE,
                         ids=[c[0] for c in NO_CHANGE])
def test_no_change_when_the_read_fails_or_the_record_is_not_there(
        name, hang, request_of, expected, through_peer, peer, vt, change_log, es, indexes,
        redis_client, names, standins_ctl):
    record_id = add_record(vt[COLL1], title="不变")
    before = vt[COLL1].find_one({"_id": ObjectId(record_id)})
    path, form = request_of(record_id)
    # The id the request is about: the record's, or the one of a row in neither collection.
    about = form.get("_id") or json.loads(form["data"])[0]["_id"]
    traces = Traces(es, indexes, redis_client, names, standins_ctl, about)
    logs_before = change_log.count_documents({"s_backupid": about})

    if hang:
        peer.hang_when(find_of(COLL1))
    try:
        reply = post(through_peer, path, form)
    finally:
        peer.hang_when(None)
    if expected is None:  # a row in neither collection
        err = "删除失败" if path.endswith("delSave") else "更新失败"
        assert reply == {"rep": False, "data": [{"_id": about, "err": err, "msg": ABSENT}]}
    else:
        assert reply == expected(record_id)

    sentinel_delete(through_peer, vt, standins_ctl, traces.since["project_node"])
    assert vt[COLL1].find_one({"_id": ObjectId(record_id)}) == before
    assert change_log.count_documents({"s_backupid": about}) == logs_before
    assert traces.notices() == {"project_node": [], "index_node": []}
    assert traces.indexed_in() == indexes
    assert redis_client.get(traces.page_key) == "x"
    traces.cleanup()


def test_the_preview_tells_a_failed_read_as_a_failed_row(through_peer, peer, vt):
    record_id = add_record(vt[COLL1], title="预览")
    peer.hang_when(find_of(COLL1))
    try:
        previews = {kind: post(through_peer, "/service/vt/bulk/preview",
                               {"kind": kind, "data": json.dumps([{"_id": record_id,
                                                                   "title": "x"}])})
                    for kind in ("delete", "modify")}
    finally:
        peer.hang_when(None)
    for kind, preview in previews.items():
        [row] = preview["rows"]
        assert row["ok"] is False and row["readFailed"] is True, kind
        assert row["reason"] and "found" not in row and "coll" not in row, kind
    # Once the store answers, the same rows preview as found.
    preview = post(through_peer, "/service/vt/bulk/preview",
                   {"kind": "delete", "data": json.dumps([{"_id": record_id}])})
    assert [(r["ok"], r["found"], r["record"]["title"]) for r in preview["rows"]] == [
        (True, True, "预览")]


def test_an_unusable_project_node_refuses_the_delete_before_it_reads(
        backoffice_factory, stack, mongo, names, vt, change_log, es, indexes, redis_client,
        standins_ctl):
    server = backoffice_factory(vtmgo=vtmgo(stack.mongo_addr, names),
                                vt_pro_node={"addr": "localhost", "port": 1})
    record_id = add_record(vt[COLL1])
    traces = Traces(es, indexes, redis_client, names, standins_ctl, record_id)
    with operator(server, mongo, names) as session:
        assert post(session, "/service/vt/delete", {"_id": record_id, "coll": COLL1}) == {
            "rep": False, "msg": "节点配置不可用，未写入任何数据"}
    assert vt[COLL1].find_one({"_id": ObjectId(record_id)})
    assert change_log.count_documents({"s_backupid": record_id}) == 0
    assert traces.indexed_in() == indexes
    assert redis_client.get(traces.page_key) == "x"
    assert "vt_pro_node" in server.log()
    traces.cleanup()


# --- a side effect fails ----------------------------------------------------------------------


def broken_index(stack, names, port):
    """The second search cluster does not answer: every index deletion there fails."""
    return {"elasticsearch1": f"http://127.0.0.1:{port}"}


def broken_cache(stack, names, port):
    """The page cache does not answer: every purge fails."""
    host, redis_port = stack.redis_addr
    return {"vtredis": {"redis_vt": f"vt=127.0.0.1:{port}", "redis_vt_name": "vt",
                        "redisdelkey1": f"{names.prefix}_page_",
                        "redis_vt_save": (f"title_repeat_fulljudgement={host}:{redis_port},"
                                          f"shaid={host}:{redis_port}")}}


@pytest.fixture(scope="module")
def failing(backoffice_factory, stack, names, mongo, held_port):
    """Sessions of servers where one side effect fails, by the name it has in "pending"."""
    sessions = {}
    for pending, changes in (("index", broken_index), ("cache", broken_cache)):
        server = backoffice_factory(vtmgo=vtmgo(stack.mongo_addr, names),
                                    **changes(stack, names, held_port), **LIMITS)
        sessions[pending] = operator(server, mongo, names).__enter__()
    yield sessions
    for session in sessions.values():
        session.close()


# (name, side effect that fails, kind of request)
SIDE_FAILS = [
    ("delete, index", "index", "delete"),
    ("delete, cache", "cache", "delete"),
    ("bulk delete, index", "index", "delSave"),
    ("bulk delete, cache", "cache", "delSave"),
    ("bulk modify, cache", "cache", "modifySave"),
]


@pytest.mark.parametrize("name, pending, kind", SIDE_FAILS, ids=[c[0] for c in SIDE_FAILS])
def test_a_failed_side_effect_keeps_the_change_and_is_pending(
        name, pending, kind, failing, vt, change_log, standins_ctl):
    session = failing[pending]
    ids = [add_record(vt[COLL1], title="将改"), add_record(vt[COLL2], title="将改")]
    since = last_seq(standins_ctl, "project_node")
    if kind == "delete":
        replies = [post(session, "/service/vt/delete", {"_id": i, "coll": c})
                   for i, c in zip(ids, (COLL1, COLL2))]
    else:
        change = {"title": "已改", "buyer": "新"} if kind == "modifySave" else {}
        replies = [post(session, f"/service/vt/{kind}", rows(*[{"_id": i, **change}
                                                               for i in ids]))]
    assert replies == [{"rep": True, "pending": [pending]}] * len(replies)

    for record_id, coll in zip(ids, (COLL1, COLL2)):
        stored = vt[coll].find_one({"_id": ObjectId(record_id)})
        if kind == "modifySave":
            assert stored["title"] == "已改" and stored["buyer"] == "新"
        else:
            assert stored is None
        [log] = change_log.find({"s_backupid": record_id})
        assert log["s_coll"] == coll
        if kind != "delete":
            assert log["s_batchid"]
        # The notice went all the same.
        stype = "updateInfo" if kind == "modifySave" else "deleteInfo"
        [notice] = wait_notices(standins_ctl, "project_node", since, record_id)
        assert notice["payload"]["stype"] == stype
    if kind != "delete":
        batches = {log["s_batchid"] for log in change_log.find({"s_backupid": {"$in": ids}})}
        assert len(batches) == 1
