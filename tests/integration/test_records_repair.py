"""Attachment repair, index cleanup by field and project repair through the real binary.

URL fetches go to small web hosts of tools/standins/web_host.py started here, on 127.0.0.1
(named by the server's fetch_allow, as in the stack's config) and on 127.0.0.2 (loopback too,
but on no list). Stand-in records are read by sequence number, never reset.
"""
import base64
import hashlib
import importlib.util
import json
import time
import urllib.parse

import pytest
import requests
from bson import Int64, ObjectId

from accounts_support import operator
from conftest import REPO, wait_until

BASE = "https://www.example.com"
BOUNDARY_ID = "5a862e7040d2d9bbe88e3b1f"


def _load_web_host():
    spec = importlib.util.spec_from_file_location(
        "standins_web_host", REPO / "tools" / "standins" / "web_host.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


web_host = _load_web_host()
WebHost = web_host.WebHost


@pytest.fixture(scope="module")
def web():
    host = WebHost("127.0.0.1").start()
    yield host
    host.stop()


@pytest.fixture(scope="module")
def web_unlisted():
    """A web host on a loopback address that no fetch_allow names."""
    host = WebHost("127.0.0.2").start()
    yield host
    host.stop()



@pytest.fixture
def main_db(mongo, names):
    return mongo[names.main]


def post(client, path, parts=None, **form):
    reply = client.post(path, data=form, files=parts)
    assert reply.status_code == 200, reply.text
    return reply.json() if reply.content else None


def sha(data):
    return hashlib.sha256(data).hexdigest()


def last_seq(ctl, name):
    found = ctl.records(name)
    return found[-1]["seq"] if found else 0


def project_notices(ctl, since, pid):
    return [r for r in ctl.records("project_node", since) if pid in json.dumps(r.get("payload"))]


def oss_puts(ctl, since):
    return [r for r in ctl.records("oss", since) if r["method"] == "PUT"]


# --- attachment repair -------------------------------------------------------------


def upfile(client, identity, entries, uploads=(), cover=False):
    """POSTs a repair: entries is the files list, uploads (name, bytes) the file parts."""
    files = [("file", (name, data, "application/octet-stream")) for name, data in uploads]
    # A multipart form even without files, as the page sends it.
    files.append(("_", ("", b"", "application/octet-stream")))
    return post(client, "/service/vt/repair/upfile", parts=files, identity=identity,
                isCover="true" if cover else "false",
                files=json.dumps(entries, ensure_ascii=False))


def one_failed(name, msg):
    """The reply of a repair of one file that failed: the file's own result, nothing saved."""
    return {"rep": False, "msg": msg, "saved": 0, "failed": [name],
            "files": [{"filename": name, "saved": False, "msg": msg}]}


def entry(name, data, org_url=""):
    ext = name.rsplit("/", 1)[-1]
    ext = "." + ext.rsplit(".", 1)[1] if "." in ext else ""
    return {"org_url": org_url, "filename": name, "ftype": ext[1:], "fid": sha(data) + ext,
            "url": "oss", "size": f"{len(data)} B"}


def test_append_numbers_after_the_largest_key_and_keeps_the_rest(
        logged_in, vt, main_db, standins_ctl):
    old = {"filename": "old.doc", "fid": "x.doc", "url": "oss"}
    record_id = str(vt["bidding"].insert_one({"title": "t", "projectinfo": {
        "attachments": {"1": old, "2": old, "7": old}, "code": "keep"}}).inserted_id)
    since = last_seq(standins_ctl, "oss")

    reply = upfile(logged_in, record_id, [{"filename": "a.pdf"}, {"filename": "b.tar.gz"}],
                   [("a.pdf", b"pdf bytes"), ("b.tar.gz", b"gz bytes")])
    assert reply == {"rep": True}

    stored = vt["bidding"].find_one({"_id": ObjectId(record_id)})
    assert stored["projectinfo"] == {"code": "keep", "attachments": {
        "1": old, "2": old, "7": old,
        "8": entry("a.pdf", b"pdf bytes"), "9": entry("b.tar.gz", b"gz bytes")}}
    assert "isValidFile" not in stored
    puts = {(r["bucket"], r["object"]) for r in oss_puts(standins_ctl, since)}
    assert puts == {("vt-datafile", sha(b"pdf bytes") + ".pdf"),
                    ("vt-datafile", sha(b"gz bytes") + ".gz")}
    [log] = list(main_db["vt_upfile_log"].find({"infoid": record_id}))
    assert log["value"] == "上传附件" and log["modifyuser"] == logged_in.operator.name
    assert log["s_coll"] == "bidding"
    assert abs(log["createtime"] - time.time()) < 60 and isinstance(log["createtime"], Int64)


def test_replace_sets_projectinfo_to_the_new_list_only(logged_in, vt, web):
    record_id = str(vt["bidding"].insert_one({"projectinfo": {
        "attachments": {"1": {"filename": "gone"}}, "code": "dropped"}}).inserted_id)
    url = f"{web.base}/file/notice.docx?body=fetched"
    reply = upfile(logged_in, record_id,
                   [{"filename": "notice.docx", "org_url": url}, {"filename": "README"}],
                   [("README", b"readme")], cover=True)
    assert reply == {"rep": True}
    stored = vt["bidding"].find_one({"_id": ObjectId(record_id)})
    assert stored["projectinfo"] == {"attachments": {
        "1": entry("notice.docx", b"fetched", url), "2": entry("README", b"readme")}}
    assert stored["projectinfo"]["attachments"]["2"]["ftype"] == ""
    assert "isValidFile" not in stored

    # An empty list replaces with an empty list.
    assert upfile(logged_in, record_id, [], cover=True) == {"rep": True}
    assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["projectinfo"] == {
        "attachments": {}}


def test_append_to_a_record_without_projectinfo_marks_it_valid(logged_in, vt):
    record_id = str(vt["bidding"].insert_one({"title": "t"}).inserted_id)
    assert upfile(logged_in, record_id, [{"filename": "a.txt"}],
                  [("a.txt", b"same")]) == {"rep": True}
    stored = vt["bidding"].find_one({"_id": ObjectId(record_id)})
    assert stored["projectinfo"] == {"attachments": {"1": entry("a.txt", b"same")}}
    assert stored["isValidFile"] is True


@pytest.mark.parametrize("record_id, coll", [
    (BOUNDARY_ID, "bidding_back"), ("5a862e7040d2d9bbe88e3b20", "bidding"),
    ("5a862e7040d2d9bbe88e3b1e", "bidding_back")])
def test_the_collection_follows_the_id(logged_in, vt, record_id, coll):
    other = "bidding" if coll == "bidding_back" else "bidding_back"
    for name in (coll, other):
        vt[name].delete_one({"_id": ObjectId(record_id)})
        vt[name].insert_one({"_id": ObjectId(record_id), "title": name})
    assert upfile(logged_in, record_id, [{"filename": "c.pdf"}],
                  [("c.pdf", b"c")]) == {"rep": True}
    assert "projectinfo" in vt[coll].find_one({"_id": ObjectId(record_id)})
    assert "projectinfo" not in vt[other].find_one({"_id": ObjectId(record_id)})


def scramble_check(key, data):
    x = bytes(b ^ key.encode()[i % len(key)] for i, b in enumerate(data))
    total = sum(x) % 65536
    return base64.b64encode(x + bytes([total >> 8, total & 0xFF])).decode()


def test_identity_may_be_the_public_article_url(logged_in, backoffice, vt):
    record_id = str(vt["bidding"].insert_one({"title": "by url"}).inserted_id)
    config = backoffice.config
    inner = scramble_check(config["se_key"], record_id.encode())
    raw = "AQz" + scramble_check(config["se2_key"], inner.encode())
    url = f"{BASE}/article/content/{urllib.parse.quote_plus(raw, safe='-_.~')}.html"
    assert upfile(logged_in, url, [{"filename": "u.pdf"}], [("u.pdf", b"u")]) == {"rep": True}
    assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["isValidFile"] is True


def test_failures_answer_their_text_and_leave_the_record(
        logged_in, vt, main_db, web, standins_ctl):
    record = {"title": "t", "projectinfo": {"attachments": {"1": {"filename": "k"}}}}
    record_id = str(vt["bidding"].insert_one(dict(record)).inserted_id)
    missing = str(ObjectId())
    # (identity, files, uploads, msg, whether the file was tried: then it has its own result)
    cases = [
        (record_id, "not json", [], "用户信息解析失败", False),
        (record_id, '{"filename": "a"}', [], "用户信息解析失败", False),
        (record_id, '["a.pdf"]', [], "用户信息解析失败", False),
        # The record must exist before anything is fetched or stored, in both modes.
        (missing, [{"filename": "a.pdf"}], [("a.pdf", b"never stored")], "id查询失败, " + missing,
         False),
        ("not-an-id", [{"filename": "a.pdf"}], [("a.pdf", b"never stored")], "id查询失败, ",
         False),
        (record_id, [{"filename": "absent.pdf"}], [("other.pdf", b"o")], "未找到文件", True),
        # A failed fetch says why.
        (record_id, [{"filename": "a.pdf", "org_url": web.base + "/status/404"}], [],
         "文件下载失败：对方返回 HTTP 404", True),
        (record_id, [{"filename": "a.pdf", "org_url": web.base + "/status/500"}], [],
         "文件下载失败：对方返回 HTTP 500", True),
        (record_id, [{"filename": "a.pdf", "org_url": "ftp://example.com/a.pdf"}], [],
         "文件下载失败：链接无效", True),
    ]
    own = {sha(body) + ".pdf" for _, _, uploads, _, _ in cases for _, body in uploads}
    own |= {sha(f"status {code}".encode()) + ".pdf" for code in (404, 500)}
    for identity, files, uploads, msg, tried in cases:
        for cover in (False, True):
            since = last_seq(standins_ctl, "oss")
            text = files if isinstance(files, str) else json.dumps(files)
            reply = post(logged_in, "/service/vt/repair/upfile",
                         parts=[("file", (n, d, "application/pdf")) for n, d in uploads] or
                         [("_", ("", b"", "text/plain"))],
                         identity=identity, isCover=str(cover).lower(), files=text)
            expected = one_failed(files[0]["filename"], msg) if tried else {"rep": False,
                                                                           "msg": msg}
            assert reply == expected, (identity, files, cover)
            # Other modules store objects in the same stand-in at the same time: only the
            # objects this test's bodies would make count.
            stored = {p["object"] for p in oss_puts(standins_ctl, since)} & own
            assert stored == set(), (files, cover)
    after = vt["bidding"].find_one({"_id": ObjectId(record_id)})
    after.pop("_id")
    assert after == record
    assert main_db["vt_upfile_log"].count_documents({"infoid": {"$in": [record_id, missing]}}) == 0
    # A status that is not 2xx is never stored as an attachment.
    assert all(not p["object"].startswith(sha(b"status 404"))
               for p in standins_ctl.records("oss"))


def test_each_file_has_its_own_result(logged_in, vt, main_db, web, web_unlisted):
    old = {"filename": "old.doc", "fid": "x.doc", "url": "oss"}
    record_id = str(vt["bidding"].insert_one({"projectinfo": {"attachments": {"1": old}}})
                    .inserted_id)
    # A name with angle brackets finds its part; an address is fetched as typed (the word
    # "javascript" and "%3C" in it included) and stored filtered, as every text is.
    odd = "报价<第一轮>.pdf"
    typed = f"{web.base}/file/javascript.txt?body=js%3Cok"
    files = [{"filename": odd},
             {"filename": "gone.pdf", "org_url": web.base + "/status/404"},
             {"filename": "far.pdf", "org_url": web_unlisted.base + "/file/far.pdf"},
             {"filename": "javascript.txt", "org_url": typed}]
    gone = "文件下载失败：对方返回 HTTP 404"
    far = "文件下载失败：地址不允许访问"
    stored_odd = "报价&#60;第一轮&#62;.pdf"
    stored_js = "ｊａｖａｓｃｒｉｐｔ.txt"
    stored_url = typed.replace("javascript", "ｊａｖａｓｃｒｉｐｔ").replace("%3C", "&#60;")

    # A replacement is all or nothing: each file still says what became of it.
    reply = upfile(logged_in, record_id, files, [(odd, b"odd")], cover=True)
    assert reply == {
        "rep": False, "msg": gone, "saved": 0, "failed": ["gone.pdf", "far.pdf"],
        "files": [{"filename": stored_odd, "saved": False, "msg": "其他附件未成功，未做替换"},
                  {"filename": "gone.pdf", "saved": False, "msg": gone},
                  {"filename": "far.pdf", "saved": False, "msg": far},
                  {"filename": stored_js, "saved": False, "msg": "其他附件未成功，未做替换"}]}
    assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["projectinfo"] == {
        "attachments": {"1": old}}
    assert main_db["vt_upfile_log"].count_documents({"infoid": record_id}) == 0

    # Appended: the files that could be stored are, after the stored ones.
    reply = upfile(logged_in, record_id, files, [(odd, b"odd")])
    assert reply == {
        "rep": False, "msg": f"已保存 2 个附件，未保存：gone.pdf（{gone}）、far.pdf（{far}）",
        "saved": 2, "failed": ["gone.pdf", "far.pdf"],
        "files": [{"filename": stored_odd, "saved": True},
                  {"filename": "gone.pdf", "saved": False, "msg": gone},
                  {"filename": "far.pdf", "saved": False, "msg": far},
                  {"filename": stored_js, "saved": True}]}
    assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["projectinfo"] == {
        "attachments": {"1": old, "2": entry(stored_odd, b"odd"),
                        "3": entry(stored_js, b"js<ok", stored_url)}}
    [log] = list(main_db["vt_upfile_log"].find({"infoid": record_id}))
    assert log["value"] == "上传附件 2 个，未保存：gone.pdf、far.pdf"


def test_a_record_that_cannot_be_read_is_not_repaired(
        backoffice_factory, mongo, names, main_db, standins_ctl, closed_port):
    """A failed read used to read as a missing record; it must not read as one either."""
    server = backoffice_factory(
        vtmgo={"vtaddr": f"127.0.0.1:{closed_port}", "vtdbsize": 2, "vtdbname": names.vt,
               "vtcollname1": "bidding", "vtcollname2": "bidding_back"},
        store_connect_timeout_ms=300, store_reply_timeout_ms=500)
    record_id = str(ObjectId())
    since = last_seq(standins_ctl, "oss")
    with operator(server, mongo, names) as session:
        for cover in (False, True):
            reply = upfile(session, record_id, [{"filename": "a.pdf"}],
                           [("a.pdf", b"unread " + record_id.encode())], cover=cover)
            assert reply == {"rep": False, "msg": "读取失败，未做修改"}, cover
    # Nothing is fetched or stored before the record is read.
    assert not [p for p in oss_puts(standins_ctl, since)
                if p["object"] == sha(b"unread " + record_id.encode()) + ".pdf"]
    assert main_db["vt_upfile_log"].count_documents({"infoid": record_id}) == 0


def test_object_store_refusal(backoffice_factory, stack, names, mongo, vt):
    server = backoffice_factory(oss_accesskeysecret="wrong-secret")
    with operator(server, mongo, names) as session:
        record_id = str(vt["bidding"].insert_one({"title": "t"}).inserted_id)
        reply = upfile(session, record_id, [{"filename": "a.pdf"}], [("a.pdf", b"a")])
        assert reply == one_failed("a.pdf", "文件上传oss失败")
        assert "projectinfo" not in vt["bidding"].find_one({"_id": ObjectId(record_id)})


def test_fetches_reach_only_allowed_or_public_addresses(
        logged_in, backoffice, vt, web, web_unlisted):
    record_id = str(vt["bidding"].insert_one({"title": "t"}).inserted_id)
    unlisted = f"{web_unlisted.base}/file/secret.txt"

    def redirect(query):
        return f"{web.base}/redirect?" + urllib.parse.urlencode(query)

    # Each refusal is proven by its log line: the address refused before a connection was
    # tried, or the scheme. An unreachable network would fail the fetch all the same.
    loopback = "address 127.0.0.2 refused: loopback"
    metadata = "address 169.254.169.254 refused: link-local"
    cases = [
        (unlisted, loopback),                       # loopback, not on the list
        ("http://10.0.0.1:9/x.pdf", "address 10.0.0.1 refused: private"),
        ("http://172.16.0.1:9/x.pdf", "address 172.16.0.1 refused: private"),
        ("http://192.168.0.1:9/x.pdf", "address 192.168.0.1 refused: private"),
        ("http://169.254.169.254/latest/meta-data/", metadata),  # cloud metadata
        ("http://[::1]:9/x.pdf", "address ::1 refused: loopback"),
        ("http://[::ffff:127.0.0.2]:9/x.pdf", "address ::ffff:127.0.0.2 refused: IPv4-mapped"),
        ("http://0.0.0.0:9/x.pdf", "address 0.0.0.0 refused: unspecified"),
        ("file:///etc/passwd", "scheme refused: file"),
        ("ftp://127.0.0.1/x.pdf", "scheme refused: ftp"),
        ("gopher://127.0.0.1:70/x", "scheme refused: gopher"),
        (redirect({"to": unlisted}), loopback),     # a redirect to a refused address
        (redirect({"to": "http://169.254.169.254/latest/meta-data/", "code": "301"}), metadata),
        (redirect({"to": "file:///etc/passwd"}), "scheme refused: file"),
        (redirect({"to": redirect({"to": unlisted}), "code": "307"}), loopback),  # second hop
    ]
    for url, why in cases:
        logged = len(backoffice.log())
        reply = upfile(logged_in, record_id, [{"filename": "x.pdf", "org_url": url}])
        # The operator is told which: a link of another scheme, or an address not allowed.
        told = "链接无效" if why.startswith("scheme") else "地址不允许访问"
        assert reply == one_failed("x.pdf", "文件下载失败：" + told), url
        assert f"Download url error --- {url} {why}" in backoffice.log()[logged:], url
    assert web_unlisted.requests == []
    assert "projectinfo" not in vt["bidding"].find_one({"_id": ObjectId(record_id)})

    # Redirects among allowed hosts are followed.
    ok = redirect({"to": f"{web.base}/file/ok.pdf?body=ok"})
    assert upfile(logged_in, record_id, [{"filename": "ok.pdf", "org_url": ok}]) == {"rep": True}
    assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["projectinfo"]["attachments"][
        "1"] == entry("ok.pdf", b"ok", ok)


def test_an_empty_allow_list_refuses_the_stand_ins_too(
        backoffice_factory, names, mongo, vt, web):
    server = backoffice_factory(fetch_allow=[])
    with operator(server, mongo, names) as session:
        record_id = str(vt["bidding"].insert_one({"title": "t"}).inserted_id)
        before = len(web.requests)
        reply = upfile(session, record_id,
                       [{"filename": "x.pdf", "org_url": f"{web.base}/file/x.pdf"}])
        assert reply == one_failed("x.pdf", "文件下载失败：地址不允许访问")
        assert len(web.requests) == before


def test_a_body_many_buffers_long_is_stored_whole(logged_in, vt, web, standins_ctl):
    record_id = str(vt["bidding"].insert_one({"title": "t"}).inserted_id)
    size = 3 * 1024 * 1024 + 5
    data = web_host.big_body(size)
    url = f"{web.base}/big/large.bin?size={size}"
    since = last_seq(standins_ctl, "oss")
    assert upfile(logged_in, record_id, [{"filename": "large.bin", "org_url": url}]) == {
        "rep": True}
    attachment = vt["bidding"].find_one({"_id": ObjectId(record_id)})["projectinfo"][
        "attachments"]["1"]
    assert attachment == entry("large.bin", data, url) | {"size": attachment["size"]}
    [put] = [p for p in oss_puts(standins_ctl, since) if p["object"] == sha(data) + ".bin"]
    assert put["size"] == size and put["md5"] == hashlib.md5(data).hexdigest()
    host, port = standins_ctl.address("oss")
    stored = requests.get(f"http://{host}:{port}/vt-datafile/{sha(data)}.bin", timeout=30)
    assert stored.status_code == 200 and stored.content == data


def test_a_repair_out_of_time_keeps_what_was_stored_and_names_the_rest(
        backoffice_factory, names, mongo, vt, main_db, web):
    server = backoffice_factory(upfile_request_timeout_s=2)
    slow = f"{web.base}/slow/slow.pdf?seconds=8"
    never = f"{web.base}/file/never.pdf?tag={ObjectId()}"
    with operator(server, mongo, names) as session:
        record_id = str(vt["bidding"].insert_one({"title": "t"}).inserted_id)
        reply = upfile(session, record_id,
                       [{"filename": "quick.pdf"}, {"filename": "slow.pdf", "org_url": slow},
                        {"filename": "never.pdf", "org_url": never}],
                       [("quick.pdf", b"quick")])
        assert reply["rep"] is False
        assert reply["saved"] == 1 and reply["failed"] == ["slow.pdf", "never.pdf"]
        assert "超过处理时限（2 秒）" in reply["msg"] and "slow.pdf、never.pdf" in reply["msg"]
        # The file stored in time extends the list; the one cut off midway is not there.
        stored = vt["bidding"].find_one({"_id": ObjectId(record_id)})
        assert stored["projectinfo"] == {"attachments": {"1": entry("quick.pdf", b"quick")}}
        [log] = list(main_db["vt_upfile_log"].find({"infoid": record_id}))
        assert "slow.pdf" in log["value"] and "never.pdf" in log["value"]
        assert not [r for r in web.requests if "never.pdf" in r["path"]]

        # A replacement is all or nothing: the record keeps its list.
        reply = upfile(session, record_id,
                       [{"filename": "new.pdf"}, {"filename": "slow.pdf", "org_url": slow}],
                       [("new.pdf", b"new")], cover=True)
        assert reply["rep"] is False and reply["saved"] == 0
        assert reply["failed"] == ["slow.pdf"] and "信息未修改" in reply["msg"]
        assert vt["bidding"].find_one({"_id": ObjectId(record_id)})["projectinfo"] == stored[
            "projectinfo"]
        assert main_db["vt_upfile_log"].count_documents({"infoid": record_id}) == 1


def test_repair_log_pages_newest_first_and_searches_literally(logged_in, main_db):
    log = main_db["vt_upfile_log"]
    log.delete_many({})
    log.insert_many([
        {"infoid": "aaa111", "value": "上传附件", "createtime": Int64(100), "modifyuser": "张三"},
        {"infoid": "bbb222", "value": "上传附件", "createtime": Int64(300), "modifyuser": "李四"},
        {"infoid": "a.c", "value": "上传附件", "createtime": Int64(200), "modifyuser": "王五"},
    ])
    path = "/service/vt/repair/upfile/record"
    reply = post(logged_in, path, draw="3", start="0", length="2")
    assert reply["draw"] == 3 and reply["recordsTotal"] == 3 == reply["recordsFiltered"]
    assert [r["infoid"] for r in reply["data"]] == ["bbb222", "a.c"]
    for search, want in [("aaa", ["aaa111"]), ("李四", ["bbb222"]), (" a.c ", ["a.c"]),
                         (".", ["a.c"]), (".*", [])]:
        reply = post(logged_in, path, start="0", length="10", **{"search[value]": search})
        assert [r["infoid"] for r in reply["data"]] == want, search
        assert reply["recordsTotal"] == len(want)
    # Paging is clamped: length 0 is a page of the default size, not the whole log.
    assert len(post(logged_in, path, start="-5", length="0")["data"]) == 3
    assert logged_in.get(path).content == b""


# --- index cleanup by field ----------------------------------------------------------


@pytest.fixture
def index(es, names):
    name = names.es_index
    es.delete("/" + name)
    es.put("/" + name, json={"mappings": {"properties": {
        "spidercode": {"type": "keyword"}, "title": {"type": "text"}}}}).raise_for_status()
    docs = ([{"spidercode": "a_x", "title": "一"}] * 3 + [{"spidercode": "b_y", "title": "二"}] * 2)
    for i, doc in enumerate(docs):
        es.put(f"/{name}/_doc/{i}", json=doc).raise_for_status()
    es.refresh(name)
    return name


def es_count(es, index, code):
    es.refresh(index)
    reply = es.post(f"/{index}/_count", json={"query": {"term": {"spidercode": code}}})
    return reply.json()["count"]


def test_count_is_the_matching_entries_only(logged_in, index):
    path = "/service/vt/repair/es/count/byField"
    assert post(logged_in, path, field="spidercode", data="a_x") == {"rep": True, "count": 3}
    assert post(logged_in, path, field="spidercode", data="b_y") == {"rep": True, "count": 2}
    # Field and value are values of a query object, never query text.
    for field, data in [("spidercode", "*"), ("spidercode", 'a_x" OR "b_y'),
                        ("spidercode", '"}}, "match_all": {"'), ("title", "一 二"),
                        ("", "a_x"), ("nofield", "a_x")]:
        assert post(logged_in, path, field=field, data=data) == {"rep": True, "count": 0}, data
    reply = logged_in.get(path, params={"field": "spidercode", "data": "b_y"})
    assert reply.json() == {"rep": True, "count": 2}


def test_delete_removes_only_the_value_and_logs_the_count_sent(
        logged_in, es, index, main_db):
    path = "/service/vt/repair/es/del/byField"
    assert es_count(es, index, "a_x") == 3
    reply = post(logged_in, path, field="spidercode", data="a_x", count="7")
    assert reply == {"rep": True}
    assert es_count(es, index, "a_x") == 0 and es_count(es, index, "b_y") == 2
    [log] = list(main_db["vt_es_del_log"].find({"value": "a_x"}))
    assert log["type"] == "spidercode" and log["count"] == 7 and isinstance(log["count"], Int64)
    assert abs(log["createtime"] - time.time()) < 60


@pytest.mark.parametrize("first_up", [True, False])
def test_delete_in_both_clusters_reports_the_first(
        backoffice_factory, stack, names, mongo, es, index, main_db, first_up):
    down = "http://127.0.0.1:1"
    server = backoffice_factory(elasticsearch=stack.es if first_up else down,
                                elasticsearch1=down if first_up else stack.es,
                                elasticPoolSize=1)
    with operator(server, mongo, names) as session:
        value = "b_y"
        reply = post(session, "/service/vt/repair/es/del/byField", field="spidercode",
                     data=value, count="2")
        # Whichever cluster answered deleted; the reply tells the first one's outcome.
        assert reply == {"rep": first_up}
        assert es_count(es, index, value) == 0
        assert main_db["vt_es_del_log"].count_documents({"value": value}) >= 1


def test_delete_log_pages_and_searches(logged_in, main_db):
    log = main_db["vt_es_del_log"]
    log.delete_many({})
    log.insert_many([{"type": "spidercode", "value": "x1", "count": Int64(1),
                      "createtime": Int64(t)} for t in (5, 9, 7)])
    log.insert_one({"type": "site", "value": "s(1)", "count": Int64(2), "createtime": Int64(1)})
    path = "/service/vt/repair/es/del/record"
    reply = post(logged_in, path, start="0", length="10", draw="1")
    assert [r["createtime"] for r in reply["data"]] == [9, 7, 5, 1]
    assert reply["recordsTotal"] == 4
    for search, count in [("site", 1), ("s(1)", 1), ("spider", 3), ("(", 1), ("[", 0)]:
        assert post(logged_in, path, **{"search[value]": search})["recordsTotal"] == count, search
    assert logged_in.get(path).content == b""


# --- project repair ---------------------------------------------------------------------


@pytest.fixture
def projects(mongo, names):
    return mongo[names.pro]["projectset"]


def test_project_lookup_by_announcement_and_by_pid(logged_in, projects):
    sid = str(ObjectId())
    pid = str(projects.insert_one({
        "ids": [str(ObjectId()), sid], "list": [{"infoid": sid}], "infofield": {sid: {}},
        "projectname": "项目", "buyer": "采购人", "budget": 12.5}).inserted_id)
    assert post(logged_in, "/service/vt/repair/queryPid", sid=sid) == {"rep": True, "pid": pid}
    assert post(logged_in, "/service/vt/repair/queryPid", sid=str(ObjectId())) == {"rep": False}
    assert post(logged_in, "/service/vt/repair/queryPro", pid=pid) == {
        "rep": True, "pid": pid,
        "data": {"projectname": "项目", "buyer": "采购人", "budget": 12.5}}
    for bad in (str(ObjectId()), "not-an-id", ""):
        assert post(logged_in, "/service/vt/repair/queryPro", pid=bad) == {"rep": False}


def test_project_save_logs_and_tells_the_node(logged_in, projects, main_db, standins_ctl):
    pid = str(projects.insert_one({"ids": [], "buyer": "旧"}).inserted_id)
    since = last_seq(standins_ctl, "project_node")
    marks = '{"buyer":"x<&>"}'
    reply = post(logged_in, "/service/vt/repair/pro/save", pid=pid,
                 oldData="{'buyer':'旧'}", newData='{"buyer":"x<&>"}', modifyinfo=marks)
    assert reply == {"rep": True}

    [log] = list(main_db["vt_pro_modify_log"].find({"s_backupid": pid}))
    assert log["s_type"] == 4 and log["s_modifyreason"] == "修改项目外围字段"
    assert log["s_modifyuser"] == logged_in.operator.name
    assert log["o_oldinfo"] == {"buyer": "旧"} and log["o_newinfo"] == {"buyer": "x<&>"}
    assert log["modifyinfo"] == {"buyer": "x<&>"} and log["s_coll"] == "projectset"
    assert projects.find_one({"_id": ObjectId(pid)})["buyer"] == "旧"  # the node changes it

    [notice] = wait_until("the project notice", lambda: project_notices(standins_ctl, since, pid))
    expected = {"pid": pid, "stype": "updatePro", "updateField": marks}
    assert notice["framed"] and notice["type"] == 4 and not notice["truncated"]
    assert notice["payload"] == expected and notice["canonical"] is True


def test_an_over_long_project_change_is_refused_before_anything_is_written(
        logged_in, main_db, standins_ctl):
    pid = str(ObjectId())
    since = last_seq(standins_ctl, "project_node")
    marks = json.dumps({"buyer": "长" * 400})  # over 1019 bytes once encoded
    reply = post(logged_in, "/service/vt/repair/pro/save", pid=pid, oldData="{}",
                 newData=marks, modifyinfo=marks)
    assert reply["rep"] is False and reply["msg"]
    assert main_db["vt_pro_modify_log"].count_documents({"s_backupid": pid}) == 0
    # A later save's notice bounds the wait for a notice that must not have come.
    sentinel = str(ObjectId())
    assert post(logged_in, "/service/vt/repair/pro/save", pid=sentinel, oldData="{}",
                newData='{"buyer":"哨兵"}', modifyinfo='{"buyer":"哨兵"}') == {"rep": True}
    wait_until("the later save's notice",
               lambda: project_notices(standins_ctl, since, sentinel))
    assert project_notices(standins_ctl, since, pid) == []


def test_project_history_newest_first_and_the_page(logged_in, main_db):
    log = main_db["vt_pro_modify_log"]
    log.delete_many({})
    log.insert_many([{"s_backupid": f"p{t}", "i_modifytime": Int64(t)} for t in (3, 8, 5)])
    reply = post(logged_in, "/service/vt/repair/pro/record", start="0", length="2", draw="4")
    assert [r["s_backupid"] for r in reply["data"]] == ["p8", "p5"]
    assert reply["recordsTotal"] == 3 and reply["draw"] == 4
    page = logged_in.get("/service/vt/repair/pro/record")
    assert page.status_code == 200 and "<html" in page.text


def test_pages_render(logged_in):
    for path in ["/service/vt/repair/upfile", "/service/vt/repair/es/del",
                 "/service/vt/repair/pro"]:
        reply = logged_in.get(path)
        assert reply.status_code == 200 and "<html" in reply.text, path
