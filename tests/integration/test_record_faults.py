"""The record save, its edit page and the duplicate flag when something they need fails.

Each change goes through one order: the node settings it sends to are checked before anything
is read, a failed read stops it, the change-log entry is written before the change, and every
side effect that fails is named in the reply's "pending" beside `rep` true. The rows here make
one step fail at a time on servers of their own (a store or a stand-in on a port that refuses
connections, a node setting that no notice can reach) and check that nothing was changed or
that the change is complete apart from what the reply names.
"""
import json

import pytest
from bson import Int64, ObjectId

from accounts_support import operator
from conftest import wait_until

COLL = "bidding"
READ_FAILED = {"msg": "读取失败，未做修改", "rep": False}
NODE_UNUSABLE = {"msg": "节点配置不可用，未写入任何数据", "rep": False}
STORE_UNAVAILABLE = "数据库暂时不可用，请稍后再试"




def add_record(coll, **fields):
    doc = {"title": "招标公告", "publishtime": Int64(1700000000), "area": "北京"}
    doc.update(fields)
    return str(coll.insert_one(doc).inserted_id)


def post(client, path, **form):
    reply = client.post(path, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json() if reply.content else None


def save(client, record_id, data, marks, coll=COLL):
    return post(client, "/service/vt/save", id=record_id, coll=coll, reasons="修正",
                data=json.dumps(data, ensure_ascii=False),
                modifyinfo=json.dumps(marks, ensure_ascii=False))


def flag(client, record_id, etype, rid="", coll=COLL):
    return post(client, "/service/vt/editRepeat/save", _id=record_id, coll=coll,
                etype=str(etype), rid=rid)


def last_seq(ctl, name):
    found = ctl.records(name)
    return found[-1]["seq"] if found else 0


def notices(ctl, name, since, record_id):
    return [r for r in ctl.records(name, since)
            if record_id in json.dumps(r.get("payload"), ensure_ascii=False)]


def vt_at(names, addr):
    return {"vtaddr": addr, "vtdbsize": 2, "vtdbname": names.vt,
            "vtcollname1": COLL, "vtcollname2": "bidding_back"}


class Untouched:
    """What a refused change must leave as it was: the record, its history, its change-log
    entries, its objects and the notices about it."""

    def __init__(self, vt, change_log, ctl, record_id, coll=COLL):
        self.vt, self.change_log, self.ctl = vt, change_log, ctl
        self.record_id, self.coll = record_id, coll
        self.record = self.stored()
        self.index_since = last_seq(ctl, "index_node")
        self.project_since = last_seq(ctl, "project_node")

    def stored(self):
        return self.vt[self.coll].find_one({"_id": ObjectId(self.record_id)})

    def check(self, name):
        assert self.stored() == self.record, name
        assert self.vt["bidding_modify_record"].find_one(
            {"_id": ObjectId(self.record_id)}) is None, name
        assert self.change_log.count_documents({"s_backupid": self.record_id}) == 0, name
        assert not [o for o in self.ctl.objects() if o["object"] == self.record_id], name

    def check_no_notice(self, client, name):
        """No notice about the record: a save of another record on a working server (`client`),
        whose notices the nodes get after any the refused change could have sent, bounds the
        wait."""
        other = add_record(self.vt[COLL])
        assert save(client, other, {"buyer": "界标"}, {"buyer": True}) == {"rep": True}
        for node, since in [("index_node", self.index_since),
                            ("project_node", self.project_since)]:
            wait_until(f"the later notice to {node}",
                       lambda: notices(self.ctl, node, since, other))
            assert notices(self.ctl, node, since, self.record_id) == [], (name, node)


# --- a store that cannot be read -------------------------------------------------------


def test_failed_read_changes_nothing_and_shows_no_blank_form(
        backoffice_factory, logged_in, mongo, names, vt, change_log, standins_ctl, closed_port):
    """The record store refuses connections while the change log's store is up: each handler
    stops at its read, so no log entry, object or notice tells of a change."""
    server = backoffice_factory(vtmgo=vt_at(names, f"127.0.0.1:{closed_port}"),
                                store_connect_timeout_ms=300, store_reply_timeout_ms=500)
    record_id = str(ObjectId())
    untouched = Untouched(vt, change_log, standins_ctl, record_id)
    with operator(server, mongo, names) as session:
        rows = [
            ("save", lambda: save(session, record_id, {"title": "新", "detail": "正文"},
                                  {"title": True, "buyer": True}), READ_FAILED),
            ("flag read", lambda: post(session, "/service/vt/editRepeat", _id=record_id,
                                       coll=COLL), {"msg": STORE_UNAVAILABLE, "rep": False}),
        ]
        for name, call, expected in rows:
            assert call() == expected, name

        page = session.get("/service/vt/edit", params={"id": record_id, "coll": COLL})
        assert page.status_code == 503
        assert STORE_UNAVAILABLE in page.text
        # Not the form that offers to create the record.
        assert "vt-missing" not in page.text and "vt-save" not in page.text

    untouched.check("read failed")
    untouched.check_no_notice(logged_in, "read failed")
    log = server.log()
    assert f"记录保存 {record_id} stopped, nothing written: read failed" in log
    assert f"edit page of {record_id} not shown: read failed" in log


def test_edit_page_of_an_absent_record_offers_to_create_it(logged_in, vt):
    record_id = str(ObjectId())
    page = logged_in.get("/service/vt/edit", params={"id": record_id, "coll": COLL})
    assert page.status_code == 200
    assert "vt-missing" in page.text and record_id in page.text


# --- node settings ---------------------------------------------------------------------


def test_unusable_node_setting_refuses_before_anything_is_written(
        backoffice_factory, logged_in, mongo, names, vt, es, change_log, standins_ctl):
    """A notice that could not leave would be lost: a change that must send one is refused
    while its node setting is unusable, and one that sends none is made."""
    index_broken = backoffice_factory(
        indexNode={"addr": "127.0.0.1", "port": 0, "stype": "biddingall"})
    project_broken = backoffice_factory(vt_pro_node={"addr": "localhost", "port": 1})
    with operator(index_broken, mongo, names) as broken_index, \
            operator(project_broken, mongo, names) as broken_project:
        rows = [
            ("save, index node", broken_index, {}, lambda s, r: save(
                s, r, {"title": "新", "detail": "正文"}, {"title": True})),
            ("flag 1, index node", broken_index, {"extracttype": -1},
             lambda s, r: flag(s, r, 1)),
            ("save of a project field, project node", broken_project, {},
             lambda s, r: save(s, r, {"buyer": "新单位"}, {"buyer": True})),
            # The stored marks name a project field: the notice would be sent for this save too.
            ("save over a stored project mark, project node", broken_project,
             {"modifyinfo": {"buyer": "Veltro维护"}},
             lambda s, r: save(s, r, {"summary": "新"}, {"summary": True})),
        ]
        for name, session, fields, change in rows:
            record_id = add_record(vt[COLL], **fields)
            untouched = Untouched(vt, change_log, standins_ctl, record_id)
            assert change(session, record_id) == NODE_UNUSABLE, name
            untouched.check(name)
            untouched.check_no_notice(logged_in, name)

        # What needs no notice to the unusable node goes ahead.
        record_id = add_record(vt[COLL], extracttype=1)
        es.put(f"/{names.es_index}/_doc/{record_id}", json={"title": "x"},
               params={"refresh": "true"}).raise_for_status()
        assert flag(broken_index, record_id, -1, str(ObjectId())) == {"rep": True}
        assert vt[COLL].find_one({"_id": ObjectId(record_id)})["extracttype"] == -1
        record_id = add_record(vt[COLL])
        assert save(broken_project, record_id, {"summary": "新"}, {"summary": True}) == {
            "rep": True}
        assert vt[COLL].find_one({"_id": ObjectId(record_id)})["summary"] == "新"
    assert "refused, nothing written: setting indexNode: port 0 is out of 1..65535" in (
        index_broken.log())


# --- side effects that fail -------------------------------------------------------------


def test_failed_side_effects_are_named_beside_a_made_change(
        backoffice_factory, mongo, names, vt, es, change_log, standins_ctl, closed_port):
    """The object store, the cache and the second search cluster refuse connections: the
    change is made and logged, the steps that worked are done, and the reply names the rest."""
    closed = f"127.0.0.1:{closed_port}"
    server = backoffice_factory(
        oss_endpoint=closed, elasticsearch1=f"http://{closed}",
        vtredis={"redis_vt": f"vt={closed}", "redis_vt_name": "vt",
                 "redisdelkey1": f"{names.prefix}_page_",
                 "redis_vt_save": f"title_repeat_fulljudgement={closed},shaid={closed}"},
        store_connect_timeout_ms=300, store_reply_timeout_ms=500)
    with operator(server, mongo, names) as session:
        record_id = add_record(vt[COLL], title="旧")
        index_since = last_seq(standins_ctl, "index_node")
        reply = save(session, record_id, {"title": "新", "detail": "正文"}, {"title": True})
        assert reply["rep"] is True
        assert sorted(reply["pending"]) == ["cache", "object_store"]
        assert vt[COLL].find_one({"_id": ObjectId(record_id)})["title"] == "新"
        [log] = list(change_log.find({"s_backupid": record_id}))
        assert log["s_coll"] == COLL and log["o_newinfo"]["title"] == "新"
        assert vt["bidding_modify_record"].find_one({"_id": ObjectId(record_id)})
        wait_until("the index notice",
                   lambda: notices(standins_ctl, "index_node", index_since, record_id))

        flagged = add_record(vt[COLL], extracttype=1)
        es.put(f"/{names.es_index}/_doc/{flagged}", json={"title": "x"},
               params={"refresh": "true"}).raise_for_status()
        assert flag(session, flagged, -1, str(ObjectId())) == {
            "pending": ["index"], "rep": True}
        assert vt[COLL].find_one({"_id": ObjectId(flagged)})["extracttype"] == -1
        # The first cluster's entry is gone; the second's deletion waits.
        assert es.search(names.es_index, {"query": {"ids": {"values": [flagged]}}}) == []
        [log] = list(change_log.find({"s_backupid": flagged}))
        assert log["s_coll"] == COLL and log["o_newinfo"] == {"extracttype": -1}
    log = server.log()
    assert f"记录保存 {record_id}: object_store not done" in log
    assert f"判重修改 {flagged}: index not done" in log
