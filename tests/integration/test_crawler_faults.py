"""Resolving crawler warnings when a step fails, through the real binary: a failed read or a
change-log entry that cannot be stored changes nothing and leaves the warning open; a failed
insert leaves no log entry behind; a side effect that fails (the warning's resolution, the cache
purge, the duplicate-detection entries) keeps the change and is named in "pending", so that a
lost resolution is seen rather than inviting a second publication; the list, bulk marking and
"nothing to do" tell a store that did not answer.

Commands are made to fail with a HungPeer between the server and its stores (main, records and
crawler store alike) that hangs the connections sending one command on one collection.
"""
import json
import re

import pytest
from bson import Int64, ObjectId

from accounts_support import operator
from conftest import host_port
from hung_peer import HungPeer, mongo_command
from test_crawler import (PAGE_DATA, add_record, add_warning, fingerprint_entry, saved,
                          warning)

READ_FAILED = "读取失败，未做修改"
LOG_FAILED = "修改记录写入失败，未做修改"
UNAVAILABLE = "数据库暂时不可用，请稍后再试"
LIMITS = {"store_connect_timeout_ms": 500, "store_reply_timeout_ms": 1500}


@pytest.fixture(scope="module")
def lua(mongo, names):
    return mongo[names.lua]




@pytest.fixture(scope="module")
def peer(stack):
    with HungPeer(upstream=host_port(stack.mongo_addr)) as p:
        yield p


@pytest.fixture(scope="module")
def through_peer(backoffice_factory, peer, mongo, names):
    """A session of a server whose main, records' and crawler stores are reached through the
    peer."""
    server = backoffice_factory(
        mgodb=peer.address,
        vtmgo={"vtaddr": peer.address, "vtdbsize": 5, "vtdbname": names.vt,
               "vtcollname1": "bidding", "vtcollname2": "bidding_back"},
        lua_db={"addr": peer.address, "dbsize": 3, "dbname": names.lua}, **LIMITS)
    with operator(server, mongo, names) as session:
        yield session


def hung(peer, session, pairs, call):
    peer.hang_when(mongo_command(*pairs))
    try:
        return call(session)
    finally:
        peer.hang_when(None)


def update(warning_id, record_id):
    return lambda s: saved(s, warning_id, 1, bid=record_id, update={"title": "新标题"},
                           marks={"title": 1})


def publish(warning_id, title, href):
    return lambda s: saved(s, warning_id, 3, update={"title": title, "href": href})


# (name, commands to hang, reply)
UPDATE_NOT_MADE = [
    ("read fails", [("find", "bidding")], {"rep": READ_FAILED, "success": False}),
    ("log not stored", [("insert", "vt_modify_log")], {"rep": LOG_FAILED, "success": False}),
]


@pytest.mark.parametrize("name, pairs, expected", UPDATE_NOT_MADE,
                         ids=[c[0] for c in UPDATE_NOT_MADE])
def test_update_not_made_when_a_step_before_the_write_fails(
        name, pairs, expected, through_peer, peer, lua, vt, change_log):
    record_id = add_record(vt)
    warning_id = add_warning(lua, "faults-update")
    assert hung(peer, through_peer, pairs, update(warning_id, record_id)) == expected
    assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["title"] == "原标题"
    assert warning(lua, warning_id)["ok"] is False
    assert change_log.count_documents({"s_backupid": record_id}) == 0


# (name, commands to hang, whether the failed step is the insert)
PUBLISH_NOT_MADE = [
    ("log not stored", [("insert", "vt_modify_log")], False),
    ("insert fails", [("insert", "bidding")], True),
]


@pytest.mark.parametrize("name, pairs, at_insert", PUBLISH_NOT_MADE,
                         ids=[c[0] for c in PUBLISH_NOT_MADE])
def test_publish_not_made_when_the_log_or_the_insert_fails(
        name, pairs, at_insert, through_peer, peer, stack, lua, vt, change_log):
    title = f"未发布 {ObjectId()}"
    href = f"https://src.example.org/{ObjectId()}"
    warning_id = add_warning(lua, "faults-publish")
    reply = hung(peer, through_peer, pairs, publish(warning_id, title, href))
    assert reply["success"] is False
    if at_insert:
        assert reply["rep"].startswith("新增bidding失败,id:")
    else:
        assert reply["rep"] == LOG_FAILED
    assert vt["bidding"].count_documents({"title": title}) == 0
    # The entry of a failed insert is taken back: no log tells of a record that is not there.
    assert change_log.count_documents({"o_newinfo.title": title}) == 0
    assert warning(lua, warning_id)["ok"] is False
    assert fingerprint_entry(stack, href) is None


def test_a_lost_resolution_is_pending_and_the_warning_stays_open(
        through_peer, peer, stack, lua, vt, change_log):
    record_id = add_record(vt)
    updated = add_warning(lua, "faults-tag")
    title, href = f"已发布 {ObjectId()}", f"https://src.example.org/{ObjectId()}"
    published = add_warning(lua, "faults-tag")
    tag = [("update", "spider_warn_err")]
    assert hung(peer, through_peer, tag, update(updated, record_id)) == {
        "rep": "", "success": True, "pending": ["warning"]}
    assert hung(peer, through_peer, tag, publish(published, title, href)) == {
        "rep": "", "success": True, "pending": ["warning"]}

    assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["title"] == "新标题"
    [log] = change_log.find({"s_backupid": record_id})
    assert log["s_coll"] == "bidding" and log["o_oldinfo"]["title"] == "原标题"
    [record] = vt["bidding"].find({"title": title})
    [log] = change_log.find({"s_backupid": str(record["_id"])})
    assert log["o_newinfo"] == record
    assert fingerprint_entry(stack, href) == str(record["_id"])
    for warning_id in (updated, published):
        assert warning(lua, warning_id)["ok"] is False


def test_marking_and_nothing_to_do_tell_a_resolution_not_written(through_peer, peer, lua):
    first, second = add_warning(lua, "faults-mark"), add_warning(lua, "faults-mark")
    tag = [("update", "spider_warn_err")]
    assert hung(peer, through_peer, tag, lambda s: saved(s, first, 2)) == {
        "rep": "写入失败，未做修改", "success": False}
    reply = hung(peer, through_peer, tag, lambda s: s.post(
        "/lua/spiderupdate", data={"state": "4", "ids": f"{first},{second}"}).json())
    assert reply["success"] is False and reply["rep"].startswith("2条")
    assert [warning(lua, w)["ok"] for w in (first, second)] == [False, False]


def test_the_list_tells_a_failed_read(through_peer, peer, lua):
    add_warning(lua, "faults-list")
    reply = hung(peer, through_peer, [("aggregate", "spider_warn_err"),
                                      ("find", "spider_warn_err")],
                 lambda s: s.post("/lua/spiderwarn", data={"draw": "4",
                                                           "search[value]": "faults-list"}).json())
    assert reply == {"data": [], "draw": 4, "error": UNAVAILABLE, "msg": UNAVAILABLE,
                     "rep": False}
    # Once the store answers, the warning is listed.
    reply = through_peer.post("/lua/spiderwarn", data={"draw": "5",
                                                       "search[value]": "faults-list"}).json()
    assert reply["recordsTotal"] >= 1 and reply["data"]


def broken_stores(stack, names, port):
    """The page cache and the duplicate-detection stores do not answer."""
    return {"vtredis": {"redis_vt": f"vt=127.0.0.1:{port}", "redis_vt_name": "vt",
                        "redisdelkey1": f"{names.prefix}_page_",
                        "redis_vt_save": (f"title_repeat_fulljudgement=127.0.0.1:{port},"
                                          f"shaid=127.0.0.1:{port}")}}


def test_failed_purge_and_registration_are_pending(backoffice_factory, stack, names, mongo, lua,
                                                   vt, change_log, closed_port):
    server = backoffice_factory(**broken_stores(stack, names, closed_port), **LIMITS)
    record_id = add_record(vt)
    updated, published = add_warning(lua, "faults-side"), add_warning(lua, "faults-side")
    title, href = f"已发布 {ObjectId()}", f"https://src.example.org/{ObjectId()}"
    with operator(server, mongo, names) as session:
        assert update(updated, record_id)(session) == {
            "rep": "", "success": True, "pending": ["cache"]}
        assert publish(published, title, href)(session) == {
            "rep": "", "success": True, "pending": ["bloom"]}
    assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["title"] == "新标题"
    [record] = vt["bidding"].find({"title": title})
    assert change_log.count_documents({"s_backupid": {"$in": [record_id,
                                                              str(record["_id"])]}}) == 2
    assert [warning(lua, w)["ok"] for w in (updated, published)] == [True, True]


def test_the_warning_page_tells_a_failed_read(through_peer, peer, lua):
    warning_id = add_warning(lua, "faults-edit")
    reply = hung(peer, through_peer, [("find", "spider_warn_err")],
                 lambda s: s.get("/lua/spideredit", params={"id": warning_id}))
    [script] = re.findall(PAGE_DATA, reply.text)
    assert json.loads(script)["error"] == UNAVAILABLE and json.loads(script)["data"] == {}
    reply = through_peer.get("/lua/spideredit", params={"id": warning_id})
    [script] = re.findall(PAGE_DATA, reply.text)
    assert json.loads(script)["error"] == "" and json.loads(script)["data"]["title"] == "抓取标题"
