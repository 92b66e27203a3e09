"""Spreadsheet bulk modify and delete through the real binary: the imports, the two saves with
their stores, caches, notices and change log, the change-log list, and the page's own routes
(preview, progress, failed-rows sheet).

The server of this module names its record collections "bulk_one" and "bulk_two"; notices are
read from the shared stand-ins by sequence number and record id.
"""
import io
import json
import zipfile

import openpyxl
import pytest
from bson import Int64, ObjectId

from accounts_support import operator
from test_records import assert_payload, last_seq, notices, wait_notices

COLL1, COLL2 = "bulk_one", "bulk_two"
MARK = "Veltro维护"
ABSENT = "记录不存在，未做修改"
XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"


@pytest.fixture(scope="module")
def backoffice(backoffice_factory, stack, names):
    return backoffice_factory(vtmgo={
        "vtaddr": stack.mongo_addr, "vtdbsize": 5, "vtdbname": names.vt,
        "vtcollname1": COLL1, "vtcollname2": COLL2})




def add_record(coll, **fields):
    doc = {"title": "招标公告", "publishtime": Int64(1600000000), "area": "北京",
           "buyer": "某单位", "modifyinfo": {"area": "旧标记", "summary": 1}}
    doc.update(fields)
    return str(coll.insert_one(doc).inserted_id)


def workbook(rows):
    """XLSX bytes of the rows (lists of cell values; None leaves a cell empty)."""
    book = openpyxl.Workbook()
    sheet = book.active
    for r, row in enumerate(rows, start=1):
        for c, value in enumerate(row, start=1):
            if value is not None:
                sheet.cell(row=r, column=c, value=value)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def upload(client, path, data, field="xlsx"):
    reply = client.post(path, files={field: ("rows.xlsx", data, XLSX)})
    assert reply.status_code == 200, reply.text
    return reply.json()


def save(client, path, rows):
    reply = client.post(path, data={"data": json.dumps(rows, ensure_ascii=False)})
    assert reply.status_code == 200, reply.text
    return reply.json()


# --- imports ---------------------------------------------------------------------


def test_the_three_imports_turn_a_sheet_into_rows(logged_in):
    data = workbook([
        ["_id", "title", "budget", "detail", "infoformat", "_id"],
        ["ignored", "标题一", None, "<p>正文</p>", "2", "a" * 24],
        [None, None, None, None, None, None],
        ["x", "标题二", 12.5, None, "x", "b" * 24],
    ])
    want = [
        {"_id": "a" * 24, "title": "标题一", "detail": "<p>正文</p>",
         "contenthtml": "<p>正文</p>", "infoformat": 2},
        {"_id": "b" * 24, "title": "标题二", "budget": "12.5", "infoformat": 0},
    ]
    for path in ("/service/vt/importData", "/service/vt/importData1",
                 "/service/vt/repair/bulkAdd/imp"):
        assert upload(logged_in, path, data) == {"rep": True, "data": want}, path
        reply = logged_in.get(path)
        assert reply.status_code == 200 and reply.content == b"", path
    # The page's own import reads the same rows and tells the sheet's column order besides.
    assert upload(logged_in, "/service/vt/bulk/import", data) == {
        "rep": True, "data": want, "columns": ["_id", "title", "budget", "detail", "infoformat"]}


def test_the_pages_import_keeps_the_sheets_column_order(logged_in):
    data = workbook([["title", "_id", None, "buyer", "错误原因"], ["t", "a" * 24, None, "b", "x"]])
    reply = upload(logged_in, "/service/vt/bulk/import", data)
    assert reply["columns"] == ["title", "_id", "buyer", "错误原因"]
    assert list(reply["data"][0]) == sorted(reply["data"][0])  # what the columns make up for


@pytest.mark.parametrize("files, msg", [
    ({"xlsx": ("a.xlsx", b"not a zip at all", XLSX)}, "文件不是有效的xlsx工作簿"),
    ({"other": ("a.xlsx", b"x", XLSX)}, "没有上传 xlsx 文件"),
    ({"xlsx": ("a.xlsx", workbook([["_id"], ["1", "right of the header"]]), XLSX)},
     "第2行第2列的数据在表头最后一列的右侧，没有字段名"),
])
def test_import_refusals_say_why(logged_in, files, msg):
    for path in ("/service/vt/importData", "/service/vt/bulk/import"):
        reply = logged_in.post(path, files=files)
        assert reply.json() == {"rep": False, "msg": msg}, path


def test_an_inflation_bomb_is_refused(logged_in):
    """A real workbook whose sheet hides 64 MB of blanks: a few dozen KB on the wire."""
    book = zipfile.ZipFile(io.BytesIO(workbook([["_id"], ["x"]])))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as bomb:
        for item in book.infolist():
            body = book.read(item)
            if item.filename == "xl/worksheets/sheet1.xml":
                body = body.replace(b"<sheetData>", b"<sheetData>" + b" " * (64 << 20))
            bomb.writestr(item.filename, body)
    assert len(out.getvalue()) < 256 << 10
    reply = logged_in.post("/service/vt/importData",
                           files={"xlsx": ("bomb.xlsx", out.getvalue(), XLSX)})
    assert reply.json() == {"rep": False, "msg": "文件解压后过大，已拒绝"}


def long_sheet(record_id, rows):
    """XLSX bytes of a header and `rows` rows that each retitle one record, written as a stream
    (openpyxl's write-only mode): a second or two for a hundred thousand rows."""
    book = openpyxl.Workbook(write_only=True)
    sheet = book.create_sheet()
    sheet.append(["_id", "title"])
    for _ in range(rows):
        sheet.append([record_id, "改了"])
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def test_an_import_takes_at_most_100000_rows(logged_in, vt):
    record_id = add_record(vt[COLL1])
    row = {"_id": record_id, "title": "改了"}
    reply = upload(logged_in, "/service/vt/importData", long_sheet(record_id, 100_000))
    assert reply["rep"] is True and len(reply["data"]) == 100_000
    assert reply["data"][0] == row and reply["data"][-1] == row
    reply = upload(logged_in, "/service/vt/importData", long_sheet(record_id, 100_001))
    assert reply == {"rep": False, "msg": "行数超过100000行，请分批导入"}
    # An import only reads: the rows reach no record until the page saves them.
    assert vt[COLL1].find_one({"_id": ObjectId(record_id)})["title"] == "招标公告"


# --- modification ----------------------------------------------------------------


def test_bulk_modify_applies_rows_one_by_one(
        logged_in, vt, change_log, standins_ctl, redis_client, names):
    first = add_record(vt[COLL1])
    second = add_record(vt[COLL2], budget=1.0)
    neither = str(ObjectId())
    before = {i: vt[c].find_one({"_id": ObjectId(i)}) for i, c in
              ((first, COLL1), (second, COLL2))}
    page_keys = [f"{names.prefix}_page_a_b_{i}" for i in (first, second)]
    keep_key = f"{names.prefix}_page_a_b_other"
    for key in page_keys + [keep_key]:
        redis_client.set(key, "cached")
    index_since = last_seq(standins_ctl, "index_node")
    project_since = last_seq(standins_ctl, "project_node")

    rows = [
        {"_id": first, "buyer": "dEl", "budget": "12.5", "publishtime": "1700000000",
         "bidopentime": 1700000000, "endtime": 1234.56789, "title": "新标题"},
        {"_id": "not-an-id", "title": "x"},
        {"_id": neither, "title": "无处可寻"},
        {"_id": second, "summary": "摘要", "modifyinfo": {"old": "页面标记", "summary": 0}},
    ]
    reply = save(logged_in, "/service/vt/modifySave", rows)
    assert reply == {"rep": False, "data": [{"_id": "not-an-id", "err": "更新失败"},
                                            {"_id": neither, "err": "更新失败", "msg": ABSENT}]}

    one = vt[COLL1].find_one({"_id": ObjectId(first)})
    assert "buyer" not in one and one["title"] == "新标题"
    assert one["budget"] == 12.5 and isinstance(one["budget"], float)
    assert one["publishtime"] == 1700000000 and isinstance(one["publishtime"], Int64)
    # A JSON number prints as 1.7e+09: not ten characters, so it stays a float.
    assert one["bidopentime"] == 1700000000.0 and isinstance(one["bidopentime"], float)
    # A float that prints in ten characters is read as an integer.
    assert one["endtime"] == 1234 and isinstance(one["endtime"], Int64)
    # The stored marks are replaced, not merged.
    assert one["modifyinfo"] == {k: MARK for k in
                                 ("bidopentime", "budget", "buyer", "endtime", "publishtime",
                                  "title")}
    two = vt[COLL2].find_one({"_id": ObjectId(second)})
    assert two["summary"] == "摘要"
    assert two["modifyinfo"] == {"old": "页面标记", "summary": MARK, "modifyinfo": MARK}
    # A record in neither collection: nothing is written, told or logged for it.
    assert vt[COLL2].find_one({"_id": ObjectId(neither)}) is None

    for key in page_keys:
        assert redis_client.get(key) is None
    assert redis_client.get(keep_key) == "cached"
    redis_client.delete(keep_key)

    for record_id, coll in ((first, COLL1), (second, COLL2)):
        [index] = wait_notices(standins_ctl, "index_node", index_since, record_id)
        assert index["payload"]["coll"] == coll
    # The row of neither came before the second's, whose notice has come.
    assert notices(standins_ctl, "index_node", index_since, neither) == []
    # Only the row that touched a project field (buyer) tells the project node, without coll.
    [update] = wait_notices(standins_ctl, "project_node", project_since, first)
    assert_payload(update, {"infoid": first, "stype": "updateInfo"})
    assert notices(standins_ctl, "project_node", project_since, second) == []

    [log] = change_log.find({"s_backupid": first})
    assert log["s_type"] == 2 and log["s_modifyreason"] == "批量修改"
    assert log["s_modifyuser"] == logged_in.operator.name
    old = dict(before[first])
    del old["_id"]
    assert log["o_oldinfo"] == old
    assert log["o_newinfo"] == {"budget": 12.5, "publishtime": 1700000000,
                                "bidopentime": 1700000000.0, "endtime": 1234, "title": "新标题"}
    assert log["modifyinfo"] == one["modifyinfo"]
    assert log["s_coll"] == COLL1
    [second_log] = change_log.find({"s_backupid": second})
    assert second_log["s_coll"] == COLL2
    # One id for the run, shared by its rows.
    assert log["s_batchid"] == second_log["s_batchid"] and len(log["s_batchid"]) == 24
    assert change_log.count_documents({"s_backupid": {"$in": [neither, "not-an-id"]}}) == 0
    # Bulk changes keep no Modification history.
    assert vt["bidding_modify_record"].count_documents({}) == 0


@pytest.mark.parametrize("row", [
    {"publishtime": "2024-01-01"},  # ten characters, no number
    {"modifyinfo": "title"},
    {"modifyinfo": "DEL"},
    {"title": "x", "_id": ""},
])
def test_rows_refused_before_any_step(logged_in, vt, change_log, row):
    record_id = add_record(vt[COLL1])
    row = {"_id": record_id, **row}
    reply = save(logged_in, "/service/vt/modifySave", [row])
    assert reply == {"rep": False, "data": [{"_id": row["_id"], "err": "更新失败"}]}
    assert vt[COLL1].find_one({"_id": ObjectId(record_id)})["title"] == "招标公告"
    assert change_log.count_documents({"s_backupid": row["_id"]}) == 0


def test_undecodable_data_is_no_rows(logged_in):
    for data in ("not json", '{"_id": 1}', '[{"_id": "x"}, 3]'):
        reply = logged_in.post("/service/vt/modifySave", data={"data": data})
        assert reply.json() == {"rep": True}, data


# --- deletion --------------------------------------------------------------------


def test_bulk_delete_removes_everywhere_and_logs_the_record(
        logged_in, vt, es, names, change_log, standins_ctl, redis_client):
    first = add_record(vt[COLL1], title="删一")
    second = add_record(vt[COLL2], title="删二")
    neither = str(ObjectId())
    record = vt[COLL2].find_one({"_id": ObjectId(second)})
    # Every index the single delete removes entries from.
    indexes = [names.es_index, "bidding_temp", "bidding_year", "bidding_free"]
    for index in indexes:
        for record_id in (second, neither):
            es.put(f"/{index}/_doc/{record_id}", json={"title": "删二"},
                   params={"refresh": "true"}).raise_for_status()
    page_key = f"{names.prefix}_page_1_2_{second}"
    redis_client.set(page_key, "x")
    project_since = last_seq(standins_ctl, "project_node")
    index_since = last_seq(standins_ctl, "index_node")

    reply = save(logged_in, "/service/vt/delSave",
                 [{"_id": first}, {"_id": "zz"}, {"_id": neither},
                  {"_id": second, "title": "ignored"}])
    assert reply == {"rep": False, "data": [{"_id": "zz", "err": "删除失败"},
                                            {"_id": neither, "err": "删除失败", "msg": ABSENT}]}

    assert vt[COLL1].find_one({"_id": ObjectId(first)}) is None
    assert vt[COLL2].find_one({"_id": ObjectId(second)}) is None
    for index in indexes:
        assert es.search(index, {"query": {"ids": {"values": [second]}}}) == [], index
    assert redis_client.get(page_key) is None
    [notice] = wait_notices(standins_ctl, "project_node", project_since, second)
    assert_payload(notice, {"infoid": second, "stype": "deleteInfo"})
    assert notices(standins_ctl, "index_node", index_since, second) == []
    [log] = change_log.find({"s_backupid": second})
    assert log["s_type"] == 2 and log["s_modifyreason"] == "批量删除"
    assert log["o_oldinfo"] == record  # with its _id
    assert log["modifyinfo"] == "删除数据" and "o_newinfo" not in log
    [first_log] = change_log.find({"s_backupid": first})
    assert (first_log["s_coll"], log["s_coll"]) == (COLL1, COLL2)
    assert first_log["s_batchid"] == log["s_batchid"]
    # A row whose record is in neither collection touches nothing (its row came before the
    # second's, whose notice has come).
    assert notices(standins_ctl, "project_node", project_since, neither) == []
    assert change_log.count_documents({"s_backupid": neither}) == 0
    for index in indexes:
        assert es.search(index, {"query": {"ids": {"values": [neither]}}}), index


def test_unusable_node_settings_refuse_the_whole_save(
        backoffice_factory, stack, names, mongo, vt, change_log):
    server = backoffice_factory(
        vtmgo={"vtaddr": stack.mongo_addr, "vtdbsize": 2, "vtdbname": names.vt,
               "vtcollname1": COLL1, "vtcollname2": COLL2},
        vt_pro_node={"port": 1})
    with operator(server, mongo, names) as session:
        ids = [add_record(vt[COLL1]) for _ in range(2)]
        for path, rows in (("/service/vt/modifySave", [{"_id": i, "title": "不应写入"}
                                                       for i in ids]),
                           ("/service/vt/delSave", [{"_id": i} for i in ids])):
            reply = save(session, path, rows)
            assert reply["rep"] is False and reply["msg"], path
            preview = session.post("/service/vt/bulk/preview",
                                   data={"kind": "delete", "data": json.dumps(rows)}).json()
            assert preview["refused"]
        for i in ids:
            assert vt[COLL1].find_one({"_id": ObjectId(i)})["title"] == "招标公告"
            assert change_log.count_documents({"s_backupid": i}) == 0


# --- the change-log list ---------------------------------------------------------


def test_change_log_list_searches_names_literally(logged_in, change_log):
    tag = str(ObjectId())
    change_log.insert_many([
        {"s_modifyuser": f"a.b(c{tag}", "i_modifytime": 3, "s_backupid": "1", "o_oldinfo": {}},
        {"s_modifyuser": f"axb(c{tag}", "i_modifytime": 2, "s_backupid": "2"},
        {"s_modifyuser": f"admin{tag}", "i_modifytime": 1, "s_backupid": "3"},
    ])
    reply = logged_in.post("/service/vt/modifyRecord", data={
        "start": 0, "length": 10, "draw": 4, "search[value]": f"  a.b(c{tag} "}).json()
    assert reply["draw"] == 4 and reply["recordsTotal"] == reply["recordsFiltered"] == 1
    [entry] = reply["data"]
    assert entry["s_backupid"] == "1" and "o_oldinfo" not in entry

    reply = logged_in.post("/service/vt/modifyRecord", data={
        "start": 0, "length": 10, "draw": 1, "search[value]": f"min{tag}"}).json()
    assert [e["s_backupid"] for e in reply["data"]] == ["3"]

    reply = logged_in.post("/service/vt/modifyRecord", data={"start": 0, "length": 2}).json()
    times = [e["i_modifytime"] for e in reply["data"]]
    assert len(times) == 2 and times == sorted(times, reverse=True)
    assert reply["recordsTotal"] >= 3
    page = logged_in.get("/service/vt/modifyRecord")
    assert page.status_code == 200 and "vt-bulk" in page.text


# --- preview, progress, failed rows -----------------------------------------------


def test_preview_shows_what_the_save_then_does(logged_in, vt, change_log):
    first = add_record(vt[COLL1], budget=3.0)
    second = add_record(vt[COLL2])
    neither = str(ObjectId())
    rows = [
        {"_id": first, "budget": "7", "buyer": "del", "title": "预览标题"},
        {"_id": "bad", "title": "x"},
        {"_id": second, "publishtime": "2024-01-01"},
        {"_id": neither, "summary": "s"},
    ]
    preview = logged_in.post("/service/vt/bulk/preview", data={
        "kind": "modify", "data": json.dumps(rows, ensure_ascii=False)}).json()
    assert preview["rep"] is True and "refused" not in preview
    p = preview["rows"]
    # A record in neither collection fails its row, as the save then does.
    assert [r["ok"] for r in p] == [True, False, False, False]
    assert p[1]["reason"] and p[2]["reason"]
    assert p[0]["coll"] == COLL1 and p[0]["found"] is True and p[0]["project"] is True
    assert p[3]["coll"] == COLL2 and p[3]["found"] is False
    assert p[3]["reason"] == "两个表中都没有该信息"
    fields = {f["name"]: f for f in p[0]["fields"]}
    assert fields["budget"]["old"] == 3.0 and fields["budget"]["new"] == 7.0
    assert fields["buyer"]["remove"] is True and fields["buyer"]["old"] == "某单位"
    # Nothing was written by the preview.
    assert vt[COLL1].find_one({"_id": ObjectId(first)})["title"] == "招标公告"
    assert change_log.count_documents({"s_backupid": {"$in": [first, second, neither]}}) == 0

    reply = save(logged_in, "/service/vt/modifySave", rows)
    failed = {e["_id"] for e in reply["data"]}
    assert failed == {r["_id"] for r, v in zip(rows, p) if not v["ok"]}
    stored = vt[COLL1].find_one({"_id": ObjectId(first)})
    for name, f in fields.items():
        if f["remove"]:
            assert name not in stored
        else:
            assert stored[name] == f["new"], name
    assert change_log.count_documents({"s_backupid": neither}) == 0

    gone = add_record(vt[COLL2], title="将删除")
    preview = logged_in.post("/service/vt/bulk/preview", data={
        "kind": "delete", "data": json.dumps([{"_id": gone}, {"_id": ""}])}).json()
    assert [(r["ok"], r.get("record", {}).get("title")) for r in preview["rows"]] == \
        [(True, "将删除"), (False, None)]
    assert vt[COLL2].find_one({"_id": ObjectId(gone)})


@pytest.mark.parametrize("stored, row, dropped", [
    # The stored marks are replaced by the row's: those it does not name again are lost.
    ({"area": "旧标记", "summary": 1}, {"publishtime": "1700000000"}, ["area", "summary"]),
    ({"area": "旧标记", "summary": 1}, {"summary": "新摘要"}, ["area"]),
    # A row carrying its own marks keeps what it carries.
    ({"area": "旧标记", "summary": 1}, {"title": "t", "modifyinfo": {"area": "旧标记"}}, ["summary"]),
    ({"area": "旧标记"}, {"title": "t", "modifyinfo": {"area": None}}, ["area"]),
    # A null mark counts as absent; a record without marks loses none.
    ({"area": None, "buyer": "x"}, {"buyer": "新单位"}, []),
    (None, {"title": "t"}, []),
    ("不是文档", {"title": "t"}, []),
])
def test_preview_names_the_stored_marks_a_row_drops(logged_in, vt, stored, row, dropped):
    record_id = add_record(vt[COLL1], modifyinfo=stored)
    rows = [{"_id": record_id, **row}]
    preview = logged_in.post("/service/vt/bulk/preview", data={
        "kind": "modify", "data": json.dumps(rows, ensure_ascii=False)}).json()
    (shown,) = preview["rows"]
    assert shown["ok"] is True and shown["dropsMarks"] == dropped
    assert vt[COLL1].find_one({"_id": ObjectId(record_id)})["modifyinfo"] == stored

    # The save then drops exactly those, and keeps every other stored mark.
    assert save(logged_in, "/service/vt/modifySave", rows) == {"rep": True}
    marks = vt[COLL1].find_one({"_id": ObjectId(record_id)})["modifyinfo"]
    if isinstance(stored, dict):
        live = {k for k, v in stored.items() if v is not None}
        assert live - {k for k, v in marks.items() if v is not None} == set(dropped)


def test_preview_names_no_dropped_marks_for_rows_that_fail(logged_in, vt):
    found = add_record(vt[COLL1])
    rows = [{"_id": str(ObjectId()), "title": "t"}, {"_id": found, "publishtime": "2024-01-01"}]
    preview = logged_in.post("/service/vt/bulk/preview", data={
        "kind": "modify", "data": json.dumps(rows)}).json()
    assert [("dropsMarks" in r, r["ok"]) for r in preview["rows"]] == [(False, False)] * 2


def test_preview_fails_the_rows_the_save_refuses_with_the_same_reason(logged_in, vt, change_log):
    record_id = add_record(vt[COLL1])
    rows = [{"_id": record_id, "detail": "<p>正文</p><script>alert(9)</script>"},
            {"_id": record_id, "publishtime": "2024-01-01"},
            {"_id": "bad", "title": "x"},
            {"_id": str(ObjectId()), "title": "x"}]
    preview = logged_in.post("/service/vt/bulk/preview", data={
        "kind": "modify", "data": json.dumps(rows, ensure_ascii=False)}).json()
    reasons = [r["reason"] for r in preview["rows"]]
    assert [r["ok"] for r in preview["rows"]] == [False] * 4
    assert reasons[0] == "正文含有脚本或事件属性，请删除后再保存"
    assert reasons[1] == 'publishtime 的值 "2024-01-01" 不是数字时间'
    assert reasons[2] == '_id "bad" 不是24位十六进制的记录id'
    # The save fails the same rows; the page takes its reasons from the preview, or from the
    # save's own message when it gives one.
    reply = save(logged_in, "/service/vt/modifySave", rows)
    assert [e["_id"] for e in reply["data"]] == [r["_id"] for r in rows]
    assert reply["data"][0]["msg"] == reasons[0]
    assert reply["data"][3]["msg"] == ABSENT
    assert "<script>" not in vt[COLL1].find_one({"_id": ObjectId(record_id)}).get("detail", "")
    assert change_log.count_documents({"s_backupid": record_id}) == 0


def test_preview_marks_spreadsheet_error_values(logged_in, vt):
    # The error cells are read as their text; the preview names the fields that hold one.
    first = add_record(vt[COLL1])
    second = add_record(vt[COLL2])
    data = workbook([["_id", "budget", "summary", "note"],
                     [first, "#N/A", "#DIV/0!", "#N/A 不是错误值"],
                     [second, "5", None, "正常"]])
    sheet = openpyxl.load_workbook(io.BytesIO(data)).active
    assert sheet["B2"].data_type == "e" and sheet["D2"].data_type == "s"
    rows = upload(logged_in, "/service/vt/importData", data)["data"]
    assert rows[0]["budget"] == "#N/A" and rows[0]["summary"] == "#DIV/0!"
    for kind in ("modify", "delete"):
        preview = logged_in.post("/service/vt/bulk/preview", data={
            "kind": kind, "data": json.dumps(rows, ensure_ascii=False)}).json()
        assert [r.get("sheetErrors") for r in preview["rows"]] == \
            [["budget", "summary"], None], kind
    assert vt[COLL1].find_one({"_id": ObjectId(first)})
    assert "budget" not in vt[COLL1].find_one({"_id": ObjectId(first)})


def test_progress_counts_the_operators_rows(logged_in, backoffice, mongo, names, vt):
    assert logged_in.get("/service/vt/bulk/progress").json() == {"rep": True, "running": False}
    rows = [{"_id": add_record(vt[COLL1])} for _ in range(3)] + [{"_id": "x"}]
    save(logged_in, "/service/vt/delSave", rows)
    progress = logged_in.get("/service/vt/bulk/progress").json()
    assert progress["kind"] == "delete" and progress["running"] is False
    assert (progress["total"], progress["done"], progress["failed"]) == (4, 4, 1)
    # Another operator sees only their own.
    with operator(backoffice, mongo, names) as session:
        assert session.get("/service/vt/bulk/progress").json()["running"] is False
        assert "total" not in session.get("/service/vt/bulk/progress").json()


def test_failed_rows_come_back_as_a_sheet_to_fix_and_import(logged_in):
    rows = [{"_id": "bad1", "title": "甲", "budget": "1.5", "err": "更新失败"},
            {"_id": "bad2", "infoformat": 2, "modifyinfo": {"a": 1}, "err": "更新失败"}]
    reply = logged_in.post("/service/vt/bulk/failedRows", data={
        "data": json.dumps(rows, ensure_ascii=False),
        "columns": json.dumps(["_id", "title"])})
    assert reply.status_code == 200 and reply.headers["Content-Type"] == XLSX
    assert "attachment" in reply.headers["Content-Disposition"]
    sheet = openpyxl.load_workbook(io.BytesIO(reply.content), read_only=True).active
    got = [list(r) for r in sheet.iter_rows(values_only=True)]
    assert got == [
        ["_id", "title", "budget", "infoformat", "modifyinfo", "错误原因"],
        ["bad1", "甲", "1.5", None, None, "更新失败"],
        ["bad2", None, None, 2, '{"a":1}', "更新失败"],
    ]
    # Our own import reads it back; the page drops the error column before saving.
    back = upload(logged_in, "/service/vt/importData", reply.content)
    assert back["data"][0] == {"_id": "bad1", "title": "甲", "budget": "1.5",
                               "错误原因": "更新失败"}
