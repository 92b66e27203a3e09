"""Lookups, lists and searches whose store could not be read, through the real binary: each says
the store is unavailable ("error" beside a list, "msg" beside a lookup), never "未查询到数据",
an empty table of 0 records, "nowhere" or a missing record; and on a server whose stores answer,
the same requests keep their replies for a record that is not there.

The record, project and crawler stores and the search index are a port where nothing listens; the main store (logins,
change logs) is reached through a HungPeer that hangs the reads of the log collections.
"""
import json
import re

import pytest
from bson import ObjectId

from accounts_support import operator
from conftest import held_closed_port, host_port
from hung_peer import HungPeer, mongo_command

UNAVAILABLE = "数据库暂时不可用，请稍后再试"
INCOMPLETE = "部分位置读取失败，结果可能不全：" + UNAVAILABLE
LIMITS = {"store_connect_timeout_ms": 500, "store_reply_timeout_ms": 1500}
LOG_COLLS = ["vt_modify_log", "vt_pro_modify_log", "vt_upfile_log", "vt_es_del_log"]


@pytest.fixture(scope="module")
def peer(stack):
    with HungPeer(upstream=host_port(stack.mongo_addr)) as p:
        yield p


@pytest.fixture(scope="module")
def failing(backoffice_factory, peer, mongo, names):
    """A session of a server whose record stores cannot be reached and whose main store hangs
    the reads of the log collections."""
    with held_closed_port() as port:
        closed = f"127.0.0.1:{port}"
        server = backoffice_factory(
            mgodb=peer.address,
            vtmgo={"vtaddr": closed, "vtdbsize": 2, "vtdbname": names.vt,
                   "vtcollname1": "bidding", "vtcollname2": "bidding_back"},
            vt_pro={"mgodb": closed, "dbsize": 2, "dbname": names.pro, "coll": "projectset"},
            lua_db={"addr": closed, "dbsize": 2, "dbname": names.lua},
            python_db={"addr": closed, "dbsize": 2, "dbname": names.python},
            elasticsearch=f"http://{closed}", **LIMITS)
        with operator(server, mongo, names) as session:
            peer.hang_when(mongo_command(*[(c, coll) for coll in LOG_COLLS
                                           for c in ("find", "count", "aggregate")]))
            yield session


@pytest.fixture(scope="module")
def answering(backoffice_factory, mongo, names, es):
    # An index that exists and holds nothing: its count is 0, not a failure.
    created = es.put("/" + names.es_index)
    assert created.status_code == 200 or "already_exists" in created.text, created.text
    server = backoffice_factory()
    with operator(server, mongo, names) as session:
        yield session


def post(session, path, form):
    reply = session.post(path, data=form, timeout=30)
    assert reply.status_code == 200, reply.text
    return reply.json()


ID = str(ObjectId())

# (request, form, reply when the store fails, reply when it answers and holds nothing)
LOOKUPS = [
    ("/service/vt/searchID", {"_id": ID},
     {"msg": UNAVAILABLE, "rep": False}, {"msg": "未查询到数据", "rep": False}),
    ("/service/vt/searchSha", {"sha": "0" * 40},
     {"msg": UNAVAILABLE, "rep": False}, {"msg": "未查询到数据", "rep": False}),
    ("/service/vt/find/info", {"identity": ID},
     {"msg": UNAVAILABLE, "rep": False}, {"msg": "id查询失败, " + ID, "rep": False}),
    ("/service/vt/repair/queryPro", {"pid": ID},
     {"msg": UNAVAILABLE, "rep": False}, {"rep": False}),
    ("/service/vt/repair/queryPid", {"sid": ID},
     {"msg": UNAVAILABLE, "rep": False}, {"rep": False}),
    ("/service/vt/repair/es/count/byField", {"field": "spidercode", "data": ID},
     {"msg": "索引暂时不可用，未能统计，请稍后再试", "rep": False}, {"count": 0, "rep": True}),
    ("/lua/searchdata", {"stype": "title", "text": "无此标题" + ID},
     {"data": [], "error": INCOMPLETE}, {"data": []}),
]


@pytest.mark.parametrize("path, form, failed, absent", LOOKUPS, ids=[c[0] for c in LOOKUPS])
def test_a_lookup_whose_store_failed_says_so_and_one_that_found_nothing_does_not(
        path, form, failed, absent, failing, answering):
    assert post(failing, path, form) == failed
    assert post(answering, path, form) == absent


LISTS = ["/service/vt/modifyRecord", "/service/vt/repair/pro/record",
         "/service/vt/repair/upfile/record", "/service/vt/repair/es/del/record"]


@pytest.mark.parametrize("path", LISTS)
def test_a_log_list_whose_store_failed_is_an_error_not_an_empty_table(path, failing, answering):
    form = {"draw": "7", "start": "0", "length": "10"}
    assert post(failing, path, form) == {"data": [], "draw": 7, "error": UNAVAILABLE,
                                         "msg": UNAVAILABLE, "rep": False}
    reply = post(answering, path, form)
    assert reply["draw"] == 7 and "error" not in reply
    assert reply["recordsTotal"] == len(reply["data"])


def test_the_data_view_of_a_store_that_failed_says_so(failing, answering):
    path = f"/lua/dataview?coll=lua-data_bak&id={ID}"

    def page_data(session):
        found = re.search(r'id="bo-page-data">(.*?)</script>', session.get(path, timeout=30).text,
                          re.S)
        return json.loads(found.group(1))

    assert page_data(failing) == {"data": {}, "error": UNAVAILABLE}
    assert page_data(answering) == {"data": {}, "error": ""}
