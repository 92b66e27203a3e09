"""Bidding records through the real binary: lookups, save, deletion and their notices.

The server of this module names its two record collections "bidding_one" and "bidding_two",
so that the fingerprint lookup (which reads "bidding") can be told apart from the first
collection it reports. Notices are read from the shared stand-ins by sequence number and
record id, never by resetting them.
"""
import base64
import json
import time
import urllib.parse

import pytest
import redis
from bson import Int64, ObjectId

from accounts_support import operator
from conftest import wait_until

COLL1, COLL2 = "bidding_one", "bidding_two"
BASE = "https://www.example.com"
ARTICLE_KEYS = {"content": ("se_key", "se2_key", "A"),
                "bdprivate": ("bse_key", "bse2_key", "B"),
                "mailprivate": ("ese_key", "ese2_key", "C")}


MORE = "bidding_more"  # a record collection named by the setting record_colls


@pytest.fixture(scope="module")
def backoffice(backoffice_factory, stack, names):
    return backoffice_factory(vtmgo={
        "vtaddr": stack.mongo_addr, "vtdbsize": 5, "vtdbname": names.vt,
        "vtcollname1": COLL1, "vtcollname2": COLL2}, record_colls=[MORE, "", 7, "system.x"])




@pytest.fixture(scope="module")
def qyxy_cache(stack):
    host, port = stack.redis_addr
    client = redis.Redis(host=host, port=port, db=4, decode_responses=True)
    yield client
    client.close()


# --- helpers ---------------------------------------------------------------------


def add_record(coll, **fields):
    doc = {"title": "招标公告", "publishtime": Int64(1700000000),
           "href": "https://src.example.org/notice/1.html", "area": "北京"}
    doc.update(fields)
    return str(coll.insert_one(doc).inserted_id)


def post(client, path, **form):
    reply = client.post(path, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json() if reply.content else None


def scramble_check(key, data):
    x = bytes(b ^ key.encode()[i % len(key)] for i, b in enumerate(data))
    total = sum(x) % 65536
    return base64.b64encode(x + bytes([total >> 8, total & 0xFF])).decode()


def article_url(config, kind, record_id):
    """A public article URL as the public site makes it, with the server's keys."""
    first, second, letter = ARTICLE_KEYS[kind]
    inner = scramble_check(config[first], record_id.encode())
    raw = letter + "Qz" + scramble_check(config[second], inner.encode())
    return f"{BASE}/article/{kind}/{urllib.parse.quote_plus(raw, safe='-_.~')}.html"


def compact(obj):
    """The payload encoding of the notices."""
    text = json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def last_seq(ctl, name):
    found = ctl.records(name)
    return found[-1]["seq"] if found else 0


def notices(ctl, name, since, record_id):
    return [r for r in ctl.records(name, since)
            if record_id in json.dumps(r.get("payload"), ensure_ascii=False)]


def assert_payload(record, expected):
    """The datagram carried exactly the compact encoding of expected."""
    assert record["framed"] and record["size"] == 1024 and record["type"] == 4
    assert record["payload"] == expected and record["canonical"] is True
    assert record["length"] == len(compact(expected).encode())


def wait_notices(ctl, name, since, record_id, count=1, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        found = notices(ctl, name, since, record_id)
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


# --- lookups ---------------------------------------------------------------------


def test_lookup_by_id_prefers_the_first_collection(logged_in, vt):
    only_one = add_record(vt[COLL1], title="只在一表")
    only_two = add_record(vt[COLL2], title="只在二表")
    both = add_record(vt[COLL1], title="一表副本")
    vt[COLL2].insert_one({"_id": ObjectId(both), "title": "二表副本"})

    cases = [(only_one, COLL1, "只在一表"), (only_two, COLL2, "只在二表"),
             (both, COLL1, "一表副本")]
    for record_id, coll, title in cases:
        reply = post(logged_in, "/service/vt/searchID", _id=record_id)
        assert list(reply) == ["data", "orgColl", "rep"]
        assert reply["rep"] is True and reply["orgColl"] == coll
        [record] = reply["data"]
        assert record["_id"] == record_id and record["title"] == title
        assert record["area"] == "北京"  # all fields
        assert record["vthref"].startswith(BASE + "/article/content/")
        assert record["vthref"].endswith(".html")


@pytest.mark.parametrize("path,form,msg", [
    ("/service/vt/searchID", {"_id": "abc"}, "id格式不正确"),
    ("/service/vt/searchID", {"_id": "5f1a2b3c4d5e6f7a8b9c0d1e"}, "未查询到数据"),
    ("/service/vt/searchSha", {"sha": ""}, "参数错误"),
    ("/service/vt/searchSha", {"sha": "f" * 64}, "未查询到数据"),
    ("/service/vt/searchVturl", {"vturl": BASE + "/nothing/here.html"}, "href格式不正确"),
    ("/service/vt/searchVturl", {"vturl": "%zz"}, "href格式不正确"),
])
def test_lookup_refusals(logged_in, path, form, msg):
    assert post(logged_in, path, **form) == {"msg": msg, "rep": False}


def test_lookup_by_fingerprint_reads_bidding_and_gives_twenty(logged_in, vt):
    sha = ObjectId().binary.hex() * 3  # unique to this test
    ids = {add_record(vt["bidding"], s_sha=sha, title=f"指纹 {n}", buyer="不返回")
           for n in range(25)}
    reply = post(logged_in, "/service/vt/searchSha", sha=sha)
    assert reply["rep"] is True
    # The first collection's name, although the search ran on "bidding".
    assert reply["orgColl"] == COLL1
    assert len(reply["data"]) == 20
    for record in reply["data"]:
        assert set(record) == {"_id", "title", "publishtime", "href", "vthref"}
        assert record["_id"] in ids


def test_lookup_by_public_url_forms(logged_in, backoffice, vt):
    record_id = add_record(vt[COLL2], title="链接查询")
    config = backoffice.config
    public = article_url(config, "content", record_id)
    bench = ("https://bench.example.com/page_workDesktop/work-bench/app?from=mail&link="
             + urllib.parse.quote(public, safe=""))
    mail = article_url(config, "mailprivate", record_id)
    finds = [
        public,
        public + "?utm=1&x=2",
        urllib.parse.quote(public, safe=""),
        bench,
        mail,
        article_url(config, "bdprivate", record_id),
    ]
    for url in finds:
        reply = post(logged_in, "/service/vt/searchVturl", vturl=url)
        assert reply["rep"] is True, url
        assert reply["orgColl"] == COLL2
        assert [r["_id"] for r in reply["data"]] == [record_id]
    # The mailprivate Article id under the content path fails its check.
    wrong_kind = mail.replace("/article/mailprivate/", "/article/content/")
    assert post(logged_in, "/service/vt/searchVturl", vturl=wrong_kind) == {
        "msg": "href格式不正确", "rep": False}


def test_vthref_finds_its_record_again(logged_in, vt):
    record_id = add_record(vt[COLL1], title="往返")
    seen = set()
    for _ in range(3):
        [record] = post(logged_in, "/service/vt/searchID", _id=record_id)["data"]
        seen.add(record["vthref"])
        again = post(logged_in, "/service/vt/searchVturl", vturl=record["vthref"])
        assert [r["_id"] for r in again["data"]] == [record_id]
    assert len(seen) >= 2  # two random letters in every Article id


# --- save --------------------------------------------------------------------------


def saved(client, record_id, coll, data, marks, reason="修正"):
    return post(client, "/service/vt/save", id=record_id, coll=coll,
                data=json.dumps(data, ensure_ascii=False),
                modifyinfo=json.dumps(marks, ensure_ascii=False), reasons=reason)


def test_save_writes_record_history_log_objects_and_notices(
        logged_in, backoffice, vt, mongo, names, change_log, standins_ctl, redis_client,
        qyxy_cache):
    tag = ObjectId().binary.hex()
    known, unknown = f"甲公司{tag}", f"乙公司{tag}"
    mongo[names.ent]["qyxy_std"].insert_many([
        {"_id": f"old-{tag}", "company_name": known, "updatetime": 1},
        {"_id": f"new-{tag}", "company_name": known, "updatetime": 2},
    ])
    record_id = add_record(vt[COLL2], title="旧标题", modifyinfo={"buyer": "Veltro维护"},
                           budget=1.0, s_winner="旧")
    before = vt[COLL2].find_one({"_id": ObjectId(record_id)})
    page_key = f"{names.prefix}_page_a_b_{record_id}"
    detail_key = f"{names.prefix}_detail:{record_id}:x"
    keep_key = f"{names.prefix}_page_a_b_other"
    for key in (page_key, detail_key, keep_key):
        redis_client.set(key, "cached")
    index_since = last_seq(standins_ctl, "index_node")
    project_since = last_seq(standins_ctl, "project_node")

    data = {
        "_id": "ignored", "title": "新标题<b>", "detail": "a<b>\nc", "contenthtml": "<p>x</p>",
        "budget": "12.5", "bidamount": 3, "publishtime": 1700000100.0, "bidopentime": "17",
        "extracttype": "1", "multipackage": 2.0, "dataging": 1,
        "s_winner": f"{known},,{unknown}", "summary": "摘要",
    }
    assert saved(logged_in, record_id, COLL2, data, {"title": True, "buyer": "新"},
                 reason="修正标题") == {"rep": True}

    after = vt[COLL2].find_one({"_id": ObjectId(record_id)})
    # Only the bodies get their angle brackets back; line feeds become breaks.
    assert after["title"] == "新标题&#60;b&#62;"
    assert after["detail"] == "a<b></br>c"
    assert after["contenthtml"] == "<p>x</p>"
    assert after["budget"] == 12.5 and isinstance(after["budget"], float)
    assert after["bidamount"] == 3.0 and isinstance(after["bidamount"], float)
    assert after["publishtime"] == 1700000100 and isinstance(after["publishtime"], Int64)
    assert after["bidopentime"] == 17 and isinstance(after["bidopentime"], Int64)
    assert after["extracttype"] == 1 and after["multipackage"] == 2
    assert isinstance(after["dataging"], float)  # not converted by a save
    assert after["entidlist"] == [f"new-{tag}", "-"]
    assert after["modifyinfo"] == {"title": True, "buyer": "Veltro维护"}
    assert abs(after["modifytime"] - time.time()) < 60
    assert after["area"] == "北京"  # fields not sent stay
    # The register's answer is cached; a name found nowhere is not.
    assert json.loads(qyxy_cache.get(known)) == f"new-{tag}"
    assert qyxy_cache.get(unknown) is None

    [history] = list(vt["bidding_modify_record"].find({"_id": ObjectId(record_id)}))
    [entry] = history["modify"]
    assert "s_winner" not in entry and "_id" not in entry
    assert entry["budget"] == 12.5 and entry["publishtime"] == 1700000100
    assert entry["title"] == "新标题&#60;b&#62;" and entry["modifypath"] == "Veltro维护"
    assert entry["updatetime"] == history["updatetime"]

    [log] = list(change_log.find({"s_backupid": record_id}))
    assert log["s_type"] == 2 and log["s_modifyreason"] == "修正标题"
    assert log["s_modifyuser"] == logged_in.operator.name
    before.pop("_id")
    assert log["o_oldinfo"] == before
    assert log["o_newinfo"]["modifyinfo"] == after["modifyinfo"]
    assert log["o_newinfo"]["entidlist"] == after["entidlist"]
    assert "modifytime" in log["o_newinfo"] and "_id" not in log["o_newinfo"]
    assert log["modifyinfo"] == {"title": True, "buyer": "Veltro维护"}
    assert log["s_coll"] == COLL2 and "s_batchid" not in log

    objects = {(o["bucket"], o["object"]) for o in standins_ctl.objects()}
    assert ("vt-datadetail", record_id) in objects
    assert ("vt-datahtml", record_id) in objects
    puts = [r for r in standins_ctl.records("oss") if r["object"] == record_id
            and r["method"] == "PUT"]
    assert {r["bucket"]: r["text"] for r in puts} == {
        "vt-datadetail": "a<b></br>c", "vt-datahtml": "<p>x</p>"}

    [index] = wait_notices(standins_ctl, "index_node", index_since, record_id)
    assert_payload(index, {"coll": COLL2, "query": {"_id": {"$gte": record_id,
                                                            "$lte": record_id}},
                           "stype": "biddingall"})
    [project] = wait_notices(standins_ctl, "project_node", project_since, record_id)
    assert_payload(project, {"coll": COLL2, "infoid": record_id, "stype": "updateInfo"})

    assert redis_client.get(page_key) is None  # purged before the reply
    # In the background.
    wait_until("the detail purged", lambda: redis_client.get(detail_key) is None)
    assert redis_client.get(keep_key) == "cached"
    redis_client.delete(keep_key)
    qyxy_cache.delete(known)


def test_second_save_appends_history_and_only_project_fields_tell_the_project_node(
        logged_in, vt, standins_ctl, search_indexes):
    record_id = add_record(vt[COLL1])
    sentinel = add_record(vt[COLL1])
    project_since = last_seq(standins_ctl, "project_node")
    index_since = last_seq(standins_ctl, "index_node")

    # No project field among the marks: the index notice alone.
    assert saved(logged_in, record_id, COLL1, {"summary": "只改摘要"}, {"summary": 1}) == {
        "rep": True}
    first = vt["bidding_modify_record"].find_one({"_id": ObjectId(record_id)})
    time.sleep(1.1)  # a later second for updatetime
    assert saved(logged_in, record_id, COLL1, {"budget": 5}, {"budget": 1}) == {"rep": True}
    # A deletion's notice, sent after both saves, bounds the wait for a notice that must not
    # have come.
    assert post(logged_in, "/service/vt/delete", _id=sentinel, coll=COLL1) == {"rep": True}
    assert wait_notices(standins_ctl, "project_node", project_since, sentinel)

    assert len(notices(standins_ctl, "index_node", index_since, record_id)) == 2
    [update] = notices(standins_ctl, "project_node", project_since, record_id)
    assert update["payload"]["stype"] == "updateInfo"

    history = vt["bidding_modify_record"].find_one({"_id": ObjectId(record_id)})
    assert [set(e) - {"updatetime", "modifypath"} for e in history["modify"]] == [
        {"summary"}, {"budget"}]
    assert history["updatetime"] > first["updatetime"]
    assert history["updatetime"] == history["modify"][1]["updatetime"]
    # The marks only grow.
    assert vt[COLL1].find_one({"_id": ObjectId(record_id)})["modifyinfo"] == {
        "summary": 1, "budget": 1}


def test_save_refusals_write_nothing(logged_in, vt, change_log):
    record_id = add_record(vt[COLL1], title="不变")
    good = {"id": record_id, "coll": COLL1, "data": json.dumps({"title": "变"}),
            "modifyinfo": json.dumps({"title": True}), "reasons": "r"}
    cases = [
        ("id is no object id", {"id": "abc"}, {"rep": False}),
        ("id too long", {"id": record_id + "0"}, {"rep": False}),
        ("empty marks", {"modifyinfo": "{}"}, {"rep": False}),
        ("null marks only", {"modifyinfo": '{"title": null}'}, {"rep": False}),
        ("marks not JSON", {"modifyinfo": "{title"}, {"rep": False}),
        ("data not JSON", {"data": "[1, 2]"}, None),
        ("neither readable", {"data": "x", "modifyinfo": "x"}, {"rep": False}),
    ]
    for name, change, expected in cases:
        assert post(logged_in, "/service/vt/save", **{**good, **change}) == expected, name
    assert vt[COLL1].find_one({"_id": ObjectId(record_id)})["title"] == "不变"
    assert vt["bidding_modify_record"].find_one({"_id": ObjectId(record_id)}) is None
    assert change_log.count_documents({"s_backupid": record_id}) == 0
    zero = ObjectId("0" * 24)
    assert vt[COLL1].find_one({"_id": zero}) is None
    assert vt["bidding_modify_record"].find_one({"_id": zero}) is None


def test_save_of_an_unknown_id_creates_the_record(logged_in, vt, change_log):
    record_id = str(ObjectId())
    assert saved(logged_in, record_id, COLL2, {"title": "新建"}, {"title": 1}) == {"rep": True}
    created = vt[COLL2].find_one({"_id": ObjectId(record_id)})
    assert created["title"] == "新建" and created["modifyinfo"] == {"title": 1}
    log = change_log.find_one({"s_backupid": record_id})
    assert log["o_oldinfo"] == {} and log["s_coll"] == COLL2


# --- record collections only ---------------------------------------------------------


REFUSED_COLLS = ["bidding_modify_record", "users", "vt_modify_log", "", "bidding$x",
                 "system.users", "bidding.x", "system.x", "Bidding", " bidding"]


def coll_requests(record_id, other_id, coll):
    """(method, path, form) of every route that names a collection."""
    return [
        ("POST", "/service/vt/save", {"id": record_id, "coll": coll, "reasons": "r",
                                      "data": json.dumps({"title": "改写"}),
                                      "modifyinfo": json.dumps({"title": True})}),
        ("POST", "/service/vt/delete", {"_id": record_id, "coll": coll}),
        ("POST", "/service/vt/editRepeat", {"_id": record_id, "coll": coll}),
        ("POST", "/service/vt/editRepeat/save", {"_id": record_id, "coll": coll, "etype": "-1",
                                                 "rid": other_id}),
        ("GET", "/service/vt/edit", {"id": record_id, "coll": coll}),
    ]


def test_routes_reach_record_collections_only(logged_in, vt, mongo, names, change_log):
    secret = "秘密" + ObjectId().binary.hex()
    record_id, other_id = str(ObjectId()), str(ObjectId())
    for coll in ["bidding_modify_record", "users", "vt_modify_log", "bidding.x"]:
        vt[coll].insert_one({"_id": ObjectId(record_id), "title": secret, "extracttype": 1,
                             "modify": [secret]})
    before = {c: list(vt[c].find().sort("_id", 1)) for c in vt.list_collection_names()}
    logs = change_log.count_documents({})

    wrong = []
    for coll in REFUSED_COLLS:
        for method, path, form in coll_requests(record_id, other_id, coll):
            if method == "GET":
                reply = logged_in.get(path, params=form)
                refused = reply.status_code == 400 and "集合名不正确" in reply.text
            else:
                reply = logged_in.post(path, data=form)
                refused = reply.json() == {"msg": "集合名不正确", "rep": False}
            if not refused or secret in reply.text:
                wrong.append((coll, path, reply.status_code, reply.text[:200]))
    assert wrong == []
    after = {c: list(vt[c].find().sort("_id", 1)) for c in vt.list_collection_names()}
    assert after == before
    assert change_log.count_documents({}) == logs


@pytest.mark.parametrize("coll", [COLL1, COLL2, "bidding", "bidding_back", MORE])
def test_record_collections_are_accepted(logged_in, vt, coll):
    record_id = add_record(vt[coll], title="旧", extracttype=1, detail="旧正文")
    assert post(logged_in, "/service/vt/editRepeat", _id=record_id, coll=coll)["data"] == {
        "extracttype": 1, "title": "旧"}
    page = logged_in.get("/service/vt/edit", params={"id": record_id, "coll": coll})
    assert page.status_code == 200 and "旧正文" in page.text
    assert saved(logged_in, record_id, coll, {"title": "新"}, {"title": True}) == {"rep": True}
    assert vt[coll].find_one({"_id": ObjectId(record_id)})["title"] == "新"


# --- deletion --------------------------------------------------------------------


SEARCH_INDEXES = ["bidding_temp", "bidding_year", "bidding_free"]


@pytest.fixture(scope="module")
def search_indexes(es, names):
    """Every index a deletion removes entries from exists: a missing one fails the deletion's
    index step, which the reply then names as pending."""
    indexes = [names.es_index] + SEARCH_INDEXES
    for index in indexes:
        reply = es.put("/" + index)
        assert reply.status_code == 200 or "already_exists" in reply.text, reply.text
    return indexes


def test_delete_removes_everywhere_and_keeps_the_record_in_the_log(
        logged_in, vt, es, names, change_log, standins_ctl, redis_client, search_indexes):
    record_id = add_record(vt[COLL2], title="待删除", modifyinfo={"title": 1})
    record = vt[COLL2].find_one({"_id": ObjectId(record_id)})
    indexes = search_indexes
    for index in indexes:
        es.put(f"/{index}/_doc/{record_id}", json={"title": "待删除"},
               params={"refresh": "true"}).raise_for_status()
    page_key = f"{names.prefix}_page_1_2_{record_id}"
    other_key = f"{names.prefix}:{record_id}"
    redis_client.set(page_key, "x")
    redis_client.set(other_key, "x")
    project_since = last_seq(standins_ctl, "project_node")
    index_since = last_seq(standins_ctl, "index_node")

    assert post(logged_in, "/service/vt/delete", _id=record_id, coll=COLL2) == {"rep": True}

    assert vt[COLL2].find_one({"_id": ObjectId(record_id)}) is None
    for index in indexes:
        assert es.search(index, {"query": {"ids": {"values": [record_id]}}}) == [], index
    assert redis_client.get(page_key) is None
    wait_until("the other key purged", lambda: redis_client.get(other_key) is None)
    [log] = list(change_log.find({"s_backupid": record_id}))
    assert log["s_type"] == 3 and log["s_modifyreason"] == "单条删除"
    assert log["modifyinfo"] == "删除数据"
    assert log["o_oldinfo"] == record  # the whole record, _id included
    assert "o_newinfo" not in log
    assert log["s_modifyuser"] == logged_in.operator.name
    assert log["s_coll"] == COLL2 and "s_batchid" not in log
    [notice] = wait_notices(standins_ctl, "project_node", project_since, record_id)
    assert_payload(notice, {"infoid": record_id, "stype": "deleteInfo"})
    assert notices(standins_ctl, "index_node", index_since, record_id) == []

    # Again: nothing is left to delete, so nothing is deleted, logged or told.
    assert post(logged_in, "/service/vt/delete", _id=record_id, coll=COLL2) == {
        "rep": False, "msg": "记录不存在，未做修改"}
    assert change_log.count_documents({"s_backupid": record_id}) == 1


def test_delete_refuses_a_malformed_id(logged_in, vt, change_log, redis_client, names):
    record_id = add_record(vt[COLL1])
    key = f"{names.prefix}_page_1_2_x"
    redis_client.set(key, "x")
    for bad in ["", "abc", record_id[:-1] + "g"]:
        assert post(logged_in, "/service/vt/delete", _id=bad, coll=COLL1) == {"rep": False}
    assert redis_client.get(key) == "x"
    assert change_log.count_documents({"s_type": 3, "s_backupid": {"$in": ["", "abc"]}}) == 0
    assert vt[COLL1].find_one({"_id": ObjectId(record_id)})
    redis_client.delete(key)


# --- a missing node setting ------------------------------------------------------


def test_missing_node_setting_refuses_the_save(
        backoffice_factory, stack, names, mongo, vt, change_log):
    server = backoffice_factory(
        vtmgo={"vtaddr": stack.mongo_addr, "vtdbsize": 2, "vtdbname": names.vt,
               "vtcollname1": COLL1, "vtcollname2": COLL2},
        indexNode=None, vt_pro_node={"port": 1})
    with operator(server, mongo, names) as session:
        saved_id = add_record(vt[COLL1])
        # Checked before anything is read or written: the notice could not be sent.
        assert post(session, "/service/vt/save", id=saved_id, coll=COLL1,
                    data=json.dumps({"title": "未写入"}), modifyinfo=json.dumps({"title": 1}),
                    reasons="r") == {"msg": "节点配置不可用，未写入任何数据", "rep": False}
        assert vt[COLL1].find_one({"_id": ObjectId(saved_id)})["title"] == "招标公告"
        assert change_log.count_documents({"s_backupid": saved_id}) == 0
        assert vt["bidding_modify_record"].find_one({"_id": ObjectId(saved_id)}) is None
        # A deletion refuses before it reads: test_record_deletes_faults.py.


@pytest.mark.parametrize("marks,node,why", [
    ({"title": 1}, "indexNode", "setting indexNode: port 0 is out of 1..65535"),
    ({"buyer": 1}, "vt_pro_node", "the addr of setting vt_pro_node is no IPv4 address"),
])
def test_unusable_node_address_refuses_the_save_and_names_the_setting(
        backoffice_factory, stack, names, mongo, vt, change_log, marks, node, why):
    unusable = {"indexNode": {"addr": "127.0.0.1", "port": 0, "stype": "biddingall"},
                "vt_pro_node": {"addr": "localhost", "port": 1}}
    server = backoffice_factory(
        vtmgo={"vtaddr": stack.mongo_addr, "vtdbsize": 2, "vtdbname": names.vt,
               "vtcollname1": COLL1, "vtcollname2": COLL2},
        **{node: unusable[node]})
    with operator(server, mongo, names) as session:
        saved_id = add_record(vt[COLL1])
        assert post(session, "/service/vt/save", id=saved_id, coll=COLL1,
                    data=json.dumps({"title": "未写入", "buyer": "未写入"}),
                    modifyinfo=json.dumps(marks), reasons="r") == {
            "msg": "节点配置不可用，未写入任何数据", "rep": False}
        assert vt[COLL1].find_one({"_id": ObjectId(saved_id)})["title"] == "招标公告"
        assert change_log.count_documents({"s_backupid": saved_id}) == 0
        # The log names the setting, never its address.
        assert f"记录保存 {saved_id} refused, nothing written: {why}" in server.log()


# --- pages -----------------------------------------------------------------------


def test_pages_render(logged_in, vt):
    record_id = add_record(vt[COLL2], detail="正文<script>x</script>", contenthtml="<p>h</p>",
                           summary="摘要")
    for path in ["/service/vt/repair", "/service/vt/repair/redis"]:
        reply = logged_in.get(path)
        assert reply.status_code == 200 and "<html" in reply.text, path
    reply = logged_in.get("/service/vt/edit", params={"id": record_id, "coll": COLL2})
    assert reply.status_code == 200
    # Bodies arrive as text in their text areas, never as markup.
    assert "正文&lt;script&gt;x&lt;/script&gt;" in reply.text
    assert "<script>x</script>" not in reply.text
    assert record_id in reply.text
