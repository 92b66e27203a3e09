"""The data consoles through the real binary: operations data, the information finder, the
monitor registry, and the monitor task's pass at start-up.

The operations index has a fixed name shared with every other run on the stack, so its
entries are made under fresh ids and removed by id."""
import base64
import json
import time
import urllib.parse

import pytest
from bson import Int64, ObjectId

from accounts_support import operator
from conftest import Client, add_operator, scramble, wait_until

BASE = "https://www.example.com"
OPRD_INDEX = "oprd_bidding_v1"
ARTICLE_KEYS = {"content": ("se_key", "se2_key", "A"),
                "bdprivate": ("bse_key", "bse2_key", "B"),
                "mailprivate": ("ese_key", "ese2_key", "C")}


# --- helpers ---------------------------------------------------------------------


def post(client, path, **form):
    reply = client.post(path, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json() if reply.content else None


def scramble_check(key, data):
    x = bytes(b ^ key.encode()[i % len(key)] for i, b in enumerate(data))
    total = sum(x) % 65536
    return base64.b64encode(x + bytes([total >> 8, total & 0xFF])).decode()


def article_id(config, kind, record_id):
    first, second, letter = ARTICLE_KEYS[kind]
    inner = scramble_check(config[first], record_id.encode())
    return letter + "Qz" + scramble_check(config[second], inner.encode())


def article_url(config, kind, record_id):
    """A public article URL as the public site makes it, with the server's keys."""
    raw = article_id(config, kind, record_id)
    return f"{BASE}/article/{kind}/{urllib.parse.quote_plus(raw, safe='-_.~')}.html"


@pytest.fixture
def oprd(mongo, names):
    return mongo[names.oprd]


@pytest.fixture
def index_entries(es):
    """Puts operations index entries and removes them after the test."""
    made = []

    def put(record_id, doc):
        es.put(f"/{OPRD_INDEX}/_doc/{record_id}", params={"refresh": "true"},
               json=doc).raise_for_status()
        made.append(record_id)

    yield put
    for record_id in made:
        es.delete(f"/{OPRD_INDEX}/_doc/{record_id}", params={"refresh": "true"})


def index_entry(es, record_id):
    reply = es.get(f"/{OPRD_INDEX}/_doc/{record_id}")
    return reply.json().get("_source") if reply.status_code == 200 else None


def add_oprd(coll, **fields):
    doc = {"title": "运营公告", "area": "北京", "publishtime": Int64(1700000000),
           "budget": 100.5, "buyer": "采购单位", "detail": "正文"}
    doc.update(fields)
    return str(coll.insert_one(doc).inserted_id)


# --- operations data -----------------------------------------------------------------


def test_find_by_plain_scrambled_and_public_ids(logged_in, backoffice, oprd):
    record_id = add_oprd(oprd["oprd_bidding"])
    config = backoffice.config
    url = article_url(config, "content", record_id)
    for path, form in [
        ("/service/oprd/find/id", {"_id": record_id}),
        ("/service/oprd/find/id", {"_id": scramble(config["se_key"], record_id)}),
        ("/service/oprd/find/url", {"url": url}),
        ("/service/oprd/find/url", {"url": url + "?from=mail#top"}),  # cut after ".html"
    ]:
        reply = post(logged_in, path, **form)
        assert reply["rep"] is True, (path, form, reply)
        data = reply["data"]
        assert data["_id"] == record_id and data["title"] == "运营公告"
        assert "detail" not in data  # only the edited fields


@pytest.mark.parametrize("path,form,msg", [
    ("/service/oprd/find/id", {"_id": "not-an-id"}, "id错误！"),
    ("/service/oprd/find/id", {"_id": "5f1a2b3c4d5e6f7a8b9c0d1e"},
     "id: 5f1a2b3c4d5e6f7a8b9c0d1e，找不到！"),
    ("/service/oprd/find/url", {"url": BASE + "/article/content/.html"}, "href不正确"),
    ("/service/oprd/find/url", {"url": "https://elsewhere.example/x.html"}, "href不正确"),
    ("/service/oprd/del", {"_id": "abc"}, "id: abc，错误！"),
])
def test_operations_refusals(logged_in, path, form, msg):
    assert post(logged_in, path, **form) == {"msg": msg, "rep": False}


def test_save_sets_types_removes_del_fields_in_the_store_only_and_logs(
        logged_in, es, oprd, index_entries):
    record_id = add_oprd(oprd["oprd_bidding"], city="朝阳")
    index_entries(record_id, {"title": "运营公告", "city": "朝阳"})
    data = {"title": "新标题", "publishtime": "1700000100", "budget": "12.5", "city": "del"}
    reply = post(logged_in, "/service/oprd/modify/save", id=record_id, data=json.dumps(data))
    assert reply == {"rep": True}

    stored = oprd["oprd_bidding"].find_one({"_id": ObjectId(record_id)})
    assert stored["title"] == "新标题" and "city" not in stored
    assert stored["publishtime"] == 1700000100 and isinstance(stored["publishtime"], int)
    assert stored["budget"] == 12.5 and isinstance(stored["budget"], float)
    # The index entry gets the set fields; a removed field stays there.
    entry = index_entry(es, record_id)
    assert entry["title"] == "新标题" and entry["budget"] == 12.5 and entry["city"] == "朝阳"

    [log] = list(oprd["oprd_log"].find({"o_newinfo.title": "新标题",
                                        "o_oldinfo.city": "朝阳"}))
    assert set(log) == {"_id", "s_modifyuser", "i_modifytime", "s_modifyreason", "s_backupid",
                        "o_oldinfo", "o_newinfo"}
    assert log["s_backupid"] == record_id
    assert log["s_modifyreason"] == "修改" and log["s_modifyuser"] == logged_in.operator.name
    assert "_id" not in log["o_oldinfo"] and "detail" not in log["o_oldinfo"]
    assert log["o_newinfo"] == {"title": "新标题", "publishtime": 1700000100, "budget": 12.5}
    assert abs(log["i_modifytime"] - time.time()) < 60


def test_save_of_removals_alone_and_its_refusals(logged_in, oprd, es, index_entries):
    coll = oprd["oprd_bidding"]
    record_id = add_oprd(coll, buyer="甲")
    index_entries(record_id, {"buyer": "甲"})
    assert post(logged_in, "/service/oprd/modify/save", id=record_id,
                data=json.dumps({"buyer": "del"})) == {"rep": True}
    assert "buyer" not in coll.find_one({"_id": ObjectId(record_id)})
    assert index_entry(es, record_id)["buyer"] == "甲"

    before = coll.find_one({"_id": ObjectId(record_id)})
    logs = oprd["oprd_log"].count_documents({})
    for form in [{"id": "zz" * 12, "data": json.dumps({"title": "x"})},  # no object id
                 {"id": record_id, "data": "{}"},                     # nothing to change
                 {"id": record_id, "data": "not json"}]:
        assert post(logged_in, "/service/oprd/modify/save", **form) == {"rep": False}, form
    assert coll.find_one({"_id": ObjectId(record_id)}) == before
    assert oprd["oprd_log"].count_documents({}) == logs


def test_delete_logs_the_whole_record_first_and_removes_the_index_entry(
        logged_in, oprd, es, index_entries):
    record_id = add_oprd(oprd["oprd_bidding"], title="待删除")
    index_entries(record_id, {"title": "待删除"})
    assert post(logged_in, "/service/oprd/del", _id=record_id) == {"rep": True}
    assert oprd["oprd_bidding"].count_documents({"_id": ObjectId(record_id)}) == 0
    assert index_entry(es, record_id) is None
    [log] = list(oprd["oprd_log"].find({"o_oldinfo.title": "待删除"}))
    assert log["s_modifyreason"] == "删除" and "o_newinfo" not in log
    assert log["s_backupid"] == record_id
    assert log["o_oldinfo"]["detail"] == "正文" and "_id" not in log["o_oldinfo"]


# --- information finder --------------------------------------------------------------


@pytest.fixture
def bidding(mongo, names):
    return mongo[names.vt]["bidding"]


@pytest.fixture
def find_log(mongo, names):
    return mongo[names.main]["vt_find_log"]


def add_bidding(coll, **fields):
    doc = {"site": "某公共资源交易网", "spidercode": "a_b_c", "href": "https://src.example/1.html",
           "title": "不返回"}
    doc.update(fields)
    return str(coll.insert_one(doc).inserted_id)


def test_find_info_by_id_and_every_link_form(logged_in, backoffice, bidding, find_log):
    record_id = add_bidding(bidding, competehref="https://c.example/2.html")
    config = backoffice.config
    public = article_url(config, "content", record_id)
    workbench = ("https://work.example.com/page_workDesktop/work-bench/page?x=1&link="
                 + urllib.parse.quote(public, safe=""))
    for identity in [record_id, public, article_url(config, "bdprivate", record_id),
                     article_url(config, "mailprivate", record_id), workbench]:
        reply = post(logged_in, "/service/vt/find/info", identity=identity)
        assert reply == {"rep": True, "data": {
            "_id": record_id, "site": "某公共资源交易网", "spidercode": "a_b_c",
            "href": "https://src.example/1.html", "competehref": "https://c.example/2.html",
            "jp": False}}, identity
    logs = list(find_log.find({"infoid": record_id}))
    assert len(logs) == 5
    assert all(set(e) == {"_id", "type", "infoid", "login_user"} for e in logs)
    assert {(e["type"], e["login_user"]) for e in logs} == {("查询信息", logged_in.operator.name)}


@pytest.mark.parametrize("site,jp", [("中国招标与采购网", True), ("元博网（采购与招标网）", True),
                                     ("中国招标与采购网 分站", False), ("元博网", False),
                                     (None, False)])
def test_find_info_jp_only_for_the_exact_names(logged_in, bidding, site, jp):
    record_id = add_bidding(bidding, site=site) if site else str(
        bidding.insert_one({"href": "x"}).inserted_id)
    reply = post(logged_in, "/service/vt/find/info", identity=record_id)
    assert reply["rep"] is True and reply["data"]["jp"] is jp


def test_find_info_refusals_are_not_logged(logged_in, backoffice, bidding, find_log):
    record_id = add_bidding(bidding)
    public = article_url(backoffice.config, "content", record_id)
    missing = "5f1a2b3c4d5e6f7a8b9c0d1e"
    before = find_log.count_documents({})
    cases = [
        ("z" * 24, "id验证失败, " + "z" * 24),                       # 24 characters, as they are
        # Two matches; the refusal names the identity unescaped.
        (public + "\n" + public,
         "id验证失败, " + urllib.parse.unquote_plus(public + "\n" + public)),
        (BASE + "/article/content/.html", "id验证失败, " + BASE + "/article/content/.html"),
        ("%zz", "id验证失败, "),                                     # cannot be unescaped
        (missing, "id查询失败, " + missing),
        (article_url(backoffice.config, "content", missing), "id查询失败, " + missing),
    ]
    for identity, msg in cases:
        assert post(logged_in, "/service/vt/find/info", identity=identity) == {
            "msg": msg, "rep": False}, identity
    assert find_log.count_documents({}) == before


def test_site_list_searches_by_pattern_and_pages(logged_in, mongo, names):
    sites = mongo[names.edit]["site"]
    sites.insert_many([{"site": f"测试站点{i}", "domain": f"s{i}.example", "area": "北京",
                        "city": "", "district": "", "site_type": "政府", "extra": 1}
                       for i in range(5)] + [{"site": "别的网站", "domain": "o.example"}])
    reply = post(logged_in, "/service/vt/site", identity="测试站点", start=1, length=2, draw=7)
    assert reply["rep"] is True and reply["draw"] == 7
    assert reply["recordsTotal"] == reply["recordsFiltered"] == 5
    assert len(reply["data"]) == 2
    assert set(reply["data"][0]) == {"_id", "site", "domain", "area", "city", "district",
                                     "site_type"}
    assert post(logged_in, "/service/vt/site", identity="站点[34]$")["recordsTotal"] == 2
    assert post(logged_in, "/service/vt/site", identity="")["recordsTotal"] == 6
    assert post(logged_in, "/service/vt/site", identity="没有这样的站") == {
        "msg": "未查询到数据", "rep": False}


# --- monitor registry ----------------------------------------------------------------


@pytest.fixture
def apps(mongo, names):
    return mongo[names.main]["app_list"]


def app_data(**fields):
    data = {"name": "svc", "ip_port": "10.0.0.1:8080", "leader": "张三",
            "mail": "ops@example.com", "timing": "30m", "stype": 1}
    data.update(fields)
    return json.dumps(data, ensure_ascii=False)


def test_register_change_and_remove(logged_in, apps):
    name = "reg-" + ObjectId().__str__()
    assert post(logged_in, "/service/app/monitor/create", data=app_data(name=name)) == {
        "rep": True}
    app = apps.find_one({"name": name})
    assert {k: app[k] for k in ("ip", "port", "leader", "mail", "timing", "stype", "status",
                                "del")} == {
        "ip": "10.0.0.1", "port": 8080, "leader": "张三", "mail": "ops@example.com",
        "timing": "30m", "stype": 1, "status": 1, "del": False}
    # Machine integers are stored narrow; the time is a 64-bit count.
    assert [type(app[k]) for k in ("port", "stype", "status", "updatetime")] == [
        int, int, int, Int64]
    assert abs(app["updatetime"] - time.time()) < 60
    app_id = str(app["_id"])

    apps.update_one({"_id": app["_id"]}, {"$set": {"checktime": Int64(123)}})
    # Without a status the change pauses the probes; del and checktime stay.
    assert post(logged_in, "/service/app/monitor/edit", id=app_id,
                data=app_data(name=name, ip_port="10.0.0.2:81", timing="2h")) == {"rep": True}
    app = apps.find_one({"_id": app["_id"]})
    assert (app["ip"], app["port"], app["timing"], app["status"]) == ("10.0.0.2", 81, "2h", 0)
    assert [type(app[k]) for k in ("port", "stype", "status", "updatetime")] == [
        int, int, int, Int64]
    assert app["checktime"] == 123 and app["del"] is False
    assert post(logged_in, "/service/app/monitor/edit", id=app_id,
                data=app_data(name=name, status=1)) == {"rep": True}
    assert apps.find_one({"_id": app["_id"]})["status"] == 1

    listed = post(logged_in, "/service/app/monitor/list", identity=name, start=0, length=10,
                  draw=3)
    assert listed["rep"] is True and listed["draw"] == 3 and listed["recordsTotal"] == 1
    assert listed["data"][0]["_id"] == app_id and listed["data"][0]["checktime"] == 123

    assert post(logged_in, "/service/app/monitor/del", id=app_id) == {"rep": True}
    assert apps.find_one({"_id": app["_id"]})["del"] is True
    for identity in [name, ""]:
        reply = post(logged_in, "/service/app/monitor/list", identity=identity)
        assert all(a["_id"] != app_id for a in reply.get("data", []))
    assert post(logged_in, "/service/app/monitor/list", identity=name) == {
        "msg": "未查询到数据", "rep": False}


@pytest.mark.parametrize("ip_port,stored", [
    ("10.0.0.1:8080", ("10.0.0.1", 8080)),
    ("10.0.0.1:8080:9", ("10.0.0.1", 8080)),
    ("10.0.0.1:http", ("10.0.0.1", 0)),
    ("10.0.0.1", None),
    ("", None),
])
def test_ip_port_forms(logged_in, apps, ip_port, stored):
    name = "ipport-" + str(ObjectId())
    reply = post(logged_in, "/service/app/monitor/create", data=app_data(name=name,
                                                                        ip_port=ip_port))
    app = apps.find_one({"name": name})
    if stored is None:
        assert reply == {"rep": False} and app is None
    else:
        assert reply == {"rep": True} and (app["ip"], app["port"]) == stored


@pytest.mark.parametrize("mail,bad", [
    ("bad", "bad"),
    ("ops@example.com,bad", "bad"),
    ("ops@example.com, a b@example.com", "a b@example.com"),
    ("@example.com", "@example.com"),
    ("ops@example.com, dev@example.com", None),
    ("ops@example.com,", None),
    ("", None),
])
def test_registry_checks_each_notification_address(logged_in, apps, mail, bad):
    name = "mail-" + str(ObjectId())
    created = post(logged_in, "/service/app/monitor/create", data=app_data(name=name, mail=mail))
    if bad is not None:
        assert created == {"msg": f"通知邮箱格式不正确：{bad}", "rep": False}
        assert apps.find_one({"name": name}) is None
        # An edit to such a field is refused too, and the entry keeps its address.
        assert post(logged_in, "/service/app/monitor/create",
                    data=app_data(name=name)) == {"rep": True}
        app_id = str(apps.find_one({"name": name})["_id"])
        assert post(logged_in, "/service/app/monitor/edit", id=app_id,
                    data=app_data(name=name, mail=mail, status=1)) == created
        assert apps.find_one({"name": name})["mail"] == "ops@example.com"
    else:
        assert created == {"rep": True}
        assert apps.find_one({"name": name})["mail"] == mail


def test_registry_refusals_write_nothing(logged_in, apps):
    before = apps.count_documents({})
    for data in [app_data(name=""), "not json", "[1]", app_data(name=5)]:
        assert post(logged_in, "/service/app/monitor/create", data=data) == {"rep": False}
    # Apostrophes stand for quotation marks.
    name = "apos-" + str(ObjectId())
    assert post(logged_in, "/service/app/monitor/create",
                data=app_data(name=name).replace('"', "'")) == {"rep": True}
    assert apps.count_documents({}) == before + 1


# --- the monitor task ----------------------------------------------------------------


def test_start_up_pass_checks_due_applications_and_mails_the_silent(
        backoffice_factory, apps, standins_ctl, mongo, names):
    (host, up_port), (_, down_port) = standins_ctl.address("monitor_tcp")[:2]
    tag = str(ObjectId())
    up = apps.insert_one({"name": "up-" + tag, "ip": host, "port": Int64(up_port),
                          "mail": "ops@example.com", "timing": "10m", "stype": Int64(2),
                          "status": Int64(1), "del": False}).inserted_id
    down = apps.insert_one({"name": "down-" + tag, "ip": host, "port": Int64(down_port),
                            "mail": "ops@example.com", "timing": "10m", "stype": Int64(2),
                            "status": Int64(1), "del": False}).inserted_id
    paused = apps.insert_one({"name": "paused-" + tag, "ip": host, "port": Int64(down_port),
                              "mail": "ops@example.com", "timing": "10m", "stype": Int64(2),
                              "status": Int64(0), "del": False}).inserted_id
    standins_ctl.set_mode("monitor_tcp", silent=[down_port])
    try:
        server = backoffice_factory()
        wait_until("the silent application checked",
                   lambda: apps.find_one({"_id": down}).get("checktime"))
        wait_until("the answering application checked",
                   lambda: apps.find_one({"_id": up}).get("checktime"))
        assert "checktime" not in apps.find_one({"_id": paused})

        def mails(name):
            return [r for r in standins_ctl.records("mail")
                    if r["title"] == "Veltro维护平台异常监控通知--" + name]
        wait_until("the mail of the silent one", lambda: mails("down-" + tag))
        # No wait for mails that must not come: the pass writes an application's check time
        # after the mail service has answered for it, and both times are written.
        assert len(mails("down-" + tag)) == 1 and not mails("up-" + tag)
        [mail] = mails("down-" + tag)
        assert mail["to"] == "ops@example.com"
        assert f"ip-port：{host}:{down_port}，" in mail["body"]

        # The registry page shows what the last check gave.
        with operator(server, mongo, names) as session:
            reply = post(session, "/service/app/monitor/list", identity=tag)
        states = {a["name"]: a.get("probe") for a in reply["data"]}
        assert states == {"up-" + tag: "answered", "down-" + tag: "unanswered",
                          "paused-" + tag: None}
    finally:
        standins_ctl.set_mode("monitor_tcp", silent=False)


def test_check_now_checks_one_application_on_this_instance_and_mails_nothing(
        logged_in, apps, standins_ctl, closed_port):
    (host, up_port) = standins_ctl.address("monitor_tcp")[0]
    udp_host, udp_port = standins_ctl.address("monitor_udp")
    tag = str(ObjectId())

    def app(name, ip, port, stype, **more):
        doc = {"name": name + tag, "ip": ip, "port": Int64(port), "mail": "ops@example.com",
               "timing": "10m", "stype": Int64(stype), "status": Int64(1), "del": False,
               "checktime": Int64(123)}
        doc.update(more)
        return str(apps.insert_one(doc).inserted_id)

    cases = [  # (application, what the check answers)
        (app("up-", host, up_port, 2), {"probe": "answered", "rep": True}),
        (app("down-", "127.0.0.1", closed_port, 2), {"probe": "unanswered", "rep": True}),
        # A paused application is checked when asked.
        (app("paused-", host, up_port, 2, status=Int64(0)), {"probe": "answered", "rep": True}),
        # A probe goes out and waits for its acknowledgement.
        (app("udp-", udp_host, udp_port, 1), {"probe": "pending", "rep": True}),
        (app("removed-", host, up_port, 2, **{"del": True}),
         {"msg": "该应用不存在或已删除", "rep": False}),
        (str(ObjectId()), {"msg": "该应用不存在或已删除", "rep": False}),
        ("", {"msg": "该应用不存在或已删除", "rep": False}),
    ]
    for app_id, reply in cases:
        assert post(logged_in, "/service/app/monitor/check", id=app_id) == reply, app_id
    # The schedule of the passes stays: no check time is written.
    assert sorted(a["checktime"] for a in apps.find({"name": {"$regex": tag}})) == [123] * 5

    def states():
        reply = post(logged_in, "/service/app/monitor/list", identity=tag)
        return {a["name"]: a.get("probe") for a in reply["data"]}
    wait_until("the probe acknowledged", lambda: states()["udp-" + tag] == "answered")
    assert states() == {"up-" + tag: "answered", "down-" + tag: "unanswered",
                        "paused-" + tag: "answered", "udp-" + tag: "answered"}
    # A connection check answers after its last try, where a pass would have mailed.
    assert not [r for r in standins_ctl.records("mail") if tag in r.get("title", "")]


def test_pages_render(logged_in):
    for path in ["/service/oprd/modify", "/service/vt/find", "/service/vt/site",
                 "/service/app/monitor/list"]:
        reply = logged_in.get(path)
        assert reply.status_code == 200 and "<html" in reply.text, path


def test_operations_store_down_refuses_save_and_delete(backoffice_factory, mongo, names,
                                                       closed_port):
    """A store that cannot be reached: the save and the deletion answer rep false, saying that
    nothing was changed."""
    server = backoffice_factory(oprd_db={"addr": f"127.0.0.1:{closed_port}", "dbsize": 2,
                                         "dbname": names.oprd})
    tag = str(ObjectId())
    operator = add_operator(mongo, names, server.config, f"op-{tag}@example.com", "Pw-" + tag)
    with Client(server.url) as session:
        assert session.post("/", data={"email": operator.email,
                                       "pwd": operator.password}).json()["checked"] is True
        record_id = str(ObjectId())
        assert post(session, "/service/oprd/modify/save", id=record_id,
                    data=json.dumps({"title": "x"})) == {"rep": False, "msg": "读取失败，未做修改"}
        assert post(session, "/service/oprd/del", _id=record_id) == {
            "rep": False, "msg": "读取失败，未做修改"}
