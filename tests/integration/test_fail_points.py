"""Every handler that changes data, walked through a failure at each of its steps.

The server here is the test build (build-asan/backoffice, or $BO_FAIL_POINTS_BIN), which has the
fail points of common/fail_point.hpp compiled in: a store, index, cache, object-store, upload,
bloom or node call named by a point fails as if its server had refused it. Each row arms one
point, makes one change and proves that nothing was lost:

- "stop": the reply says the change was not made, the record is as it was and no log entry of
  the change is left;
- "side": the change was made, its log entry is stored, and the step that failed is named in the
  reply's "pending" and waits in the outbox.

Each row also proves that its point was reached, so no row passes by missing its step. The
server retries outbox entries only after an hour, so that each row sees its entry waiting; the
last test has every waiting entry retried with the points cleared and the outbox drains.
"""
import json
import os
from pathlib import Path

import pytest
from bson import Int64, ObjectId

from accounts_support import operator
from conftest import REPO, backoffice_config, standins_stack, start_backoffice, wait_until
from test_change_order import project_save
from test_create import new_save, publish, unique
from test_crawler import add_warning, saved as warning_saved
from test_records_repair import entry, upfile

BINARY = Path(os.environ.get("BO_FAIL_POINTS_BIN", REPO / "build-asan" / "backoffice"))
COLL = "bidding"
LOG = "vt_modify_log"
OUTBOX = "bo_outbox"


@pytest.fixture(scope="module")
def server(stack, names, standins_ctl, tmp_path_factory):
    config = backoffice_config(standins_stack(stack, standins_ctl), names, 0, 0)
    # Entries wait for the rows to see them; the last test has them retried.
    config.update(outbox_interval_ms=200, outbox_retry_first_ms=3_600_000,
                  outbox_retry_max_ms=3_600_000)
    server = start_backoffice(tmp_path_factory.mktemp("failpoints"), config, timeout=90,
                              binary=BINARY)
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="module")
def session(server, mongo, names):
    with operator(server, mongo, names) as s:
        reply = s.get("/debug/failpoints")
        if reply.status_code == 404:
            pytest.fail(f"{BINARY} has no fail points: build it with scripts/build asan",
                        pytrace=False)
        yield s


def test_fail_points_are_armed_by_the_super_user_with_a_post_only(server, session, mongo, names):
    for path in ("/debug/failpoints/arm", "/debug/failpoints/clear"):
        reply = session.get(path, params={"name": "mongo.read.bidding"})
        assert reply.status_code == 405 and reply.headers.get("Allow") == "POST", path
    with operator(server, mongo, names, role="1") as other:
        reply = other.post("/debug/failpoints/arm", data={"name": "mongo.read.bidding"})
        assert reply.status_code == 403, reply.text
    assert "mongo.read.bidding" not in session.get("/debug/failpoints").json()["points"]


class Points:
    def __init__(self, session):
        self.session = session

    def post(self, path, **form):
        reply = self.session.post(path, data=form)
        assert reply.status_code == 200 and reply.json() == {"rep": True}, reply.text

    def arm(self, name, skip=0, times=1):
        self.post("/debug/failpoints/arm", name=name, skip=str(skip), times=str(times))

    def clear(self):
        self.post("/debug/failpoints/clear")

    def failed(self, name):
        reply = self.session.get("/debug/failpoints")
        assert reply.status_code == 200, reply.text
        return reply.json()["points"].get(name, {}).get("failed", 0)


@pytest.fixture(scope="module")
def points(session):
    return Points(session)


def post(session, path, form, parts=None):
    reply = session.post(path, data=form, files=parts)
    assert reply.status_code == 200, reply.text
    return reply.json()


# --- the changes ---------------------------------------------------------------------
#
# A change is made on data of its own: `setup` stores what it needs and returns the change's
# context; `call` makes it; `stored` is what the change changes (None once gone); `logs` counts
# the log entries about it; `record` is the id its outbox entries carry.


class Change:
    log_db, log_coll = "main", LOG

    def __init__(self, dbs):
        self.dbs = dbs

    def made(self, reply):
        return reply.get("rep") is True

    def logs(self):
        return self.dbs[self.log_db][self.log_coll].count_documents({"s_backupid": self.record})


def new_record(dbs, **fields):
    doc = {"title": "原标题", "publishtime": Int64(1700000000), "area": "北京",
           "buyer": "某单位", "detail": "原正文"}
    doc.update(fields)
    return str(dbs["vt"][COLL].insert_one(doc).inserted_id)


class RecordChange(Change):
    def setup(self):
        self.record = new_record(self.dbs)

    def stored(self):
        doc = self.dbs["vt"][COLL].find_one({"_id": ObjectId(self.record)})
        if doc:
            doc.pop("modifytime", None)
        return doc


class Save(RecordChange):
    def call(self, s):
        return post(s, "/service/vt/save", {
            "id": self.record, "coll": COLL, "reasons": "修正",
            "data": json.dumps({"title": "新标题", "detail": "<p>新正文</p>"}, ensure_ascii=False),
            "modifyinfo": json.dumps({"title": 1, "detail": 1})})


class Delete(RecordChange):
    def call(self, s):
        return post(s, "/service/vt/delete", {"_id": self.record, "coll": COLL})


def rows(*row):
    return {"data": json.dumps(list(row), ensure_ascii=False)}


class BulkDelete(RecordChange):
    def call(self, s):
        return post(s, "/service/vt/delSave", rows({"_id": self.record}))


class BulkModify(RecordChange):
    def call(self, s):
        return post(s, "/service/vt/modifySave",
                    rows({"_id": self.record, "title": "批量标题", "buyer": "新单位"}))


class DuplicateFlag(RecordChange):
    def call(self, s):
        other = new_record(self.dbs, title="原件")
        return post(s, "/service/vt/editRepeat/save",
                    {"_id": self.record, "coll": COLL, "etype": "1", "rid": other})


class NewRecord(Change):
    """Creation and publishing: the record is found by its unique title."""

    def setup(self):
        self.title = unique("故障点")
        self.record = None

    def stored(self):
        found = list(self.dbs["vt"][COLL].find({"title": self.title}))
        if found:
            self.record = str(found[0]["_id"])
        return found

    def logs(self):
        return self.dbs["main"][LOG].count_documents({"o_newinfo.title": self.title})


class Create(NewRecord):
    def call(self, s):
        return new_save(s, {"title": self.title}, detail=f"正文{self.title}")


class Publish(NewRecord):
    def call(self, s):
        return publish(s, {"title": self.title, "href": f"https://src.example.org/{self.title}",
                           "detail": f"发布正文{self.title}", "winner": "甲公司"})


class CrawlerUpdate(RecordChange):
    def setup(self):
        super().setup()
        self.warning = add_warning(self.dbs["lua"], "failpoints")

    def made(self, reply):
        return reply.get("success") is True

    def call(self, s):
        return warning_saved(s, self.warning, 1, bid=self.record, update={"title": "预警标题"},
                             marks={"title": 1})


class CrawlerPublish(NewRecord):
    def setup(self):
        super().setup()
        self.warning = add_warning(self.dbs["lua"], "failpoints")

    def made(self, reply):
        return reply.get("success") is True

    def call(self, s):
        return warning_saved(s, self.warning, 3, update={
            "title": self.title, "href": f"https://src.example.org/{self.title}"})


class AttachmentRepair(RecordChange):
    log_coll = "vt_upfile_log"

    def logs(self):
        return self.dbs["main"][self.log_coll].count_documents({"infoid": self.record})

    def call(self, s):
        data = f"附件{self.record}".encode()
        return upfile(s, self.record, [entry("a.pdf", data)], [("a.pdf", data)])


class ProjectSave(Change):
    """The project log entry is the change itself."""
    log_coll = "vt_pro_modify_log"

    def setup(self):
        self.record = str(ObjectId())

    def stored(self):
        return self.logs()

    def call(self, s):
        return project_save(s, self.record, "新单位")


class OprdChange(Change):
    log_db, log_coll = "oprd", "oprd_log"

    def setup(self):
        self.record = str(self.dbs["oprd"]["oprd_bidding"].insert_one(
            {"title": "运营公告", "area": "北京", "publishtime": Int64(1700000000),
             "detail": "正文"}).inserted_id)

    def stored(self):
        return self.dbs["oprd"]["oprd_bidding"].find_one({"_id": ObjectId(self.record)})


class OprdSave(OprdChange):
    def call(self, s):
        return post(s, "/service/oprd/modify/save",
                    {"id": self.record, "data": json.dumps({"title": "运营新标题"},
                                                           ensure_ascii=False)})


class OprdDelete(OprdChange):
    def call(self, s):
        return post(s, "/service/oprd/del", {"_id": self.record})


class AccountWrite(Change):
    """Users, roles, menus and the monitor registry: no log entry, the write checked."""

    def logs(self):
        return 0

    def setup(self):
        main = self.dbs["main"]
        self.record = None
        self.user = str(main["user"].insert_one(
            {"s_name": "原名", "s_role": "1", "s_email": unique("u") + "@example.com"}
        ).inserted_id)
        self.app = str(main["app_list"].insert_one({"name": "原应用", "del": False}).inserted_id)

    def stored(self):
        main = self.dbs["main"]
        return (main["user"].find_one({"_id": ObjectId(self.user)}),
                main["app_list"].find_one({"_id": ObjectId(self.app)}),
                main["role"].count_documents({"name": "故障点角色"}))


class UserSave(AccountWrite):
    def call(self, s):
        return post(s, "/front/user/save", {"_id": self.user, "role": "1", "name": "新名",
                                            "email": unique("n") + "@example.com"})


class RoleCreate(AccountWrite):
    def call(self, s):
        return post(s, "/front/role/save", {"_id": "", "role_name": "故障点角色",
                                            "role_level": "fp" + ObjectId().binary.hex()[:6]})


class AppEdit(AccountWrite):
    def call(self, s):
        return post(s, "/service/app/monitor/edit", {"id": self.app, "data": json.dumps(
            {"name": "新应用", "ip_port": "127.0.0.1:9", "stype": 1, "timing": "5m",
             "status": 1})})


# --- the table ------------------------------------------------------------------------

STOP, SIDE = "stop", "side"

# (change, points to fail, outcome, pending name, outbox kind). A "stop" row whose log entry
# could not be taken back leaves the entry with its removal waiting in the outbox.
ROWS = [
    (Save, ["mongo.read.bidding"], STOP, None, None),
    (Save, ["mongo.insert.vt_modify_log"], STOP, None, None),
    (Save, ["mongo.update.bidding"], STOP, None, None),
    (Save, ["mongo.update.bidding", "mongo.delete.vt_modify_log"], STOP, None, "log_removal"),
    (Save, ["redis.keys.vt"], SIDE, "cache", "cache_purge"),
    (Save, ["node.indexNode"], SIDE, "notice", "node_notice"),
    (Save, ["oss.put.vt-datadetail"], SIDE, "object_store", "object_put"),
    (Save, ["mongo.update.bidding_modify_record"], SIDE, "history", "history"),
    (Delete, ["mongo.read.bidding"], STOP, None, None),
    (Delete, ["mongo.insert.vt_modify_log"], STOP, None, None),
    (Delete, ["mongo.delete.bidding"], STOP, None, None),
    (Delete, ["es.delete.bidding_temp"], SIDE, "index", "index_delete"),
    (Delete, ["node.vt_pro_node"], SIDE, "notice", "node_notice"),
    (Delete, ["redis.keys.vt"], SIDE, "cache", "cache_purge"),
    (BulkDelete, ["mongo.read.bidding"], STOP, None, None),
    (BulkDelete, ["mongo.insert.vt_modify_log"], STOP, None, None),
    (BulkDelete, ["mongo.delete.bidding"], STOP, None, None),
    (BulkDelete, ["es.delete.bidding_year"], SIDE, "index", "index_delete"),
    (BulkModify, ["mongo.read.bidding"], STOP, None, None),
    (BulkModify, ["mongo.insert.vt_modify_log"], STOP, None, None),
    (BulkModify, ["mongo.update.bidding"], STOP, None, None),
    (BulkModify, ["node.indexNode"], SIDE, "notice", "node_notice"),
    (BulkModify, ["redis.keys.vt"], SIDE, "cache", "cache_purge"),
    (DuplicateFlag, ["mongo.insert.vt_modify_log"], STOP, None, None),
    (DuplicateFlag, ["mongo.update.bidding"], STOP, None, None),
    (DuplicateFlag, ["node.indexNode"], SIDE, "notice", "node_notice"),
    (Create, ["mongo.insert.vt_modify_log"], STOP, None, None),
    (Create, ["mongo.insert.bidding"], STOP, None, None),
    (Create, ["upload.post"], SIDE, "upload", "upload"),
    (Create, ["bloom.add"], SIDE, "bloom", "bloom"),
    (Publish, ["mongo.insert.vt_modify_log"], STOP, None, None),
    (Publish, ["mongo.insert.bidding"], STOP, None, None),
    (Publish, ["node.indexNode"], SIDE, "notice", "node_notice"),
    (Publish, ["bloom.add"], SIDE, "bloom", "bloom"),
    (CrawlerUpdate, ["mongo.read.bidding"], STOP, None, None),
    (CrawlerUpdate, ["mongo.insert.vt_modify_log"], STOP, None, None),
    (CrawlerUpdate, ["mongo.update.bidding"], STOP, None, None),
    (CrawlerUpdate, ["node.indexNode"], SIDE, "notice", "node_notice"),
    (CrawlerUpdate, ["redis.keys.vt"], SIDE, "cache", "key_purge"),
    (CrawlerUpdate, ["mongo.update.spider_warn_err"], SIDE, "warning", "warning_tag"),
    (CrawlerPublish, ["mongo.insert.vt_modify_log"], STOP, None, None),
    (CrawlerPublish, ["mongo.insert.bidding"], STOP, None, None),
    (CrawlerPublish, ["redis.set.shaid"], SIDE, "bloom", "fingerprint"),
    (CrawlerPublish, ["mongo.update.spider_warn_err"], SIDE, "warning", "warning_tag"),
    (AttachmentRepair, ["mongo.read.bidding"], STOP, None, None),
    (AttachmentRepair, ["mongo.insert.vt_upfile_log"], STOP, None, None),
    (AttachmentRepair, ["mongo.update.bidding"], STOP, None, None),
    (ProjectSave, ["mongo.insert.vt_pro_modify_log"], STOP, None, None),
    (ProjectSave, ["node.vt_pro_node"], SIDE, "notice", "node_notice"),
    (OprdSave, ["mongo.read.oprd_bidding"], STOP, None, None),
    (OprdSave, ["mongo.insert.oprd_log"], STOP, None, None),
    (OprdSave, ["mongo.update.oprd_bidding"], STOP, None, None),
    (OprdSave, ["es.update.oprd_bidding_v1"], SIDE, "index", "search_index"),
    (OprdDelete, ["mongo.read.oprd_bidding"], STOP, None, None),
    (OprdDelete, ["mongo.insert.oprd_log"], STOP, None, None),
    (OprdDelete, ["mongo.delete.oprd_bidding"], STOP, None, None),
    (OprdDelete, ["es.delete.oprd_bidding_v1"], SIDE, "index", "search_index"),
    (UserSave, ["mongo.update.user"], STOP, None, None),
    (RoleCreate, ["mongo.insert.role"], STOP, None, None),
    (AppEdit, ["mongo.update.app_list"], STOP, None, None),
]


def row_id(row):
    change, failing, outcome, _, _ = row
    return f"{change.__name__}-{'+'.join(failing)}-{outcome}"


@pytest.fixture(scope="module")
def dbs(mongo, names):
    return {"vt": mongo[names.vt], "main": mongo[names.main], "oprd": mongo[names.oprd],
            "lua": mongo[names.lua]}


@pytest.mark.parametrize("change, failing, outcome, pending, kind", ROWS,
                         ids=[row_id(r) for r in ROWS])
def test_nothing_is_lost_when_a_step_fails(change, failing, outcome, pending, kind, session,
                                           points, dbs):
    c = change(dbs)
    c.setup()
    before, logs_before = c.stored(), c.logs()
    points.clear()
    for name in failing:
        points.arm(name)
    reply = c.call(session)
    for name in failing:
        assert points.failed(name) == 1, f"{name} was not reached: {reply}"
    points.clear()
    outbox = dbs["main"][OUTBOX]

    if outcome == STOP:
        assert not c.made(reply), reply
        assert "pending" not in reply, reply
        assert c.stored() == before
        if kind is None:
            assert c.logs() == logs_before
        else:
            # The entry of a change not made stays until the outbox has removed it.
            assert c.logs() == logs_before + 1
            assert [e["kind"] for e in outbox.find({"record": c.record})] == [kind]
        return

    assert c.made(reply), reply
    assert pending in reply.get("pending", []), reply
    after = c.stored()
    assert after != before
    assert c.logs() > logs_before
    waiting = [e["kind"] for e in outbox.find({"record": c.record, "state": "waiting"})]
    assert kind in waiting, waiting


def test_a_failed_scan_for_a_records_other_keys_waits_in_the_outbox(session, points, dbs):
    """That scan runs in the background after the reply; when it fails, the outbox has it."""
    c = Save(dbs)
    c.setup()
    points.clear()
    points.arm("redis.scan")
    assert c.call(session) == {"rep": True}
    outbox = dbs["main"][OUTBOX]
    wait_until("the scan's purge to wait in the outbox", lambda: outbox.count_documents(
        {"record": c.record, "kind": "record_keys_purge", "state": "waiting"}) == 1)
    assert points.failed("redis.scan") == 1


def test_every_waiting_step_is_done_once_the_faults_are_gone(session, points, dbs):
    """The steps the rows left waiting are done when tried again: none was a step that cannot
    succeed."""
    points.clear()
    outbox = dbs["main"][OUTBOX]
    ids = [str(e["_id"]) for e in outbox.find({"state": "waiting"})]
    assert ids
    for entry_id in ids:
        reply = session.post("/service/outbox/retry", data={"id": entry_id})
        assert reply.status_code == 200 and reply.json() == {"rep": True}, reply.text
    wait_until("the outbox to drain", lambda: outbox.count_documents({}) == 0)
