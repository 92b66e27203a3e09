"""Changes that run at the same time, through the real binary: two changes of one record each
keep what the other wrote, and two bulk runs of one operator each keep their own progress.

The race is made certain rather than hoped for: the server reaches the records' store through a
HungPeer that holds the main write of each change until both changes have read the record, and
then lets them pass one after the other (the store is not what is under test here).
"""
import json
from concurrent.futures import ThreadPoolExecutor

import pytest
from bson import Int64, ObjectId

from conftest import host_port
from hung_peer import HungPeer, mongo_command
from test_crawler import add_warning
from test_crawler import saved as crawler_saved
from test_records_repair import entry, upfile

COLL1, COLL2 = "race_one", "race_two"


@pytest.fixture(scope="module")
def peer(stack):
    with HungPeer(upstream=host_port(stack.mongo_addr)) as p:
        yield p


@pytest.fixture(scope="module")
def backoffice(backoffice_factory, peer, names):
    return backoffice_factory(vtmgo={
        "vtaddr": peer.address, "vtdbsize": 5, "vtdbname": names.vt,
        "vtcollname1": COLL1, "vtcollname2": COLL2})


def add_record(coll, **fields):
    doc = {"title": "招标公告", "publishtime": Int64(1700000000), "area": "北京"}
    doc.update(fields)
    return str(coll.insert_one(doc).inserted_id)


def post(client, path, **form):
    reply = client.post(path, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json()


def both_read_first(peer, held, first, second):
    """Runs first() and second() at once with the chunks `held` picks waiting until both have
    been sent: then first's pass, and once first has answered, second's. Gives both replies."""
    peer.hold_when(held)
    try:
        with ThreadPoolExecutor(2) as pool:
            one = pool.submit(first)
            assert peer.wait_holding(1), "the first change did not reach its write"
            two = pool.submit(second)
            assert peer.wait_holding(2), "the second change did not reach its write"
            peer.hold_when(None)
            peer.release()
            one = one.result()
            peer.release()
            return one, two.result()
    finally:
        peer.hold_when(None)
        peer.release(2)


def saved(client, record_id, data, marks):
    return post(client, "/service/vt/save", id=record_id, coll=COLL1,
                data=json.dumps(data, ensure_ascii=False),
                modifyinfo=json.dumps(marks, ensure_ascii=False), reasons="修正")


def test_two_saves_of_different_marks_keep_both(logged_in, vt, peer, change_log):
    record_id = add_record(vt[COLL1], modifyinfo={"area": "Veltro维护"})
    replies = both_read_first(
        peer, mongo_command(("update", COLL1)),
        lambda: saved(logged_in, record_id, {"title": "新标题"}, {"title": True}),
        lambda: saved(logged_in, record_id, {"budget": 5}, {"budget": 1}))
    assert replies == ({"rep": True}, {"rep": True})
    record = vt[COLL1].find_one({"_id": ObjectId(record_id)})
    assert record["modifyinfo"] == {"area": "Veltro维护", "title": True, "budget": 1}
    assert record["title"] == "新标题" and record["budget"] == 5.0
    # Each change's log entry tells the marks as that change saw them.
    logs = sorted((log["modifyinfo"] for log in change_log.find({"s_backupid": record_id})),
                  key=lambda marks: sorted(marks))
    assert logs == [{"area": "Veltro维护", "budget": 1}, {"area": "Veltro维护", "title": True}]


def test_two_crawler_updates_of_different_marks_keep_both(logged_in, vt, mongo, names, peer):
    record_id = str(vt["bidding"].insert_one(
        {"title": "原标题", "modifyinfo": {"area": "Veltro维护"}}).inserted_id)
    lua = mongo[names.lua]
    first, second = add_warning(lua, "race-one"), add_warning(lua, "race-two")
    replies = both_read_first(
        peer, mongo_command(("update", "bidding")),
        lambda: crawler_saved(logged_in, first, 1, bid=record_id, update={"title": "新标题"},
                              marks={"title": True}),
        lambda: crawler_saved(logged_in, second, 1, bid=record_id, update={"budget": 5},
                              marks={"budget": 1}))
    assert replies == ({"rep": "", "success": True}, {"rep": "", "success": True})
    record = vt["bidding"].find_one({"_id": ObjectId(record_id)})
    assert record["modifyinfo"] == {"area": "Veltro维护", "title": True, "budget": 1}
    assert record["title"] == "新标题" and record["budget"] == 5.0


def test_a_mark_name_that_is_no_field_path_is_refused(logged_in, vt, change_log):
    record_id = add_record(vt[COLL1], modifyinfo={"area": 1})
    for name in ("a.b", "$set", ""):
        reply = saved(logged_in, record_id, {"title": "不应写入"}, {"title": True, name: True})
        assert reply["rep"] is False and "字段名不可用" in reply["msg"], name
    record = vt[COLL1].find_one({"_id": ObjectId(record_id)})
    assert record["title"] == "招标公告" and record["modifyinfo"] == {"area": 1}
    assert change_log.count_documents({"s_backupid": record_id}) == 0


def test_stored_marks_that_are_no_document_are_written_whole(logged_in, vt):
    record_id = add_record(vt[COLL1], modifyinfo=None)
    assert saved(logged_in, record_id, {"title": "新"}, {"title": True}) == {"rep": True}
    assert vt[COLL1].find_one({"_id": ObjectId(record_id)})["modifyinfo"] == {"title": True}


OLD = {"filename": "old.doc", "fid": "x.doc", "url": "oss"}


@pytest.mark.parametrize("record, kept", [
    ({"projectinfo": {"attachments": {"1": OLD}, "code": "keep"}},
     {"projectinfo": {"attachments": {"1": OLD}, "code": "keep"}}),
    ({"title": "t"}, {"projectinfo": {"attachments": {}}, "isValidFile": True}),
], ids=["with attachments", "without projectinfo"])
def test_two_repairs_of_one_record_keep_all_files(logged_in, vt, peer, record, kept):
    record_id = str(vt["bidding"].insert_one(dict(record)).inserted_id)
    replies = both_read_first(
        peer, mongo_command(("update", "bidding")),
        lambda: upfile(logged_in, record_id, [{"filename": "a.pdf"}], [("a.pdf", b"a")]),
        lambda: upfile(logged_in, record_id, [{"filename": "b.pdf"}, {"filename": "c.txt"}],
                       [("b.pdf", b"b"), ("c.txt", b"c")]))
    assert replies == ({"rep": True}, {"rep": True})
    stored = vt["bidding"].find_one({"_id": ObjectId(record_id)})
    last = len(kept["projectinfo"]["attachments"])
    # The second repair numbers after the files the first one added meanwhile.
    attachments = {**kept["projectinfo"]["attachments"],
                   str(last + 1): entry("a.pdf", b"a"), str(last + 2): entry("b.pdf", b"b"),
                   str(last + 3): entry("c.txt", b"c")}
    assert stored["projectinfo"] == {**kept["projectinfo"], "attachments": attachments}
    assert stored.get("isValidFile") == kept.get("isValidFile")


def bulk_modify(client, rows, runid):
    return post(client, "/service/vt/modifySave", data=json.dumps(rows, ensure_ascii=False),
                runid=runid)


def progress(client, runid=None):
    reply = client.get("/service/vt/bulk/progress", params={"runid": runid} if runid else {})
    assert reply.status_code == 200, reply.text
    p = reply.json()
    return p.get("kind"), p.get("total"), p.get("done"), p.get("failed"), p["running"]


def test_two_bulk_runs_of_one_operator_keep_their_own_progress(logged_in, vt, peer):
    first, held, other = (add_record(vt[COLL1]) for _ in range(3))
    update = mongo_command(("update", COLL1))
    # The first run waits in the write of its second row, its first row done.
    peer.hold_when(lambda chunk: update(chunk) and ObjectId(held).binary in chunk)
    try:
        with ThreadPoolExecutor(1) as pool:
            one = pool.submit(bulk_modify, logged_in,
                              [{"_id": first, "title": "一"}, {"_id": held, "title": "二"}],
                              "run-one")
            assert peer.wait_holding(1), "the first run did not reach its second row"
            assert bulk_modify(logged_in, [{"_id": other, "title": "三"}], "run-two") == {
                "rep": True}
            during = progress(logged_in, "run-one"), progress(logged_in, "run-two")
            latest = progress(logged_in)
            peer.hold_when(None)
            peer.release()
            assert one.result() == {"rep": True}
    finally:
        peer.hold_when(None)
        peer.release()
    assert during == (("modify", 2, 1, 0, True), ("modify", 1, 1, 0, False))
    assert latest == during[1]  # no run named: the one started last
    assert progress(logged_in, "run-one") == ("modify", 2, 2, 0, False)
    assert vt[COLL1].find_one({"_id": ObjectId(held)})["title"] == "二"
