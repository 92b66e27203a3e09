"""Menus: the first-level and second-level pages' actions with soft deletion, and the menu each
operator gets at login (PersonalMenu) by the role marks."""

import bson
import pytest

from accounts_support import add_menu, by_id, new_level, operator


def personal_menu(client):
    reply = client.post("/front/personalMenu")
    assert reply.status_code == 200
    return reply.json()["data"]


def entry_names(menu_item):
    second = menu_item.get("secondmenu", {})
    return [second[k]["s_name"] for k in sorted(second, key=int)]


def test_menu_of_a_role_follows_its_marks(backoffice, mongo, names):
    r = new_level()
    add_menu(mongo, names, "甲", {r: True}, entries=[
        ("甲1", "/a/1", {r: True}), ("甲2", "/a/2", {r: False}), ("甲3", "/a/3", {}),
        ("甲4", "/a/4", {r: True}, True)])
    add_menu(mongo, names, "乙", {r: True}, entries=[("乙1", "/b/1", {r: False})])
    add_menu(mongo, names, "丙", {r: False}, entries=[("丙1", "/c/1", {r: True})])
    add_menu(mongo, names, "丁", {r: True}, delete=True, entries=[("丁1", "/d/1", {r: True})])

    menu = personal_menu(operator(backoffice, mongo, names, role=r))
    assert [m["s_name"] for m in menu] == ["甲", "乙"]
    assert entry_names(menu[0]) == ["甲1"]
    # A marked menu whose entries are all unmarked comes without "secondmenu".
    assert "secondmenu" not in menu[1]
    assert menu[0]["secondmenu"]["1"]["s_href"] == "/a/1"


def test_super_user_sees_every_live_menu_and_entry(backoffice, mongo, names, logged_in):
    first, _ = add_menu(mongo, names, "全部", {}, entries=[
        ("无标记", "/s/1", {}), ("已删除", "/s/2", {}, True), ("拒绝", "/s/3", {"0": False})])
    add_menu(mongo, names, "删了", {"0": True}, delete=True)
    fresh = operator(backoffice, mongo, names, role="0")
    menu = {m["_id"]: m for m in personal_menu(fresh)}
    assert entry_names(menu[first]) == ["无标记", "拒绝"]
    assert "删了" not in [m["s_name"] for m in menu.values()]
    live = mongo[names.main]["menu_first"].count_documents({"delete": False})
    assert len(menu) == live


def test_twelve_entries_are_keyed_1_to_12(backoffice, mongo, names):
    r = new_level()
    add_menu(mongo, names, "十二", {r: True},
             entries=[(f"项{i}", f"/t/{i}", {r: True}) for i in range(1, 13)])
    [item] = personal_menu(operator(backoffice, mongo, names, role=r))
    assert sorted(item["secondmenu"], key=int) == [str(i) for i in range(1, 13)]
    assert entry_names(item) == [f"项{i}" for i in range(1, 13)]


def test_menu_is_the_one_computed_at_login(backoffice, mongo, names):
    r = new_level()
    client = operator(backoffice, mongo, names, role=r)
    add_menu(mongo, names, "后加", {r: True})
    assert personal_menu(client) == []
    again = operator(backoffice, mongo, names, role=r)
    assert [m["s_name"] for m in personal_menu(again)] == ["后加"]


def test_first_level_save_list_and_soft_delete(mongo, names, logged_in):
    reply = logged_in.post("/front/menu/save", data={"id": "", "name": "新菜单", "href": "#",
                                                      "css": "fa fa-a"})
    assert reply.json() == {"rep": True}
    [made] = [m for m in logged_in.post("/front/menu").json()["data"] if m["s_name"] == "新菜单"]
    assert (made["s_href"], made["s_css"], made["delete"]) == ("#", "fa fa-a", False)

    reply = logged_in.post("/front/menu/save", data={"id": made["_id"], "name": "改名",
                                                      "href": "/x", "css": ""})
    assert reply.json() == {"rep": True}
    assert by_id(mongo, names, "menu_first", made["_id"])["s_name"] == "改名"

    for name in ("子一", "子二"):
        reply = logged_in.post("/front/menuSecond/save", data={
            "id": "", "name": name, "href": "/sub/" + name, "css": "", "pid": made["_id"]})
        assert reply.json() == {"rep": True}
    entries = logged_in.post("/front/menuSecond", data={"id": made["_id"]}).json()["data"]
    assert [e["s_name"] for e in entries] == ["子一", "子二"]
    assert all(e["s_pid"] == made["_id"] for e in entries)

    # Deleting an entry leaves its menu; deleting the menu deletes its entries.
    assert logged_in.post("/front/menuSecond/del", data={"_id": entries[0]["_id"]}).json() == \
        {"rep": True}
    left = logged_in.post("/front/menuSecond", data={"id": made["_id"]}).json()["data"]
    assert [e["s_name"] for e in left] == ["子二"]
    assert by_id(mongo, names, "menu_first", made["_id"])["delete"] is False

    assert logged_in.post("/front/menu/del", data={"_id": made["_id"]}).json() == {"rep": True}
    assert made["_id"] not in [m["_id"] for m in logged_in.post("/front/menu").json()["data"]]
    records = mongo[names.main]["menu_second"].find({"s_pid": made["_id"]})
    assert [r["delete"] for r in records] == [True, True]
    assert by_id(mongo, names, "menu_first", made["_id"])["delete"] is True

    # A deleted menu cannot be saved again under its id: the reply says it was not written.
    reply = logged_in.post("/front/menu/save", data={"id": made["_id"], "name": "复活",
                                                      "href": "#", "css": ""})
    assert reply.json() == {"rep": False, "msg": "写入失败，未做修改"}
    assert by_id(mongo, names, "menu_first", made["_id"])["s_name"] == "改名"


@pytest.mark.parametrize("href", ["JavaScript:alert(1)", "data:text/html,x", "//evil.example/x",
                                  "vbscript:x"])
def test_links_that_are_no_page_address_are_refused(mongo, names, logged_in, href):
    for path, extra in (("/front/menu/save", {}), ("/front/menuSecond/save", {"pid": "p"})):
        reply = logged_in.post(path, data={"id": "", "name": "坏链接", "href": href, "css": "",
                                           **extra})
        assert reply.json()["rep"] is False
    assert mongo[names.main]["menu_first"].count_documents({"s_name": "坏链接"}) == 0
    assert mongo[names.main]["menu_second"].count_documents({"s_name": "坏链接"}) == 0


def test_delete_of_an_unknown_menu_changes_nothing_and_says_so(mongo, names, logged_in):
    before = list(mongo[names.main]["menu_first"].find())
    for target in ("abc", str(bson.ObjectId())):
        for path in ("/front/menu/del", "/front/menuSecond/del"):
            assert logged_in.post(path, data={"_id": target}).json() == {
                "rep": False, "msg": "记录不存在，未做修改"}
    assert list(mongo[names.main]["menu_first"].find()) == before


def test_menu_pages_render(logged_in):
    first = logged_in.get("/front/menu")
    assert first.status_code == 200 and 'data-level="first"' in first.text
    second = logged_in.get("/front/menuSecond", params={"id": '"><b>x'})
    assert second.status_code == 200
    # The parameter filter wrote the brackets as references; the page escapes what is left.
    assert 'data-level="second" data-pid="&#34;&amp;#62;&amp;#60;b&amp;#62;x"' in second.text
