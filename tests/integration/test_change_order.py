"""The order of a change in creation, publishing, attachment repair and project repair, through
the real binary: the node a change sends to is checked before anything is written, the log
entry is stored before the change, and a change whose log entry cannot be stored is not made.

Each test runs servers of its own; the one that stops a store uses a private MongoDB
(private_stores.py) for the main store and is `serial`.
"""
import json

import pymongo
import pytest
from bson import ObjectId

from accounts_support import log_in, new_email, operator
from conftest import add_operator, wait_until
from private_stores import private_stores
from test_create import COLL, Since, filter_detail, new_save, publish, unique
from test_records_repair import upfile

NODE_UNUSABLE = "节点配置不可用，未写入任何数据"
LOG_FAILED = "修改记录写入失败，未做修改"
WRITE_FAILED = "写入失败，未做修改"


def post(client, path, **form):
    reply = client.post(path, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json()


def project_save(session, pid, buyer):
    marks = json.dumps({"buyer": buyer}, ensure_ascii=False)
    return post(session, "/service/vt/repair/pro/save", pid=pid, oldData="{}", newData=marks,
                modifyinfo=marks)


def project_notices(since, pid):
    return [r for r in since.records("project_node") if pid in json.dumps(r.get("payload"))]


# The node settings no notice can leave with.
UNUSABLE = [
    ("no setting", None),
    ("no addr", {"port": 1}),
    ("port 0", {"addr": "127.0.0.1", "port": 0}),
    ("a host name", {"addr": "localhost", "port": 1}),
]


@pytest.mark.parametrize("setting", [s for _, s in UNUSABLE], ids=[n for n, _ in UNUSABLE])
def test_an_unusable_node_refuses_publish_and_project_save_before_any_write(
        backoffice_factory, mongo, names, standins_ctl, setting):
    """A publish after a late node check used to store the record and answer nothing, so a
    retry made a second one; a project save logged a change the node never heard of."""
    server = backoffice_factory(indexNode=setting, vt_pro_node=setting)
    since = Since(standins_ctl)
    title, pid = unique("节点不可用"), str(ObjectId())
    with operator(server, mongo, names) as session:
        body = f"正文{title}"
        assert publish(session, {"title": title, "href": f"https://src.example.org/{title}",
                                 "detail": body, "winner": "甲公司"}) == {
            "rep": False, "msg": NODE_UNUSABLE}
        assert project_save(session, pid, title) == {"rep": False, "msg": NODE_UNUSABLE}
        # The simple form sends no notice: it does not need the node.
        assert new_save(session, {"title": title + "-simple"}, detail="x") == {"rep": True}

    assert mongo[names.vt][COLL].count_documents({"title": title}) == 0
    main = mongo[names.main]
    assert main["vt_modify_log"].count_documents({"o_newinfo.title": title}) == 0
    assert main["vt_pro_modify_log"].count_documents({"s_backupid": pid}) == 0
    # Registrations and uploads are made by the request itself, before its reply.
    assert ("detail", filter_detail(body)) not in since.bloom_adds()
    assert not [r for r in since.records("upload") if r.get("text") == body]
    assert "refused, nothing written" in server.log()


# --- the main store down ------------------------------------------------------------


@pytest.fixture(scope="module")
def private(tmp_path_factory):
    with private_stores(tmp_path_factory.mktemp("private-main")) as stores:
        yield stores


@pytest.mark.serial
def test_no_change_is_made_while_its_log_cannot_be_written(
        backoffice_factory, private, mongo, names, standins_ctl):
    """The change logs live in the main store; the records in the shared one. With the main
    store stopped each change stops before it is made, and is made once the store is back."""
    server = backoffice_factory(mgodb=private.mongo_addr, store_connect_timeout_ms=500,
                                store_reply_timeout_ms=1500)
    pmongo = pymongo.MongoClient(private.mongo_uri, serverSelectionTimeoutMS=10000)
    op = add_operator(pmongo, names, server.config, new_email("logdown"), "Log-Down-Pw1")
    session, checked = log_in(server, op.email, op.password)
    assert checked
    vt = mongo[names.vt][COLL]
    attached = {"title": "t", "projectinfo": {"attachments": {"1": {"filename": "k"}}}}
    record_id = str(vt.insert_one(dict(attached)).inserted_id)
    title, pid = unique("日志不可写"), str(ObjectId())
    since = Since(standins_ctl)

    simple, pub = f"正文{title}", f"发布正文{title}"
    changes = [
        ("simple form", lambda: new_save(session, {"title": title}, detail=simple), LOG_FAILED),
        ("publishing form", lambda: publish(session, {"title": title + "-pub", "detail": pub}),
         LOG_FAILED),
        ("attachment repair", lambda: upfile(session, record_id, [{"filename": "a.pdf"}],
                                             [("a.pdf", title.encode())]), LOG_FAILED),
        # The project log entry is the change itself.
        ("project repair", lambda: project_save(session, pid, title), WRITE_FAILED),
    ]

    private.stop("ferretdb")
    try:
        for name, change, msg in changes:
            assert change() == {"rep": False, "msg": msg}, name
        assert vt.count_documents({"title": {"$in": [title, title + "-pub"]}}) == 0
        after = vt.find_one({"_id": ObjectId(record_id)})
        after.pop("_id")
        assert after == attached
        # Registrations are made by the request itself, before its reply.
        adds = since.bloom_adds()
        assert ("detail", filter_detail(simple)) not in adds
        assert ("detail", filter_detail(pub)) not in adds
    finally:
        private.start("ferretdb")

    # Once the store is back the same changes are made. A change refused meanwhile leaves
    # nothing, so the first is tried until the server's pool has reconnected.
    wait_until("the main store to be used again", lambda: changes[0][1]()["rep"])
    for name, change, _ in changes[1:]:
        assert change() == {"rep": True}, name
    # This save's project notice bounds the wait for one from the refused save.
    [notice] = wait_until("the project notice", lambda: project_notices(since, pid))
    assert notice["payload"]["pid"] == pid
    main = pmongo[names.main]
    assert main["vt_pro_modify_log"].count_documents({"s_backupid": pid}) == 1
    assert main["vt_upfile_log"].count_documents({"infoid": record_id}) == 1
    for t in (title, title + "-pub"):
        record_ids = [str(r["_id"]) for r in vt.find({"title": t})]
        assert len(record_ids) == 1, t
        assert main["vt_modify_log"].count_documents({"s_backupid": record_ids[0]}) == 1, t
