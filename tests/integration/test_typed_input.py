"""What an operator types into a form is checked before anything is written: a money field
holding text that is no number, and a body holding markup that would run in a reader's
browser, are refused with a message naming what to mend, and leave no record, change or log
entry behind.
"""
import json

from bson import Int64, ObjectId

from test_create import new_save, publish, unique
from test_crawler import add_warning, saved as warning_saved

COLL = "bidding"
ACTIVE = "正文含有脚本或事件属性，请删除后再保存"
SCRIPTS = ["<script>alert(9)</script>", "<p>a</p><img src=x onerror=alert(1)>",
           '<a href="jav&#x61;script:alert(1)">a</a>']


def post(session, path, form):
    reply = session.post(path, data=form)
    assert reply.status_code == 200, reply.text
    return reply.json()


def add_record(vt, **fields):
    doc = {"title": "原标题", "publishtime": Int64(1700000000), "area": "北京", "detail": "原正文"}
    doc.update(fields)
    return str(vt[COLL].insert_one(doc).inserted_id)


def snapshot(vt, change_log, record_id):
    return vt[COLL].find_one({"_id": ObjectId(record_id)}), change_log.count_documents(
        {"s_backupid": record_id})


def test_new_records_with_a_money_field_that_is_no_number_are_not_made(logged_in, vt,
                                                                        change_log):
    # Text with blanks around a number is stored as 0 as well.
    for budget in ["12abc", "abc", "1,000", " 12.5 "]:
        title = unique("数字")
        assert publish(logged_in, {"title": title, "detail": "正文", "budget": budget}) == {
            "rep": False, "msg": "budget 应为数字"}, budget
        assert new_save(logged_in, {"title": title, "bidamount": budget}, detail="x") == {
            "rep": False, "msg": "bidamount 应为数字"}, budget
        assert vt[COLL].count_documents({"title": title}) == 0
        assert change_log.count_documents({"o_newinfo.title": title}) == 0
    # Numbers and empty text are taken as before.
    title = unique("数字")
    assert publish(logged_in, {"title": title, "detail": "正文", "budget": "12.5",
                               "bidamount": ""}) == {"rep": True}
    assert vt[COLL].find_one({"title": title})["budget"] == 12.5


def test_operations_data_and_warning_updates_refuse_a_money_field_that_is_no_number(
        logged_in, mongo, names, vt, change_log):
    oprd = mongo[names.oprd]
    oprd_id = str(oprd["oprd_bidding"].insert_one({"title": "运营", "budget": 5.0}).inserted_id)
    assert post(logged_in, "/service/oprd/modify/save", {
        "id": oprd_id, "data": json.dumps({"budget": "abc"})}) == {
        "rep": False, "msg": "budget 应为数字"}
    assert oprd["oprd_bidding"].find_one({"_id": ObjectId(oprd_id)})["budget"] == 5.0
    assert oprd["oprd_log"].count_documents({"s_backupid": oprd_id}) == 0

    record_id = add_record(vt, budget=5.0)
    before = snapshot(vt, change_log, record_id)
    warning_id = add_warning(mongo[names.lua], "typed-input")
    assert warning_saved(logged_in, warning_id, 1, bid=record_id, update={"budget": "x1"},
                         marks={"budget": 1}) == {"rep": "budget 应为数字", "success": False}
    assert snapshot(vt, change_log, record_id) == before


def test_a_body_that_would_run_script_is_refused_on_every_hand_written_path(
        logged_in, mongo, names, vt, change_log):
    lua = mongo[names.lua]
    for body in SCRIPTS:
        title = unique("脚本")
        assert publish(logged_in, {"title": title, "detail": body}) == {
            "rep": False, "msg": ACTIVE}, body
        warning_id = add_warning(lua, "typed-input")
        assert warning_saved(logged_in, warning_id, 3, update={
            "title": title, "href": f"https://src.example.org/{title}", "detail": body}) == {
            "rep": ACTIVE, "success": False}, body
        assert lua["spider_warn_err"].find_one({"_id": ObjectId(warning_id)})["ok"] is False
        assert vt[COLL].count_documents({"title": title}) == 0
        assert change_log.count_documents({"o_newinfo.title": title}) == 0

        record_id = add_record(vt)
        before = snapshot(vt, change_log, record_id)
        assert post(logged_in, "/service/vt/save", {
            "id": record_id, "coll": COLL, "reasons": "修正",
            "data": json.dumps({"detail": body}), "modifyinfo": json.dumps({"detail": 1})}) == {
            "rep": False, "msg": ACTIVE}, body
        assert warning_saved(logged_in, add_warning(lua, "typed-input"), 1, bid=record_id,
                             update={"detail": body}, marks={"detail": 1}) == {
            "rep": ACTIVE, "success": False}, body
        reply = post(logged_in, "/service/vt/modifySave",
                     {"data": json.dumps([{"_id": record_id, "detail": body}])})
        assert reply["rep"] is False and reply["data"] == [
            {"_id": record_id, "err": "更新失败", "msg": ACTIVE}], reply
        assert snapshot(vt, change_log, record_id) == before


def test_a_body_of_plain_markup_is_saved(logged_in, vt):
    title = unique("正文")
    body = "<p>招标公告</p><table><tr><td>预算 onclick 说明</td></tr></table>"
    assert publish(logged_in, {"title": title, "detail": body}) == {"rep": True}
    assert vt[COLL].find_one({"title": title})["detail"] == body
