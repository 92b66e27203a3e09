"""Records made by hand and the duplicate flag, through the real binary: the simple creation form,
the publishing form, the dictionaries it offers, and the correction of the flag.

The stand-ins are shared by every worker: their records are read by sequence number and by values
unique to each test, never by resetting them.
"""
import hashlib
import json
import re
import secrets
import time

import pytest
from bson import Int64, ObjectId

from accounts_support import operator as login

COLL = "bidding"  # the first record collection of the default configuration
BASE = "https://www.example.com"
BY_HAND = "Veltro维护"




# --- helpers ---------------------------------------------------------------------


def filter_detail(text):
    """The fingerprint's reduction: tags and white space out, then all but letters, digits and
    CJK ideographs."""
    text = re.sub(r"<[^>]*>", "", text)
    text = re.sub("[\t\n\f\r \u3000\u2003\u00a0]", "", text)
    return re.sub("[^0-9A-Za-z\u4e00-\u9fa5]+", "", text)


def sha(text):
    return hashlib.sha256(filter_detail(text).encode()).hexdigest()


def post(client, path, **form):
    reply = client.post(path, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json() if reply.content else None


def record_json(record):
    """As the pages send `data`: apostrophes escaped, since the form reads them as quotes."""
    return json.dumps(record, ensure_ascii=False).replace("'", "\\u0027")


def unique(label):
    return f"{label}-{secrets.token_hex(6)}"


def last_seq(ctl, name):
    found = ctl.records(name)
    return found[-1]["seq"] if found else 0


class Since:
    """What the stand-ins recorded after this point."""

    def __init__(self, ctl):
        self.ctl = ctl
        self.seq = {name: last_seq(ctl, name)
                    for name in ("bloom", "upload", "oss", "index_node", "project_node")}

    def records(self, name):
        return self.ctl.records(name, self.seq[name])

    def bloom_adds(self):
        return [tuple(r["args"]) for r in self.records("bloom") if r["command"] == "BF.ADD"]

    def uploads(self, record_id):
        return {r["fields"]["bucket_id"]: r for r in self.records("upload")
                if (r.get("fields") or {}).get("object_name") == record_id + ".txt"}

    def puts(self, record_id):
        return {r["bucket"]: r["text"] for r in self.records("oss")
                if r["method"] == "PUT" and r["object"] == record_id}

    def notices(self, name, record_id):
        return [r for r in self.records(name)
                if record_id in json.dumps(r.get("payload"), ensure_ascii=False)]

    def wait_notices(self, name, record_id, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            found = self.notices(name, record_id)
            if found or time.monotonic() > deadline:
                return found
            time.sleep(0.05)


def index_notice(record_id, coll):
    return {"coll": coll, "query": {"_id": {"$gte": record_id, "$lte": record_id}},
            "stype": "biddingall"}


def one_by_title(coll, title):
    found = list(coll.find({"title": title}))
    assert len(found) == 1, found
    return found[0]


def publish_reply(client, record):
    return post(client, "/service/vt/repair/pubSave", data=record_json(record))


def new_save_reply(client, record, detail="", contenthtml="", summary="", reasons="补录"):
    return post(client, "/service/vt/newSave", data=record_json(record), detail=detail,
                contenthtml=contenthtml, summary=summary, reasons=reasons)


def created(reply):
    """The id of the record a save reports stored: a stored record's reply says where it is."""
    assert reply["rep"] is True, reply
    assert re.fullmatch(r"[0-9a-f]{24}", reply["id"]) and reply["coll"] == COLL, reply
    return reply["id"]


def without_created(reply):
    """The reply without the new record's place, which only a stored record's reply gives."""
    if not isinstance(reply, dict):
        return reply
    if reply.get("rep") is True:
        created(reply)
        return {k: v for k, v in reply.items() if k not in ("id", "coll")}
    assert "id" not in reply and "coll" not in reply, reply
    return reply


def publish(client, record):
    return without_created(publish_reply(client, record))


def new_save(client, record, **form):
    return without_created(new_save_reply(client, record, **form))


def wait_for_index_notice(since, record_id):
    """A publish after the step under test: its notice bounds the wait for one that must not
    have come."""
    assert since.wait_notices("index_node", record_id)


# --- the simple creation form ----------------------------------------------------


def test_new_save_stores_the_cleaned_body_and_registers_after_the_insert(
        logged_in, vt, change_log, standins_ctl):
    since = Since(standins_ctl)
    title = unique("补录公告")
    href = f"https://src.example.org/{title}.html"
    form_id = str(ObjectId())
    sent = {"_id": form_id, "title": title, "site": "某某网", "href": href, "channel": "公告",
            "publishtime": 1700000000, "infoformat": "2", "extracttype": 1,
            "modifyinfo": {"title": 1}, "area": "北京", "note": "it's"}
    reply = new_save_reply(logged_in, sent, detail="<p>Hello</p><p>World</p>",
                     contenthtml="<p>原文</p>", summary="", reasons="漏采补录")

    record = one_by_title(vt[COLL], title)
    record_id = str(record["_id"])
    assert created(reply) == record_id
    assert record_id != form_id and vt[COLL].find_one({"_id": ObjectId(form_id)}) is None
    cleaned = record["detail"]
    assert record["s_sha"] == sha(cleaned)
    assert record["contenthtml"] == "<p>原文</p>"
    assert "summary" not in record  # only when sent
    assert record["note"] == "it's"  # the escaped apostrophe arrives as one
    assert record["spidercode"] == "sdxzbiddingsjzypc"
    assert record["dataging"] == 0 and record["detail_isvalidity"] == 1
    assert abs(record["comeintime"] - time.time()) < 60
    assert record["publishtime"] == 1700000000 and isinstance(record["publishtime"], Int64)
    assert record["infoformat"] == 2
    assert record["extracttype"] == 1 and record["modifyinfo"] == {"title": 1}  # as sent
    assert record["href"] == href and record["site"] == "某某网" and "competehref" not in record

    uploads = since.uploads(record_id)
    assert {k: (r["fields"]["gzip"], r["text"]) for k, r in uploads.items()} == {
        "detail": ("false", cleaned), "contenthtml": ("false", "<p>原文</p>")}
    assert since.puts(record_id) == {"vt-datadetail": cleaned, "vt-datahtml": "<p>原文</p>"}
    adds = since.bloom_adds()
    assert ("href", href) in adds and ("detail", filter_detail(cleaned)) in adds

    [log] = list(change_log.find({"s_backupid": record_id}))
    assert log["s_type"] == 1 and log["s_modifyreason"] == "漏采补录"
    assert log["s_modifyuser"] == logged_in.operator.name
    assert log["o_oldinfo"] == {} and log["o_newinfo"] == record
    assert "modifyinfo" not in log and log["s_coll"] == COLL

    # No notice for the simple form: a publish afterwards bounds the wait.
    after = unique("界标")
    after_id = created(publish_reply(logged_in, {"title": after, "detail": "x"}))
    assert after_id == str(one_by_title(vt[COLL], after)["_id"])
    wait_for_index_notice(since, after_id)
    assert since.notices("index_node", record_id) == []
    # The body pasted as HTML is stored cleaned.
    assert cleaned == "Hello<br/>World"


def test_new_save_of_a_competitor_and_the_defaults(logged_in, vt, standins_ctl):
    since = Since(standins_ctl)
    title = unique("竞品补录")
    source = f"https://rival.example.net/{title}"
    sent = {"title": title, "site": "竞品网站", "href": source, "competehref": "表单里的"}
    reply = new_save_reply(logged_in, sent, detail="正文", summary="摘要")

    record = one_by_title(vt[COLL], title)
    record_id = str(record["_id"])
    assert created(reply) == record_id
    # The derived source address wins over the form's key.
    assert record["competehref"] == source and record["href"] == "#"
    assert record["publishtime"] == 0 and isinstance(record["publishtime"], Int64)
    assert record["infoformat"] == 1
    assert record["summary"] == "摘要"
    assert record["contenthtml"] == ""  # set also when empty
    assert ("href", "#") in since.bloom_adds()
    # An empty body is not uploaded, but written to the object store all the same.
    assert set(since.uploads(record_id)) == {"detail"}
    assert since.puts(record_id) == {"vt-datadetail": "正文", "vt-datahtml": ""}


def test_new_save_refusals_write_nothing(logged_in, vt, change_log, standins_ctl):
    since = Since(standins_ctl)
    before = vt[COLL].count_documents({})
    logs = change_log.count_documents({})
    body = f"<p>{unique('拒绝')}</p>"
    cases = [
        ("data is a list", {"data": "[1, 2]"}),
        ("data is no JSON", {"data": "{title"}),
        ("data is a boolean", {"data": "true"}),
        ("data is null", {"data": "null"}),
        ("no data", {}),
    ]
    for name, form in cases:
        assert post(logged_in, "/service/vt/newSave", detail=body, contenthtml=body,
                    reasons="r", **form) == {"rep": False}, name
    assert vt[COLL].count_documents({}) == before
    assert change_log.count_documents({}) == logs
    assert not [r for r in since.records("upload") if r.get("text") == body]
    assert ("detail", filter_detail(body)) not in since.bloom_adds()


def test_new_save_refuses_a_body_beyond_the_cleaner_and_writes_nothing(logged_in, vt):
    title = unique("过深")
    reply = new_save(logged_in, {"title": title}, detail="<div>" * 60000 + "深")
    assert reply["rep"] is False and reply["msg"]
    assert vt[COLL].find_one({"title": title}) is None


def test_cleaning_preview_shows_what_a_save_stores(logged_in):
    reply = post(logged_in, "/service/vt/create/preview", detail="<p>Hello</p><p>World</p>")
    assert reply == {"data": {"detail": "Hello<br/>World", "s_sha": sha("Hello<br/>World")},
                     "rep": True}
    reply = logged_in.get("/service/vt/create/preview", params={"detail": "x"})
    assert reply.status_code == 200 and reply.content == b""


# A carriage return given as a reference right after <pre> goes, as in the records cleaned so
# far; the fingerprint is that of the cleaned text.
@pytest.mark.parametrize("body, cleaned", [
    ("<pre>&#13;K</pre>", "K"),
    ("<p>a</p><pre>&#13;&#13;b</pre>", "a<br/>&#13;b"),
    ("<pre><script>p{x:1}</style>&#13;\nx</pre>", "x"),
    ("<pre>&#10;c</pre>", "c"),
])
def test_cleaning_drops_a_break_opening_pre_and_fingerprints_what_is_left(logged_in, body,
                                                                          cleaned):
    reply = post(logged_in, "/service/vt/create/preview", detail=body)
    assert reply == {"data": {"detail": cleaned, "s_sha": sha(cleaned)}, "rep": True}


def test_failed_side_effects_keep_the_record_and_are_named_pending(
        backoffice_factory, mongo, names, vt, change_log, closed_port):
    # The upload service, the object store and the bloom filters cannot be reached: the
    # record and its log entry are stored all the same, and the reply names what waits.
    nowhere = f"127.0.0.1:{closed_port}"
    server = backoffice_factory(oss_service_domain=f"http://{nowhere}", oss_endpoint=nowhere,
                                redis_vt_add=f"href={nowhere},detail={nowhere}")
    with login(server, mongo, names) as session:
        title = unique("上传失败")
        assert new_save(session, {"title": title}, detail="正文", contenthtml="<p>h</p>") == {
            "rep": True, "pending": ["upload", "bloom", "object_store"]}
        record = one_by_title(vt[COLL], title)
        record_id = str(record["_id"])
        pub_title = unique("发布上传失败")
        # The publishing form writes no object itself.
        assert publish(session, {"title": pub_title, "detail": "正文"}) == {
            "rep": True, "pending": ["upload", "bloom"]}
        pub_id = str(one_by_title(vt[COLL], pub_title)["_id"])
    for rid in (record_id, pub_id):
        [log] = list(change_log.find({"s_backupid": rid}))
        assert log["s_type"] == 1 and log["s_coll"] == COLL
    log = server.log()
    assert f"RepairNewSave {record_id} 上传 OSS detail  失败" in log
    assert f"RepairNewSave {record_id} 上传 OSS contenthtml 失败" in log
    assert f"RepairPub {pub_id} 上传 OSS detail  失败" in log
    assert f"RepairPub {pub_id} 上传 OSS contenthtml" not in log  # none sent
    assert f"当前新增id： {record_id}" in log and f"当前新增id： {pub_id}" in log


# --- the publishing form ------------------------------------------------------------


def test_publish_converts_marks_and_announces(logged_in, vt, change_log, standins_ctl, es):
    since = Since(standins_ctl)
    title = unique("发布公告")
    source = f"https://rival.example.net/{title}"
    form_id = str(ObjectId())
    sent = {
        "_id": form_id, "title": title, "datatype": "竞品", "href": f"  {source}  ",
        "competehref": "表单里的", "buyer": "某医院", "winner": "甲公司,乙公司",
        "s_winner": "表单里的", "budget": "100", "bidamount": "", "publishtime": "1700000000",
        "detail": "a&#60;b&#62;\nc 招标", "contenthtml": "<p>x&#60;y\nz</p>", "area": "<b>北京</b>",
        "empty": "", "nothing": None, "modifyinfo": {"x": 1}, "winnerperson": "张三",
    }
    reply = publish_reply(logged_in, sent)

    record = one_by_title(vt[COLL], title)
    record_id = str(record["_id"])
    assert created(reply) == record_id
    assert record_id != form_id
    assert record["href"].startswith(BASE + "/article/content/")
    assert record["competehref"] == source
    assert "datatype" not in record and "winner" not in record
    assert record["s_winner"] == "甲公司,乙公司" and len(record["entidlist"]) == 2
    assert record["budget"] == 100.0 and isinstance(record["budget"], float)
    assert "bidamount" not in record and "empty" not in record and "nothing" not in record
    assert record["modifyinfo"] == {"buyer": BY_HAND, "s_winner": BY_HAND, "budget": BY_HAND}
    assert record["publishtime"] == 1700000000 and isinstance(record["publishtime"], Int64)
    assert record["detail"] == "a<b></br>c 招标"
    # Read unfiltered: angle brackets arrive as typed.
    assert record["contenthtml"] == "<p>x&#60;y</br>z</p>"
    assert record["s_sha"] == sha("a<b></br>c 招标")
    assert record["infoformat"] == 1 and record["extracttype"] == 0
    assert record["dataging"] == 0 and record["detail_isvalidity"] == 1
    assert record["spidercode"] == "sdxzbiddingsjzypc"
    assert record["area"] == "<b>北京</b>" and record["winnerperson"] == "张三"

    # Its own public address finds it.
    found = post(logged_in, "/service/vt/searchVturl", vturl=record["href"])
    assert [r["_id"] for r in found["data"]] == [record_id]

    adds = since.bloom_adds()
    assert ("href", source) in adds and ("detail", filter_detail(record["detail"])) in adds
    assert not any(add[0] == "href" and add[1].startswith(BASE) for add in adds)
    uploads = since.uploads(record_id)
    assert {k: r["text"] for k, r in uploads.items()} == {
        "detail": "a<b></br>c 招标", "contenthtml": "<p>x&#60;y</br>z</p>"}
    # Direct object-store writes belong to the simple form only.
    assert since.puts(record_id) == {}

    [log] = list(change_log.find({"s_backupid": record_id}))
    assert log["s_type"] == 1 and log["s_modifyreason"] == "Veltro直接新增数据"
    assert log["o_newinfo"] == record and log["s_modifyuser"] == logged_in.operator.name
    assert "o_oldinfo" not in log and "modifyinfo" not in log and log["s_coll"] == COLL

    [notice] = since.wait_notices("index_node", record_id)
    assert notice["payload"] == index_notice(record_id, COLL)
    assert since.notices("project_node", record_id) == []


def test_publish_of_an_ordinary_record_registers_its_own_address(logged_in, vt, standins_ctl):
    since = Since(standins_ctl)
    title = unique("普通发布")
    href = f"https://src.example.org/{title}"
    reply = publish_reply(logged_in, {"title": title, "href": href, "datatype": "招标",
                                      "detail": "正文"})
    record = one_by_title(vt[COLL], title)
    assert created(reply) == str(record["_id"])
    assert record["href"] == href and record["datatype"] == "招标"
    assert "publishtime" not in record and "modifyinfo" not in record
    assert "competehref" not in record
    assert ("href", href) in since.bloom_adds()


def test_publish_refusals_write_nothing(logged_in, vt, change_log):
    before = vt[COLL].count_documents({})
    logs = change_log.count_documents({})
    for data in ["[1]", "x", "true", "", "null"]:
        assert post(logged_in, "/service/vt/repair/pubSave", data=data) == {"rep": False}, data
    assert post(logged_in, "/service/vt/repair/pubSave") == {"rep": False}
    assert vt[COLL].count_documents({}) == before
    assert change_log.count_documents({}) == logs


# --- the duplicate flag -------------------------------------------------------------


def add_record(coll, **fields):
    doc = {"title": unique("判重"), "publishtime": Int64(1700000000)}
    doc.update(fields)
    return str(coll.insert_one(doc).inserted_id)


def test_flag_read_gives_the_three_fields_and_the_collection(logged_in, vt):
    rid = str(ObjectId())
    record_id = add_record(vt["bidding_back"], extracttype=-1, repeat_id=rid, area="北京")
    title = vt["bidding_back"].find_one({"_id": ObjectId(record_id)})["title"]
    assert post(logged_in, "/service/vt/editRepeat", _id=record_id, coll="bidding_back") == {
        "coll": "bidding_back", "rep": True,
        "data": {"extracttype": -1, "repeat_id": rid, "title": title}}
    assert post(logged_in, "/service/vt/editRepeat", _id=str(ObjectId()), coll=COLL) == {
        "coll": COLL, "data": {}, "rep": True}


def test_flag_refusals_write_nothing(logged_in, vt, change_log):
    one = add_record(vt[COLL], extracttype=1)
    dup = add_record(vt[COLL], extracttype=-1, repeat_id="r")
    good_rid = str(ObjectId())
    cases = [
        ("flag 0", {"_id": one, "etype": "0"}, "修改重复标记异常"),
        ("flag 2", {"_id": one, "etype": "2"}, "修改重复标记异常"),
        ("flag x", {"_id": one, "etype": "x"}, "修改重复标记异常"),
        ("flag unchanged", {"_id": one, "etype": "1"}, "数据无变更"),
        # The unchanged flag is refused before the id of the other record is looked at.
        ("unchanged before rid", {"_id": dup, "etype": "-1", "rid": "abc"}, "数据无变更"),
        ("rid malformed", {"_id": one, "etype": "-1", "rid": "abc"}, "重复数据id异常"),
        ("rid too long", {"_id": one, "etype": "-1", "rid": good_rid + "0"}, "重复数据id异常"),
        ("id malformed", {"_id": "abc", "etype": "1"}, "id格式不正确"),
        ("id empty", {"_id": "", "etype": "-1", "rid": good_rid}, "id格式不正确"),
    ]
    for name, form, msg in cases:
        assert post(logged_in, "/service/vt/editRepeat/save", coll=COLL, **form) == {
            "msg": msg, "rep": False}, name
    assert vt[COLL].find_one({"_id": ObjectId(one)})["extracttype"] == 1
    assert vt[COLL].find_one({"_id": ObjectId(dup)})["repeat_id"] == "r"
    assert change_log.count_documents({"s_backupid": {"$in": [one, dup, "abc", ""]}}) == 0


def test_flag_as_duplicate_leaves_the_search_and_sends_no_notice(
        logged_in, vt, es, names, change_log, standins_ctl):
    since = Since(standins_ctl)
    record_id = add_record(vt[COLL], extracttype=1, area="北京")
    before = vt[COLL].find_one({"_id": ObjectId(record_id)},
                               {"extracttype": 1, "repeat_id": 1, "title": 1})
    es.put(f"/{names.es_index}/_doc/{record_id}", json={"title": "x"},
           params={"refresh": "true"}).raise_for_status()
    rid = str(ObjectId())

    assert post(logged_in, "/service/vt/editRepeat/save", _id=record_id, coll=COLL,
                etype="-1", rid=rid) == {"rep": True}
    after = vt[COLL].find_one({"_id": ObjectId(record_id)})
    assert after["extracttype"] == -1 and after["repeat_id"] == rid
    assert es.search(names.es_index, {"query": {"ids": {"values": [record_id]}}}) == []
    [log] = list(change_log.find({"s_backupid": record_id}))
    assert log["s_type"] == 2 and log["s_modifyreason"] == "判重修改"
    assert log["o_oldinfo"] == before and log["o_newinfo"] == {"extracttype": -1}
    assert log["modifyinfo"] == "extracttype"
    assert log["s_modifyuser"] == logged_in.operator.name
    assert log["s_coll"] == COLL and "s_batchid" not in log

    back = add_record(vt[COLL], extracttype=-1)
    assert post(logged_in, "/service/vt/editRepeat/save", _id=back, coll=COLL,
                etype="1") == {"rep": True}
    wait_for_index_notice(since, back)
    assert since.notices("index_node", record_id) == []


def test_flag_as_original_keeps_repeat_id_and_announces(logged_in, vt, change_log,
                                                         standins_ctl):
    since = Since(standins_ctl)
    rid = str(ObjectId())
    record_id = add_record(vt["bidding_back"], extracttype=-1, repeat_id=rid)
    assert post(logged_in, "/service/vt/editRepeat/save", _id=record_id, coll="bidding_back",
                etype="1", rid="ignored") == {"rep": True}
    after = vt["bidding_back"].find_one({"_id": ObjectId(record_id)})
    assert after["extracttype"] == 1 and after["repeat_id"] == rid
    [notice] = since.wait_notices("index_node", record_id)
    assert notice["payload"] == index_notice(record_id, "bidding_back")
    [log] = list(change_log.find({"s_backupid": record_id}))
    assert log["o_newinfo"] == {"extracttype": 1}
    assert log["o_oldinfo"]["repeat_id"] == rid and log["o_oldinfo"]["extracttype"] == -1


def test_flag_of_an_absent_record_is_refused_and_logs_nothing(logged_in, vt, change_log):
    missing = str(ObjectId())
    absent = {"msg": "记录不存在，未做修改", "rep": False}
    for etype, rid in [("-1", str(ObjectId())), ("1", "")]:
        assert post(logged_in, "/service/vt/editRepeat/save", _id=missing, coll=COLL,
                    etype=etype, rid=rid) == absent, etype
    # A record of another record collection is not the one named.
    elsewhere = add_record(vt["bidding_back"], extracttype=1)
    assert post(logged_in, "/service/vt/editRepeat/save", _id=elsewhere, coll=COLL,
                etype="-1", rid=str(ObjectId())) == absent
    assert vt[COLL].find_one({"_id": ObjectId(missing)}) is None
    assert vt["bidding_back"].find_one({"_id": ObjectId(elsewhere)})["extracttype"] == 1
    assert change_log.count_documents({"s_backupid": {"$in": [missing, elsewhere]}}) == 0


# --- a published-data store that cannot be reached -----------------------------------


def test_failed_writes_register_nothing_and_change_nothing(
        backoffice_factory, mongo, names, es, standins_ctl, closed_port):
    server = backoffice_factory(
        vtmgo={"vtaddr": f"127.0.0.1:{closed_port}", "vtdbsize": 2, "vtdbname": names.vt,
               "vtcollname1": COLL, "vtcollname2": "bidding_back"},
        store_connect_timeout_ms=300, store_reply_timeout_ms=500)
    since = Since(standins_ctl)
    with login(server, mongo, names) as session:
        title = unique("写入失败")
        href = f"https://src.example.org/{title}"
        # The log entry is written first and taken out again when the insert fails.
        assert new_save(session, {"title": title, "href": href}, detail="<p>失败正文</p>",
                        contenthtml="<p>h</p>") == {"rep": False, "msg": "写入失败，未做修改"}
        assert publish(session, {"title": title, "href": href + "/pub",
                                 "detail": "失败正文二"}) == {
            "rep": False, "msg": "写入失败，未做修改"}

        record_id = str(ObjectId())
        es.put(f"/{names.es_index}/_doc/{record_id}", json={"title": "x"},
               params={"refresh": "true"}).raise_for_status()
        # The read fails first: nothing is written, nothing is deleted, nothing is sent.
        read_failed = {"msg": "读取失败，未做修改", "rep": False}
        assert post(session, "/service/vt/editRepeat/save", _id=record_id, coll=COLL,
                    etype="-1", rid=str(ObjectId())) == read_failed
        assert post(session, "/service/vt/editRepeat/save", _id=record_id, coll=COLL,
                    etype="1") == read_failed

    assert not [a for a in since.bloom_adds() if title in a[1] or "失败正文" in a[1]]
    assert not [r for r in since.records("upload")
                if "失败正文" in (r.get("text") or "")]
    # A flag that was not stored keeps the record in the search.
    assert len(es.search(names.es_index, {"query": {"ids": {"values": [record_id]}}})) == 1
    assert since.notices("index_node", record_id) == []
    assert mongo[names.main]["vt_modify_log"].count_documents(
        {"s_backupid": record_id}) == 0
    assert mongo[names.main]["vt_modify_log"].count_documents({"o_newinfo.title": title}) == 0
