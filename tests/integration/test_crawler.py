"""Crawler warnings and the data search through the real binary.

Warnings are seeded straight into `spider_warn_err` of the crawler store (`lua_db`); each test
gives its warnings a site of its own and lists them with a search for that site, so tests of the
module never see each other's warnings. Notices are read from the shared stand-ins by sequence
number and record id.
"""
import hashlib
import json
import re
import time

import pytest
import redis
from bson import Int64, ObjectId

from accounts_support import operator

BASE = "https://www.example.com"
# The data a page gives its script: a JSON block, never an inline script.
PAGE_DATA = re.compile(r'<script type="application/json" id="bo-page-data">(.*?)</script>', re.S)


@pytest.fixture
def lua(mongo, names):
    return mongo[names.lua]




def post(client, path, **form):
    reply = client.post(path, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json() if reply.content else None


def add_warning(lua, site, **fields):
    doc = {"ok": False, "repeat": False, "comeintime": Int64(int(time.time())), "site": site,
           "code": "a_code", "title": "预警", "data": {"title": "抓取标题"}}
    doc.update(fields)
    return str(lua["spider_warn_err"].insert_one(doc).inserted_id)


def warning(lua, warning_id):
    return lua["spider_warn_err"].find_one({"_id": ObjectId(warning_id)})


def last_seq(ctl, name):
    found = ctl.records(name)
    return found[-1]["seq"] if found else 0


def notices(ctl, name, since, record_id):
    return [r for r in ctl.records(name, since)
            if record_id in json.dumps(r.get("payload"), ensure_ascii=False)]


def wait_notices(ctl, name, since, record_id, count=1, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        found = notices(ctl, name, since, record_id)
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def content_sha(text):
    """The content fingerprint: tags, white space and punctuation removed, then SHA-256."""
    text = re.sub(r"<[^>]*>", "", text)
    text = re.sub(r"[\t\n\f\r \u3000\u2003\u00a0]", "", text)
    text = re.sub(r"[^0-9A-Za-z\u4e00-\u9fa5]+", "", text)
    return hashlib.sha256(text.encode()).hexdigest()


# --- the list ----------------------------------------------------------------------


def listed(client, site, **form):
    form.setdefault("search[value]", f"  ^{site}  ")  # trimmed, then a pattern
    form.setdefault("draw", "3")
    return post(client, "/lua/spiderwarn", **form)


def test_list_filters_window_and_search(logged_in, lua):
    site = "list-" + ObjectId().binary.hex()
    day = 1_700_000_000 - 1_700_000_000 % 86400
    ids = {
        "plain": add_warning(lua, site, comeintime=Int64(day)),
        "last second": add_warning(lua, site, comeintime=Int64(day + 86399)),
        "day before": add_warning(lua, site, comeintime=Int64(day - 1)),
        "day after": add_warning(lua, site, comeintime=Int64(day + 86400)),
        "repeat": add_warning(lua, site, repeat=True, comeintime=Int64(day + 5)),
        "resolved": add_warning(lua, site, ok=True),
        "by code": add_warning(lua, "other-site", code=f"{site}_code"),
    }
    cases = [
        ("repeat missing: non-duplicates only", {},
         {"plain", "last second", "day before", "day after", "by code"}),
        ("repeat 0", {"repeat": "0"}, {"plain", "last second", "day before", "day after",
                                       "by code"}),
        ("repeat 1", {"repeat": "1"}, {"repeat"}),
        ("repeat -1: both", {"repeat": "-1"},
         {"plain", "last second", "day before", "day after", "repeat", "by code"}),
        ("day window", {"repeat": "-1", "starttime": str(day)},
         {"plain", "last second", "repeat"}),
        ("search matches code", {"search[value]": f"{site}_c"}, {"by code"}),
    ]
    for name, form, expected in cases:
        reply = listed(logged_in, site, **form)
        got = {key for key, value in ids.items() if value in {w["_id"] for w in reply["data"]}}
        assert got == expected, name
        assert reply["recordsTotal"] == reply["recordsFiltered"] == len(expected), name
        assert reply["draw"] == 3
        assert all("data" not in w for w in reply["data"]), name


def test_list_sort_paging_and_unsafe_sort_keys(logged_in, lua):
    site = "sort-" + ObjectId().binary.hex()
    now = int(time.time())
    for n, title in enumerate(["c", "a", "b"]):
        add_warning(lua, site, title=title, comeintime=Int64(now - 100 + n))
    order = {"order[0][column]": "1", "order[0][dir]": "asc"}

    def titles(key, **form):
        reply = listed(logged_in, site, **{**order, "columns[1][data]": key, **form})
        return [w["title"] for w in reply["data"]]

    assert titles("title") == ["a", "b", "c"]
    # Keys that are no plain field name sort by comeintime.
    for key in ["$natural", "$where", "a..b", ".title", "title.", "ti tle", "title\u0000", ""]:
        assert titles(key) == ["c", "a", "b"], key
    assert titles("title", **{"order[0][dir]": "desc"}) == ["c", "b", "a"]
    assert titles("title", start="1", length="1") == ["b"]
    reply = listed(logged_in, site, **order, **{"columns[1][data]": "title"}, length="0")
    assert reply["recordsTotal"] == 3 and len(reply["data"]) == 3  # a default page


# --- one warning's page ------------------------------------------------------------


def test_edit_page_shows_the_cleaned_announcement(logged_in, lua):
    detail = "<p>正文 内容，abc</p><script>alert(1)</script>"
    warning_id = add_warning(lua, "edit", data={
        "_id": "crawler-id", "title": "抓取标题", "detail": detail,
        "contenthtml": "<div>原文</div>", "summary": "摘要", "_d": "comeintime", "T": "bidding",
        "publishdept": "", "l_np_publishtime": 1, "budget": 12.5})
    reply = logged_in.get("/lua/spideredit", params={"id": warning_id})
    assert reply.status_code == 200
    page = reply.text
    [script] = re.findall(PAGE_DATA, page)
    assert json.loads(script)["id"] == warning_id
    assert warning_id in script and content_sha(detail) in script
    for gone in ["crawler-id", "l_np_publishtime", "publishdept", '"_d"', '"T"', "原文"]:
        assert gone not in script, gone
    assert "抓取标题" in script and "12.5" in script
    # The bodies are text of their text areas, never markup of the page.
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    assert "<script>alert(1)</script>" not in page
    assert 'sandbox=""' in page

    for missing in [str(ObjectId()), "nonsense"]:
        reply = logged_in.get("/lua/spideredit", params={"id": missing})
        assert reply.status_code == 200
        [script] = re.findall(PAGE_DATA, reply.text)
        assert json.loads(script)["data"] == {}
        assert json.loads(script)["error"] == ""  # not there, which is no failure


# --- resolutions ---------------------------------------------------------------------


def saved(client, warning_id, stype=None, bid=None, update=None, marks=None, reasons="原因"):
    form = {"id": warning_id, "reasons": reasons}
    if stype is not None:
        form["stype"] = str(stype)
    if bid is not None:
        form["bid"] = bid
    if update is not None:
        form["update"] = update if isinstance(update, str) else json.dumps(update,
                                                                          ensure_ascii=False)
    if marks is not None:
        form["modifyinfo"] = json.dumps(marks, ensure_ascii=False)
    return post(client, "/lua/spiersave", **form)


def add_record(vt, **fields):
    doc = {"title": "原标题", "publishtime": Int64(1700000000), "area": "北京"}
    doc.update(fields)
    return str(vt["bidding"].insert_one(doc).inserted_id)


def test_nothing_to_do_ignores_the_rest(logged_in, lua, vt, change_log):
    record_id = add_record(vt)
    warning_id = add_warning(lua, "stype2")
    assert saved(logged_in, warning_id, 2, bid=record_id, update={"title": "不写"},
                 marks={"title": 1}) == {"rep": "", "success": True}
    w = warning(lua, warning_id)
    assert w["ok"] is True and w["state"] == 2 and w["reason"] == "无需修改或发布"
    assert "update" not in w and abs(w["updatetime"] - time.time()) < 60
    assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["title"] == "原标题"
    assert change_log.count_documents({"s_backupid": record_id}) == 0


def test_update_merges_stored_marks_and_tells_both_nodes(
        logged_in, backoffice, lua, vt, names, change_log, standins_ctl, redis_client):
    # The stored marks hold a project field (buyer): every later update tells the project
    # node, even though this one marks only summary.
    record_id = add_record(vt, modifyinfo={"buyer": "Veltro维护"}, budget=1.0)
    before = vt["bidding"].find_one({"_id": ObjectId(record_id)})
    warning_id = add_warning(lua, "update")
    purged = f"{names.prefix}_page_x_{record_id}"
    kept = f"{names.prefix}_page_x_other"
    for key in (purged, kept):
        redis_client.set(key, "cached")
    index_since = last_seq(standins_ctl, "index_node")
    project_since = last_seq(standins_ctl, "project_node")

    update = {"summary": "新摘要", "detail": "<p>a</p>", "publishtime": "1700000100",
              "budget": "12.5", "extracttype": "1", "dataging": 2.0, "infoformat": "x"}
    assert saved(logged_in, warning_id, 1, bid=record_id, update=update,
                 marks={"summary": True, "buyer": "新", "title": None},
                 reasons="按预警更新") == {"rep": "", "success": True}

    after = vt["bidding"].find_one({"_id": ObjectId(record_id)})
    assert after["summary"] == "新摘要"
    assert after["detail"] == "<p>a</p>"  # read unfiltered
    assert after["publishtime"] == 1700000100 and isinstance(after["publishtime"], Int64)
    assert after["budget"] == 12.5 and isinstance(after["budget"], float)
    assert after["extracttype"] == 1 and after["dataging"] == 2 and after["infoformat"] == 0
    assert "bidopentime" not in after  # keys not sent are not converted into being
    assert after["modifyinfo"] == {"summary": True, "buyer": "Veltro维护"}
    assert after["area"] == "北京"

    written = {k: after[k] for k in update}
    [log] = list(change_log.find({"s_backupid": record_id}))
    assert log["s_type"] == 2 and log["s_modifyreason"] == "按预警更新"
    assert log["s_coll"] == "bidding"
    assert log["s_modifyuser"] == logged_in.operator.name
    before.pop("_id")
    assert log["o_oldinfo"] == before
    assert log["o_newinfo"] == written  # without modifyinfo
    assert log["modifyinfo"] == {"summary": True, "buyer": "Veltro维护"}

    w = warning(lua, warning_id)
    assert w["ok"] is True and w["state"] == 1 and w["reason"] == "按预警更新"
    assert w["update"] == written

    [index] = wait_notices(standins_ctl, "index_node", index_since, record_id)
    assert index["payload"] == {"coll": "bidding", "query": {"_id": {"$gte": record_id,
                                                                     "$lte": record_id}},
                                "stype": "biddingall"}
    [project] = wait_notices(standins_ctl, "project_node", project_since, record_id)
    assert project["payload"] == {"coll": "bidding", "infoid": record_id, "stype": "updateInfo"}
    assert redis_client.get(purged) is None
    assert redis_client.get(kept) == "cached"
    redis_client.delete(kept)


def test_update_refusals_leave_the_warning_open(logged_in, lua, vt, change_log):
    record_id = add_record(vt)
    warning_id = add_warning(lua, "refusals")
    unknown = str(ObjectId())
    cases = [
        ({}, {"rep": "bidding id 为空", "success": False}),
        ({"bid": unknown}, {"rep": "未找到bidding数据,id:" + unknown, "success": False}),
        ({"bid": "abc"}, {"rep": "未找到bidding数据,id:abc", "success": False}),
        # A change the store refuses (the log entry is stored first, then taken back).
        ({"bid": record_id, "update": '{"_id": "x"}'},
         {"rep": "更新bidding失败,id:" + record_id, "success": False}),
        # A field path no store takes, in the log entry or the record.
        ({"bid": record_id, "update": '{"title.": "x"}'},
         {"rep": "修改记录写入失败，未做修改", "success": False}),
        # Each mark is written on a path of its own: a name that is no path is refused.
        ({"bid": record_id, "update": {"title": "x"}, "marks": {"a.b": 1}},
         {"rep": "字段名不可用，未做修改：a.b", "success": False}),
        ({"bid": record_id, "update": {"title": "x"}, "marks": {"$set": 1}},
         {"rep": "字段名不可用，未做修改：$set", "success": False}),
    ]
    for form, expected in cases:
        assert saved(logged_in, warning_id, 1, **form) == expected, form
    assert warning(lua, warning_id)["ok"] is False
    assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["title"] == "原标题"
    assert change_log.count_documents({"s_backupid": {"$in": [record_id, unknown]}}) == 0


def fingerprint_entry(stack, href):
    """The id the duplicate detection holds for an address."""
    digest = hashlib.sha256(href.encode()).hexdigest()
    host, port = stack.redis_addr
    with redis.Redis(host=host, port=port, db=int(digest[-1], 16),
                     decode_responses=True) as client:
        return client.get(digest)


def sha_entry(stack, sha):
    host, port = stack.redis_addr
    with redis.Redis(host=host, port=port, db=0, decode_responses=True) as client:
        return client.get(sha), client.ttl(sha)


def test_publish_as_new_records(logged_in, stack, lua, vt, change_log, standins_ctl):
    tag = ObjectId().binary.hex()
    cases = [
        # competehref "#" still gets the public address, and "#" is the registered address.
        ("compete #", 3, {"competehref": "#", "href": f"https://src.example.org/{tag}/1"},
         "#", lambda r: r["href"].startswith(BASE + "/article/content/")
         and r["competehref"] == "#"),
        ("iscompete", 5, {"href": f"https://src.example.org/{tag}/2", "iscompete": True},
         f"https://src.example.org/{tag}/2",
         lambda r: r["href"] == f"https://src.example.org/{tag}/2" and r["competehref"] == "#"),
        ("plain, no stype", None, {"href": f"https://src.example.org/{tag}/3",
                                   "iscompete": False},
         f"https://src.example.org/{tag}/3", lambda r: "competehref" not in r),
    ]
    index_since = last_seq(standins_ctl, "index_node")
    for name, stype, fields, address, check in cases:
        sha = hashlib.sha256((tag + name).encode()).hexdigest()
        warning_id = add_warning(lua, "publish")
        update = {"title": f"{tag} {name}", "s_sha": sha, "publishtime": 1700000000.0,
                  "modifyinfo": {"title": 1}, **fields}
        assert saved(logged_in, warning_id, stype, update=update,
                     reasons="发布") == {"rep": "", "success": True}, name
        [record] = list(vt["bidding"].find({"title": f"{tag} {name}"}))
        record_id = str(record["_id"])
        assert check(record), name
        assert "iscompete" not in record and record["modifyinfo"] == {}
        assert abs(record["comeintime"] - time.time()) < 60
        assert record["publishtime"] == 1700000000 and isinstance(record["publishtime"], Int64)
        assert fingerprint_entry(stack, address) == record_id, name
        found, ttl = sha_entry(stack, sha)
        assert found == record_id and ttl > 0, name
        [log] = list(change_log.find({"s_backupid": record_id}))
        assert log["s_type"] == 1 and log["s_modifyreason"] == "发布"
        assert log["s_coll"] == "bidding"
        assert log["o_oldinfo"] == {} and log["modifyinfo"] == {}
        assert log["o_newinfo"] == record
        w = warning(lua, warning_id)
        assert w["ok"] is True and w["state"] == (stype or 0) and w["update"] == record
    # No node hears of a published record. An update's index notice, sent after the
    # publications, bounds the wait for a notice that must not have come.
    sentinel = add_record(vt)
    assert saved(logged_in, add_warning(lua, "sentinel"), 1, bid=sentinel,
                 update={"summary": "哨兵"}, marks={"summary": 1}) == {"rep": "", "success": True}
    assert wait_notices(standins_ctl, "index_node", index_since, sentinel)
    assert [r for r in standins_ctl.records("index_node", index_since)
            if tag in json.dumps(r.get("payload"))] == []


def test_failed_insert_keeps_the_warning_open(backoffice_factory, stack, names, mongo, lua):
    # The records' store is unreachable; the warnings' store is not.
    server = backoffice_factory(vtmgo={"vtaddr": "127.0.0.1:1", "vtdbsize": 2,
                                       "vtdbname": names.vt, "vtcollname1": "bidding",
                                       "vtcollname2": "bidding_back"})
    with operator(server, mongo, names) as session:
        warning_id = add_warning(lua, "insert-fails")
        href = f"https://src.example.org/{ObjectId()}"
        reply = saved(session, warning_id, 3, update={"title": "发不出去", "href": href})
        assert reply["success"] is False and reply["rep"].startswith("新增bidding失败")
        w = warning(lua, warning_id)
        assert w["ok"] is False and "state" not in w
        # Nothing points the duplicate detection at a record that does not exist.
        assert fingerprint_entry(stack, href) is None


@pytest.mark.parametrize("setting, marks", [
    ("indexNode", {"summary": 1}),
    # The project node is needed only when the marks touch a project field.
    ("vt_pro_node", {"buyer": 1}),
])
def test_unusable_node_setting_refuses_the_update_before_any_write(
        setting, marks, backoffice_factory, names, mongo, lua, vt, change_log):
    server = backoffice_factory(**{setting: {"port": 1}})
    with operator(server, mongo, names) as session:
        record_id = add_record(vt)
        warning_id = add_warning(lua, "no-node")
        assert saved(session, warning_id, 1, bid=record_id, update={"title": "不应写入"},
                     marks=marks) == {"rep": "节点配置不可用，未写入任何数据", "success": False}
        assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["title"] == "原标题"
        assert warning(lua, warning_id)["ok"] is False
        assert change_log.count_documents({"s_backupid": record_id}) == 0
        assert setting in server.log()


def test_bulk_marking(logged_in, lua):
    first, second = add_warning(lua, "bulk"), add_warning(lua, "bulk")
    assert post(logged_in, "/lua/spiderupdate", state="4", ids=f"{first},,{second},") == {
        "success": True}
    for warning_id in (first, second):
        w = warning(lua, warning_id)
        assert w["ok"] is True and w["state"] == 4 and w["reason"] == "批量处理直接发布"
        assert "update" not in w
    assert post(logged_in, "/lua/spiderupdate", state="7", ids=first) == {"success": True}
    w = warning(lua, first)
    assert w["state"] == 7 and w["reason"] == "批量处理无需更新"
    third = add_warning(lua, "bulk")
    reply = post(logged_in, "/lua/spiderupdate", state="2", ids=",".join([third] * 1001))
    assert reply["success"] is False
    assert warning(lua, third)["ok"] is False


# --- data search ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def search_index(es, names, backoffice):
    """The index of the bidding records' search entries, with exact id and href fields."""
    index = names.es_index
    es.delete("/" + index)
    es.put("/" + index, json={"mappings": {"properties": {
        "id": {"type": "keyword"}, "href": {"type": "keyword"}}}}).raise_for_status()
    return index


def index_entry(es, index, record_id, href=""):
    es.put(f"/{index}/_doc/{record_id}", json={"id": record_id, "href": href},
           params={"refresh": "true"}).raise_for_status()


def search(client, stype, text):
    reply = post(client, "/lua/searchdata", stype=stype, text=text)
    assert list(reply) == ["data"]
    return reply["data"]


def test_search_by_title_with_index_states_and_limits(logged_in, es, search_index, vt, mongo,
                                                      names):
    title = f'标题 "{ObjectId()}"'  # quotation marks are part of the value
    states = {}
    for extracttype, indexed, state in [(None, True, "已生成"), (-1, False, "被判重"),
                                        (1, False, "ES异常"), (0, False, "未生成"),
                                        (None, False, "未生成"), (-1, True, "已生成")]:
        fields = {} if extracttype is None else {"extracttype": extracttype}
        record_id = add_record(vt, title=title, buyer="不返回", **fields)
        if indexed:
            index_entry(es, search_index, record_id)
        states[record_id] = state
    for n in range(24):
        add_record(vt, title=title)
    warn_ids = [str(mongo[names.lua]["spider_warn"].insert_one(
        {"title": title, "n": n}).inserted_id) for n in range(25)]

    hits = search(logged_in, "title", title)
    bidding = [h for h in hits if h["by"] == "bidding"]
    assert len(bidding) == 30 and hits[:30] == bidding
    for hit in bidding:
        assert "buyer" not in hit and hit["title"] == title
        assert hit["es"] == states.get(hit["_id"], "未生成"), hit
    warns = hits[30:]
    assert [h["by"] for h in warns] == ["spider_warn"] * 20
    assert [h["_id"] for h in warns] == warn_ids[::-1][:20]  # the 20 newest
    assert all("n" not in h and "es" not in h for h in warns)


def test_search_other_fields_and_places(logged_in, vt, mongo, names):
    sha = ObjectId().binary.hex()
    add_record(vt, s_sha=sha)  # bidding is searched by title and href only
    places = [(vt["bidding_file"], "bidding_file"),
              (mongo[names.lua]["spider_repeatdata"], "spider_repeatdata"),
              (mongo[names.lua]["spider_warn"], "spider_warn"),
              (mongo[names.lua]["data_bak"], "lua-data_bak"),
              (mongo[names.python]["data_bak"], "python-data_bak")]
    expected = []
    for coll, tag in places:
        ids = [str(coll.insert_one({"s_sha": sha, "title": tag}).inserted_id) for _ in range(2)]
        expected += [(tag, i) for i in reversed(ids)]
    hits = search(logged_in, "s_sha", sha)
    assert [(h["by"], h["_id"]) for h in hits] == expected
    # An operator is no field name.
    assert search(logged_in, "$where", "1") == []
    assert search(logged_in, "$or", sha) == []


def test_search_by_href_takes_ids_from_the_index(logged_in, es, search_index, vt):
    href = f'https://src.example.org/{ObjectId()}?q="x"}},"query":{{"match_all":{{}}}}'
    record_id = add_record(vt, href=href, extracttype=-1)
    index_entry(es, search_index, record_id, href)
    index_entry(es, search_index, str(ObjectId()), href)  # an entry without a record
    other = add_record(vt, href="https://src.example.org/other")
    index_entry(es, search_index, other, "https://src.example.org/other")
    hits = search(logged_in, "href", href)
    assert [(h["_id"], h["by"], h["es"]) for h in hits] == [(record_id, "bidding", "已生成")]
    assert set(hits[0]) <= {"_id", "title", "publishtime", "href", "extracttype", "by", "es"}


def test_data_view_tag_table(logged_in, vt, mongo, names):
    marker = "view-" + ObjectId().binary.hex()
    lua_db, py_db = mongo[names.lua], mongo[names.python]
    seeded = {}
    for coll, tag in [(vt["bidding"], "bidding"), (vt["bidding_file"], "bidding_file"),
                      (lua_db["data_bak"], "lua-data_bak"),
                      (py_db["data_bak"], "python-data_bak"),
                      (lua_db["spider_warn"], "spider_warn"),
                      (lua_db["a-b-c"], "a-b-c")]:
        seeded[tag] = str(coll.insert_one({"title": f"{marker} {tag}"}).inserted_id)
    stray = str(lua_db["data_bak"].insert_one({"title": f"{marker} stray"}).inserted_id)

    def view(coll, record_id):
        reply = logged_in.get("/lua/dataview", params={"coll": coll, "id": record_id})
        assert reply.status_code == 200
        [script] = re.findall(PAGE_DATA, reply.text)
        return script

    for tag, record_id in seeded.items():
        assert f"{marker} {tag}" in view(tag, record_id), tag
    for coll in ["other-data_bak", "lua-missing", "python-spider_warn"]:
        assert marker not in view(coll, stray), coll
    assert marker not in view("lua-data_bak", "not-an-id")
