"""No GET changes data: every route of the server, called with GET by the super user with
plausible parameters. Routes that change data answer 405 with "Allow: POST"; lookups that answer
posts only give an empty 200; the others may answer as they like. Whatever they answer, nothing
the module's server can reach changes: its databases, its Redis keys, its index entries, and
what the stand-ins received for its records or from its UDP address. This table is the one place
that checks the method of a route.
"""
import json
import pickle
import re
import secrets
import time

import pytest
import redis
from bson import Int64, ObjectId

from conftest import REPO

OPRD_INDEX = "oprd_bidding_v1"  # fixed by the server, shared by every module

# What a GET gets.
REFUSED = "405 with Allow: POST"  # the route changes data
EMPTY = "an empty 200"  # a lookup that answers posts only
SERVED = "anything but 405"


@pytest.fixture(scope="module")
def seeded(mongo, names, es, stack, backoffice):
    """Records of every kind the routes act on; `marker` is in every value the test sends."""
    marker = "getcheck" + secrets.token_hex(4)
    vt, main = mongo[names.vt], mongo[names.main]
    now = Int64(int(time.time()))
    record = str(vt["bidding"].insert_one({
        "title": "公告" + marker, "href": "https://src.example.org/" + marker, "area": "北京",
        "publishtime": now, "extracttype": 1, "spidercode": marker}).inserted_id)
    other = str(vt["bidding_back"].insert_one({"title": "另一条", "extracttype": 1}).inserted_id)
    vt["bidding_modify_record"].insert_one({"_id": ObjectId(record), "modify": ["原历史"]})
    main["vt_modify_log"].insert_one({"s_backupid": record, "s_modifyuser": "someone"})
    victim = str(main["user"].insert_one({"s_email": marker + "@example.com", "s_name": "普通",
                                          "s_role": "1", "s_pwd": "x"}).inserted_id)
    level = "g" + secrets.token_hex(3)
    role = str(main["role"].insert_one({"name": "角色", "level": level}).inserted_id)
    menu = str(main["menu_first"].insert_one({
        "s_name": "菜单", "s_href": "#", "s_css": "", "delete": False, "i_comeintime": now,
        "role": {level: True}}).inserted_id)
    entry = str(main["menu_second"].insert_one({
        "s_name": "子菜单", "s_href": "/x", "s_css": "", "s_pid": menu, "delete": False,
        "i_comeintime": now, "role": {level: True}}).inserted_id)
    # Status 0: the monitor task leaves it alone, so only a route could change it.
    app = str(main["app_list"].insert_one({
        "name": marker, "ip": "10.0.0.1", "port": 80, "leader": "甲", "mail": "a@example.com",
        "timing": "30m", "stype": 1, "status": 0, "del": False}).inserted_id)
    oprd = str(mongo[names.oprd]["oprd_bidding"].insert_one({"title": "运营" + marker})
               .inserted_id)
    warning = str(mongo[names.lua]["spider_warn_err"].insert_one({
        "ok": False, "repeat": False, "comeintime": now, "site": marker, "code": "a_code",
        "title": "预警", "data": {"title": "抓取" + marker, "detail": "正文"}}).inserted_id)
    project = str(mongo[names.pro]["projectset"].insert_one(
        {"ids": [record], "buyer": "旧" + marker}).inserted_id)
    # Failed: the executor leaves it alone, so only a route could change it.
    outbox = str(main["bo_outbox"].insert_one({
        "kind": "cache_purge", "record": record, "payload": {}, "seq": now, "created": now,
        "next_try": now, "tries": 1, "last_error": "x", "after_log": "",
        "state": "failed"}).inserted_id)

    es.delete("/" + names.es_index)
    es.put("/" + names.es_index, json={"mappings": {"properties": {
        "spidercode": {"type": "keyword"}}}}).raise_for_status()
    es.put(f"/{names.es_index}/_doc/{record}", json={"spidercode": marker, "title": "公告"}
           ).raise_for_status()
    es.refresh(names.es_index)
    es.put(f"/{OPRD_INDEX}/_doc/{oprd}", params={"refresh": "true"},
           json={"title": "运营" + marker}).raise_for_status()

    host, port = stack.redis_addr
    cache = redis.Redis(host=host, port=port)
    cache.set(f"{names.prefix}_page_a_b_{record}", "page")
    cache.set(f"{names.prefix}:detail:{record}", "detail")
    cache.close()
    yield {"marker": marker, "record": record, "other": other, "victim": victim,
           "level": level, "role": role, "menu": menu, "entry": entry, "app": app,
           "oprd": oprd, "warning": warning, "project": project, "outbox": outbox}
    es.delete(f"/{OPRD_INDEX}/_doc/{oprd}")


def routes(s):
    """(path, GET parameters, what the GET gets) of every route; the logout comes last, as it
    ends the session the others use."""
    m, rec = s["marker"], s["record"]
    record_json = json.dumps({"title": "新" + m, "href": "https://src.example.org/n/" + m,
                              "site": "站点", "publishtime": "1700000000"}, ensure_ascii=False)
    app_json = json.dumps({"name": m, "ip_port": "10.0.0.9:81", "leader": "乙",
                           "mail": "b@example.com", "timing": "1h", "stype": 1, "status": 1})
    return [
        ("/", {"email": m, "pwd": m}, SERVED),
        ("/front/index", {}, SERVED),
        ("/front/updatepwd", {"id": s["victim"], "pwd": "Get-Pw-" + m}, REFUSED),
        ("/front/user", {}, SERVED),
        ("/front/user/del", {"_id": s["victim"]}, REFUSED),
        ("/front/user/save", {"_id": "", "name": m, "email": m + "@evil.example", "role": "0",
                              "pwd": "Get-Pw-" + m}, REFUSED),
        ("/front/user/save", {"_id": s["victim"], "name": m, "email": m + "@example.com",
                              "role": "0", "pwd": ""}, REFUSED),
        ("/front/menu", {}, SERVED),
        ("/front/menu/save", {"id": s["menu"], "name": m, "href": "/" + m, "css": m}, REFUSED),
        ("/front/menu/save", {"id": "", "name": m, "href": "/" + m, "css": m}, REFUSED),
        ("/front/menu/del", {"_id": s["menu"]}, REFUSED),
        ("/front/menuSecond", {"id": s["menu"]}, SERVED),
        ("/front/menuSecond/save", {"id": s["entry"], "pid": s["menu"], "name": m,
                                    "href": "/" + m, "css": m}, REFUSED),
        ("/front/menuSecond/del", {"_id": s["entry"]}, REFUSED),
        ("/front/personalMenu", {}, SERVED),
        ("/front/role", {}, SERVED),
        ("/front/role/save", {"_id": s["role"], "role_name": m, "role_level": "0"}, SERVED),
        ("/front/role/edit/" + s["level"], {}, SERVED),
        ("/front/role/first", {}, SERVED),
        ("/front/role/second", {"_pid": s["menu"]}, SERVED),
        ("/front/role/edit/save", {"_id": s["menu"], "role": s["level"], "secondStr": "[]",
                                   "secondStr1": json.dumps([s["entry"]])}, REFUSED),
        ("/front/role/edit/del", {"_id": s["menu"], "role": s["level"]}, REFUSED),
        ("/front/role/second/edit", {"_id": s["menu"], "mark": "1", "role": s["level"]}, SERVED),
        ("/front/role/del", {"_id": s["role"]}, REFUSED),
        ("/service/vt/repair", {}, SERVED),
        ("/service/vt/searchID", {"_id": rec}, EMPTY),
        ("/service/vt/searchVturl", {"vturl": "https://www.example.com/article/content/x.html"},
         EMPTY),
        ("/service/vt/searchSha", {"sha": m}, EMPTY),
        ("/service/vt/edit", {"id": rec, "coll": "bidding"}, SERVED),
        ("/service/vt/editRepeat", {"_id": rec, "coll": "bidding"}, EMPTY),
        ("/service/vt/editRepeat/save", {"_id": rec, "coll": "bidding", "etype": "-1",
                                         "rid": s["other"]}, REFUSED),
        ("/service/vt/delete", {"_id": rec, "coll": "bidding"}, REFUSED),
        ("/service/vt/save", {"id": rec, "coll": "bidding", "data": json.dumps({"title": m}),
                              "modifyinfo": json.dumps({"title": True}), "reasons": m}, REFUSED),
        ("/service/vt/save", {"id": rec, "coll": "bidding_modify_record",
                              "data": json.dumps({"modify": m}),
                              "modifyinfo": json.dumps({"modify": True})}, REFUSED),
        ("/service/vt/create", {}, SERVED),
        ("/service/vt/create/preview", {"detail": "<p>" + m + "</p>"}, SERVED),
        ("/service/vt/newSave", {"data": record_json, "detail": "<p>正文" + m + "</p>",
                                 "contenthtml": "<p>" + m + "</p>", "reasons": m}, REFUSED),
        ("/service/vt/bulk_repair", {}, SERVED),
        ("/service/vt/importData", {}, SERVED),
        ("/service/vt/importData1", {}, SERVED),
        ("/service/vt/modifySave", {"data": json.dumps([{"_id": rec, "title": m}])}, REFUSED),
        ("/service/vt/delSave", {"data": json.dumps([{"_id": rec}])}, REFUSED),
        ("/service/vt/modifyRecord", {}, SERVED),
        ("/service/vt/bulk/import", {}, EMPTY),
        ("/service/vt/bulk/preview", {"kind": "delete", "data": json.dumps([{"_id": rec}])},
         EMPTY),
        ("/service/vt/bulk/progress", {}, SERVED),
        ("/service/vt/bulk/failedRows", {"data": json.dumps([{"_id": rec, "err": m}])},
         EMPTY),
        ("/service/vt/repair/pro", {}, SERVED),
        ("/service/vt/repair/queryPro", {"pid": s["project"]}, EMPTY),
        ("/service/vt/repair/queryPid", {"sid": rec}, EMPTY),
        ("/service/vt/repair/pro/save", {"pid": s["project"], "oldData": "{}",
                                         "newData": json.dumps({"buyer": m}),
                                         "modifyinfo": json.dumps({"buyer": True})}, REFUSED),
        ("/service/vt/repair/pro/record", {}, SERVED),
        ("/service/vt/repair/newAdd", {}, SERVED),
        ("/service/vt/repair/pubSave", {"data": record_json}, REFUSED),
        ("/service/vt/repair/bulkAdd/imp", {}, SERVED),
        ("/service/vt/repair/bulkAdd", {}, SERVED),
        ("/service/vt/repair/redis", {}, SERVED),
        ("/service/vt/repair/redis/purge", {"id": rec}, REFUSED),
        ("/service/vt/repair/upfile", {"identity": rec, "isCover": "true", "files": json.dumps(
            [{"filename": m + ".txt", "org_url": "http://127.0.0.1:9/" + m}])}, SERVED),
        ("/service/vt/repair/upfile/record", {}, SERVED),
        ("/service/vt/repair/es/del", {}, SERVED),
        ("/service/vt/repair/es/del/record", {}, SERVED),
        ("/service/vt/repair/es/count/byField", {"field": "spidercode", "data": m}, SERVED),
        ("/service/vt/repair/es/del/byField", {"field": "spidercode", "data": m, "count": "1"},
         REFUSED),
        ("/service/oprd/modify", {}, SERVED),
        ("/service/oprd/find/id", {"_id": s["oprd"]}, SERVED),
        ("/service/oprd/find/url", {"url": "https://www.example.com/article/content/x.html"},
         SERVED),
        ("/service/oprd/del", {"_id": s["oprd"]}, REFUSED),
        ("/service/oprd/modify/save", {"id": s["oprd"], "data": json.dumps({"title": m})}, REFUSED),
        ("/service/vt/find", {}, SERVED),
        ("/service/vt/find/info", {"identity": rec}, REFUSED),
        ("/service/vt/site", {"identity": m}, SERVED),
        ("/service/app/monitor/list", {}, SERVED),
        ("/service/app/monitor/create", {"data": app_json}, REFUSED),
        ("/service/app/monitor/edit", {"id": s["app"], "data": app_json}, REFUSED),
        ("/service/app/monitor/del", {"id": s["app"]}, REFUSED),
        ("/service/app/monitor/check", {"id": s["app"]}, REFUSED),
        ("/lua/spiderwarn", {}, SERVED),
        ("/lua/spideredit", {"id": s["warning"]}, SERVED),
        ("/lua/spiersave", {"id": s["warning"], "stype": "2", "bid": rec, "reasons": m,
                            "update": json.dumps({"title": m}), "modifyinfo": "{}"}, REFUSED),
        ("/lua/spiersave", {"id": s["warning"], "stype": "1", "bid": rec, "reasons": m,
                            "update": json.dumps({"title": m}),
                            "modifyinfo": json.dumps({"title": True})}, REFUSED),
        ("/lua/spiderupdate", {"ids": s["warning"], "state": "4"}, REFUSED),
        ("/lua/datafind", {}, SERVED),
        ("/lua/searchdata", {"stype": "title", "text": m}, SERVED),
        ("/lua/dataview", {"coll": "lua-spider_warn_err", "id": s["warning"]}, SERVED),
        ("/healthz", {}, SERVED),
        ("/service/outbox", {}, SERVED),
        ("/service/outbox/retry", {"id": s["outbox"]}, REFUSED),
        ("/service/outbox/discard", {"id": s["outbox"]}, REFUSED),
        ("/front/logout", {}, SERVED),
    ]


# Routes that only the test build registers (its fail points); test_fail_points checks them.
TEST_BUILD_ONLY = {"/debug/failpoints", "/debug/failpoints/arm", "/debug/failpoints/clear"}


def declared_routes():
    """Every route path declared in the sources that a release build registers."""
    found = set()
    for source in (REPO / "src").rglob("*.cpp"):
        found.update(re.findall(r'\{"(/[^"]*)",\s*WEB_HANDLER\(', source.read_text()))
    return found - TEST_BUILD_ONLY


def redis_state(stack, tags):
    """Every key of any database whose name holds a tag, with its type and dumped value."""
    host, port = stack.redis_addr
    state = {}
    for db in range(16):
        client = redis.Redis(host=host, port=port, db=db)
        try:
            for key in client.scan_iter(count=1000):
                text = key.decode(errors="replace")
                if any(t in text for t in tags):
                    state[(db, text)] = (client.type(key), client.dump(key))
        finally:
            client.close()
    return state


def mongo_state(mongo, names):
    state = {}
    for db in names.databases:
        for coll in mongo[db].list_collection_names():
            state[(db, coll)] = pickle.dumps(list(mongo[db][coll].find().sort("_id", 1)))
    return state


def index_state(es, names, oprd):
    es.refresh(names.es_index)
    hits = es.post(f"/{names.es_index}/_search",
                   json={"query": {"match_all": {}}, "size": 1000}).json()["hits"]["hits"]
    oprd_entry = es.get(f"/{OPRD_INDEX}/_doc/{oprd}").json().get("_source")
    return sorted((h["_id"], json.dumps(h["_source"], sort_keys=True)) for h in hits), oprd_entry


STANDINS = ("oss", "upload", "mail", "index_node", "project_node", "bloom")


def standins_seq(ctl):
    seq = {}
    for name in STANDINS:
        found = ctl.records(name)
        seq[name] = found[-1]["seq"] if found else 0
    return seq


def standins_for(ctl, since, tags, udp_addr):
    """What the stand-ins received since then that is the module's: from its UDP address, or
    naming one of its records or its marker; and the objects whose name holds a tag."""
    sender = "%s:%d" % udp_addr
    got = []
    for name in STANDINS:
        for r in ctl.records(name, since[name]):
            text = json.dumps(r, ensure_ascii=False)
            if r.get("sender") == sender or any(t in text for t in tags):
                got.append((name, r))
    objects = [o for o in ctl.objects() if any(t in json.dumps(o) for t in tags)]
    return got, objects


def test_every_route_is_in_the_table(seeded):
    table = {path for path, _, _ in routes(seeded)}
    table = {re.sub("^/front/role/edit/" + seeded["level"] + "$", "/front/role/edit/(.*)", p)
             for p in table}
    assert declared_routes() == table


def test_no_get_changes_anything(backoffice, logged_in, mongo, names, es, stack, standins_ctl,
                                 seeded):
    tags = [seeded[k] for k in ("marker", "record", "other", "victim", "menu", "entry", "app",
                                "oprd", "warning", "project")] + [names.prefix]
    before = (mongo_state(mongo, names), redis_state(stack, tags),
              index_state(es, names, seeded["oprd"]))
    since = standins_seq(standins_ctl)

    wrong = []
    for path, params, want in routes(seeded):
        reply = logged_in.get(path, params=params)
        got = {REFUSED: reply.status_code == 405 and reply.headers.get("Allow") == "POST",
               EMPTY: reply.status_code == 200 and reply.content == b"",
               SERVED: reply.status_code != 405}[want]
        if not got:
            wrong.append((path, want, reply.status_code, reply.headers.get("Allow"),
                          reply.content[:80]))
    assert wrong == []

    # Background work a handler might have started (cache purges, notices) gets time to show.
    time.sleep(1)
    after = (mongo_state(mongo, names), redis_state(stack, tags),
             index_state(es, names, seeded["oprd"]))
    for part, old, new in zip(("databases", "cache", "index"), before, after):
        if isinstance(old, dict):
            changed = sorted(k for k in old.keys() | new.keys() if old.get(k) != new.get(k))
            assert changed == [], part
        else:
            assert old == new, part
    assert standins_for(standins_ctl, since, tags, backoffice.udp_addr) == ([], [])
