"""Roles and role marks: the role list and its save, the marking of a menu's entries for a role
(RoleSave), the removal of a role from a menu (RoleDel) and the role views of menus."""

import json

import bson
import pytest

from accounts_support import add_menu, by_id, new_email, new_level, new_password, operator
from conftest import add_operator


def marks(mongo, names, coll, ids, level):
    return [by_id(mongo, names, coll, i)["role"].get(level) for i in ids]


def test_roles_are_created_updated_and_listed(mongo, names, logged_in):
    reply = logged_in.post("/front/role/save", data={"_id": "", "role_name": "审核员",
                                                      "role_level": "5"})
    assert reply.json() == {"rep": True}
    [role] = [r for r in logged_in.post("/front/role").json()["data"] if r["name"] == "审核员"]
    assert role["level"] == "5"

    reply = logged_in.post("/front/role/save", data={"_id": role["_id"], "role_name": "复核员",
                                                      "role_level": "6"})
    assert reply.json() == {"rep": True}
    stored = by_id(mongo, names, "role", role["_id"])
    assert (stored["name"], stored["level"]) == ("复核员", "6")


@pytest.mark.parametrize("level", ["", "a.b", "$x"])
def test_level_codes_that_are_field_syntax_are_refused(mongo, names, logged_in, level):
    first, entries = add_menu(mongo, names, "码", {}, entries=[("码1", "/m/1", {})])
    before = mongo[names.main]["role"].count_documents({})
    reply = logged_in.post("/front/role/save", data={"_id": "", "role_name": "x",
                                                      "role_level": level})
    assert reply.json()["rep"] is False
    assert mongo[names.main]["role"].count_documents({}) == before
    for path, data in (("/front/role/edit/save", {"secondStr": json.dumps(entries),
                                                  "secondStr1": "[]"}),
                       ("/front/role/edit/del", {})):
        reply = logged_in.post(path, data={"_id": first, "role": level, **data})
        assert reply.json()["rep"] is False
    assert by_id(mongo, names, "menu_first", first)["role"] == {}
    assert by_id(mongo, names, "menu_second", entries[0])["role"] == {}


# (grant, revoke) -> (first-level mark, entry marks) for entries e0, e1, e2 that start unmarked.
@pytest.mark.parametrize("grant,revoke,first_mark,entry_marks", [
    ([0, 1], [2], True, [True, True, False]),
    ([], [], True, [None, None, None]),
    ([], [0, 2], False, [False, None, False]),
    ([1], [], True, [None, True, None]),
    ("bad", [0], False, [None, None, None]),     # one list unreadable: no entry changes
    ([0], "bad", True, [None, None, None]),
])
def test_role_save_marks_entries_and_the_menu(mongo, names, logged_in, grant, revoke, first_mark,
                                              entry_marks):
    r = new_level()
    first, entries = add_menu(mongo, names, "标记", {}, entries=[
        (f"e{i}", f"/e/{i}", {}) for i in range(3)])

    def ids(which):
        return "not json" if which == "bad" else json.dumps([entries[i] for i in which])

    reply = logged_in.post("/front/role/edit/save", data={
        "_id": first, "role": r, "secondStr": ids(grant), "secondStr1": ids(revoke)})
    assert reply.json() == {"rep": True}
    assert by_id(mongo, names, "menu_first", first)["role"][r] is first_mark
    assert marks(mongo, names, "menu_second", entries, r) == entry_marks


def test_role_save_ignores_ids_that_are_not_object_ids(mongo, names, logged_in):
    r = new_level()
    first, _ = add_menu(mongo, names, "坏", {})
    before = mongo[names.main]["menu_second"].count_documents({})
    reply = logged_in.post("/front/role/edit/save", data={
        "_id": first, "role": r, "secondStr": json.dumps(["nope"]), "secondStr1": "[]"})
    assert reply.json() == {"rep": True}
    assert mongo[names.main]["menu_second"].count_documents({}) == before
    reply = logged_in.post("/front/role/edit/save", data={
        "_id": "nope", "role": r, "secondStr": "[]", "secondStr1": "[]"})
    assert reply.json() == {"rep": False, "msg": "记录不存在，未做修改"}


def test_role_del_unmarks_the_menu_and_all_its_entries(mongo, names, logged_in):
    r = new_level()
    first, entries = add_menu(mongo, names, "撤销", {r: True, "x": True}, entries=[
        ("d0", "/d/0", {r: True}), ("d1", "/d/1", {r: True}, True), ("d2", "/d/2", {})])
    reply = logged_in.post("/front/role/edit/del", data={"_id": first, "role": r})
    assert reply.json() == {"rep": True}
    assert by_id(mongo, names, "menu_first", first)["role"] == {r: False, "x": True}
    assert marks(mongo, names, "menu_second", entries, r) == [False, False, False]
    # No entry is made up for a menu without entries.
    lonely, _ = add_menu(mongo, names, "空", {r: True})
    assert logged_in.post("/front/role/edit/del", data={"_id": lonely, "role": r}).json() == \
        {"rep": True}
    assert mongo[names.main]["menu_second"].count_documents({"s_pid": lonely}) == 0


def test_role_views_of_menus(mongo, names, logged_in):
    r = new_level()
    first, entries = add_menu(mongo, names, "视图", {r: True}, entries=[
        ("v0", "/v/0", {r: True}), ("v1", "/v/1", {r: False}), ("v2", "/v/2", {}),
        ("v3", "/v/3", {r: True}, True)])
    gone, _ = add_menu(mongo, names, "已删", {r: True}, delete=True)
    add_menu(mongo, names, "别人的", {"other": True})

    # RoleEdit lists the menus marked for the level, deleted ones included.
    marked = logged_in.post(f"/front/role/edit/{r}").json()["data"]
    assert [m["s_name"] for m in marked] == ["视图", "已删"]
    # RoleFirst: every live menu; RoleSecond: every entry, deleted ones included.
    live = [m["_id"] for m in logged_in.post("/front/role/first").json()["data"]]
    assert first in live and gone not in live
    every = logged_in.post("/front/role/second", data={"_pid": first}).json()["data"]
    assert [e["_id"] for e in every] == entries

    view = logged_in.post("/front/role/second/edit", data={"_id": first, "role": r,
                                                           "mark": "1"}).json()
    assert view["name"] == "视图"
    assert [e["s_name"] for e in view["data"]] == ["v0", "v3"]
    assert [e["s_name"] for e in view["data1"]] == ["v1"]
    plain = logged_in.post("/front/role/second/edit", data={"_id": first, "role": r}).json()
    assert list(plain) == ["data"] and len(plain["data"]) == 4
    unknown = logged_in.post("/front/role/second/edit", data={
        "_id": str(bson.ObjectId()), "role": r, "mark": "1"}).json()
    assert unknown == {"name": None, "data": [], "data1": []}


def test_role_pages_render(logged_in):
    roles = logged_in.get("/front/role")
    assert roles.status_code == 200 and 'id="role-table"' in roles.text
    assert logged_in.get("/front/role/save").text == roles.text
    edit = logged_in.get("/front/role/edit/a%22b")
    assert edit.status_code == 200
    assert 'id="role-edit" data-role="a&#34;b"' in edit.text


def test_marks_reach_the_operator_at_the_next_login(backoffice, mongo, names, logged_in):
    r = new_level()
    first, entries = add_menu(mongo, names, "授权", {}, entries=[
        ("g0", "/g/0", {}), ("g1", "/g/1", {})])
    logged_in.post("/front/role/edit/save", data={
        "_id": first, "role": r, "secondStr": json.dumps([entries[1]]), "secondStr1": "[]"})
    menu = operator(backoffice, mongo, names, role=r).post("/front/personalMenu").json()["data"]
    assert [m["s_name"] for m in menu] == ["授权"]
    assert [e["s_name"] for e in menu[0]["secondmenu"].values()] == ["g1"]


def test_only_the_super_user_makes_or_moves_roles_of_the_super_level(backoffice, mongo, names):
    level = new_level()
    add_menu(mongo, names, "系统管理", {level: True},
             entries=[("角色管理", "/front/role", {level: True})])
    manager = operator(backoffice, mongo, names, role=level)
    roles = mongo[names.main]["role"]
    own = str(roles.insert_one({"name": "普通", "level": "r-own"}).inserted_id)
    boss = str(roles.insert_one({"name": "超级", "level": "0"}).inserted_id)
    before = roles.count_documents({"level": "0"})

    refused = [
        {"_id": "", "role_name": "假超级", "role_level": "0"},    # a new role of the level
        {"_id": own, "role_name": "普通", "role_level": "0"},     # moving one there
        {"_id": boss, "role_name": "超级", "role_level": "r-x"},  # moving the super role away
    ]
    for data in refused:
        reply = manager.post("/front/role/save", data=data)
        assert reply.status_code == 403, data
        assert reply.json()["rep"] is False
        assert reply.json()["msg"]
    assert roles.count_documents({"level": "0"}) == before
    assert by_id(mongo, names, "role", own)["level"] == "r-own"
    assert by_id(mongo, names, "role", boss)["level"] == "0"

    # Other roles are his to edit.
    reply = manager.post("/front/role/save", data={"_id": own, "role_name": "改名",
                                                    "role_level": "r-own2"})
    assert reply.json() == {"rep": True}
    assert by_id(mongo, names, "role", own)["level"] == "r-own2"


LEVEL_TAKEN = "角色代码已被其他角色使用，未做修改"
NOTHING_MATCHED = "记录不存在，未做修改"


@pytest.fixture
def held(backoffice, mongo, names):
    """A role that one user holds, a role nobody holds, both with menu marks, and a fresh code."""
    roles = mongo[names.main]["role"]
    a, b = new_level(), new_level()
    ids = {"held": str(roles.insert_one({"name": "在用", "level": a}).inserted_id),
           "free": str(roles.insert_one({"name": "空闲", "level": b}).inserted_id)}
    add_operator(mongo, names, backoffice.config, new_email(), new_password(), role=a)
    menu = add_menu(mongo, names, "标记", {a: True, b: True},
                    entries=[("m0", "/m/0", {a: True, b: False})])
    return {"a": a, "b": b, "fresh": new_level(), "menu": menu, **ids}


def role_state(mongo, names):
    db = mongo[names.main]
    return [list(db[c].find({}, sort=[("_id", 1)])) for c in ("role", "menu_first", "menu_second")]


# (path, form from the fixture's roles, message)
ROLE_REFUSALS = [
    ("new with a taken code", "/front/role/save",
     lambda h: {"_id": "", "role_name": "重码", "role_level": h["a"]}, lambda h: LEVEL_TAKEN),
    ("moved to a taken code", "/front/role/save",
     lambda h: {"_id": h["free"], "role_name": "空闲", "role_level": h["a"]},
     lambda h: LEVEL_TAKEN),
    ("code of a held role changed", "/front/role/save",
     lambda h: {"_id": h["held"], "role_name": "在用", "role_level": h["fresh"]},
     lambda h: "1 个用户使用该角色，不能修改其代码"),
    ("held role deleted", "/front/role/del", lambda h: {"_id": h["held"]},
     lambda h: "1 个用户使用该角色，不能删除"),
    ("unknown role deleted", "/front/role/del", lambda h: {"_id": str(bson.ObjectId())},
     lambda h: NOTHING_MATCHED),
    ("malformed id deleted", "/front/role/del", lambda h: {"_id": "nope"},
     lambda h: NOTHING_MATCHED),
]


@pytest.mark.parametrize("path, form, msg", [c[1:] for c in ROLE_REFUSALS],
                         ids=[c[0] for c in ROLE_REFUSALS])
def test_role_writes_that_would_share_a_code_or_cut_users_off_are_refused(
        mongo, names, logged_in, held, path, form, msg):
    before = role_state(mongo, names)
    assert logged_in.post(path, data=form(held)).json() == {"rep": False, "msg": msg(held)}
    assert role_state(mongo, names) == before


def test_a_role_nobody_holds_changes_code_or_goes_with_its_marks(mongo, names, logged_in, held):
    # The held role keeps its code under a new name.
    reply = logged_in.post("/front/role/save", data={"_id": held["held"], "role_name": "改名",
                                                      "role_level": held["a"]})
    assert reply.json() == {"rep": True}
    assert by_id(mongo, names, "role", held["held"])["name"] == "改名"
    # The free one moves to a fresh code, and back.
    for level in (held["fresh"], held["b"]):
        reply = logged_in.post("/front/role/save", data={"_id": held["free"], "role_name": "空闲",
                                                          "role_level": level})
        assert reply.json() == {"rep": True}
        assert by_id(mongo, names, "role", held["free"])["level"] == level
    assert logged_in.post("/front/role/del", data={"_id": held["free"]}).json() == {"rep": True}
    assert by_id(mongo, names, "role", held["free"]) is None
    (first, [entry]) = held["menu"]
    assert by_id(mongo, names, "menu_first", first)["role"] == {held["a"]: True}
    assert by_id(mongo, names, "menu_second", entry)["role"] == {held["a"]: True}


def test_roles_sharing_a_code_are_marked_and_one_of_them_may_go(backoffice, mongo, names,
                                                                logged_in):
    level = new_level()
    roles = mongo[names.main]["role"]
    pair = [str(roles.insert_one({"name": n, "level": level}).inserted_id) for n in ("甲", "乙")]
    add_operator(mongo, names, backoffice.config, new_email(), new_password(), role=level)
    first, _ = add_menu(mongo, names, "共用", {level: True})

    def shared():
        listed = {r["_id"]: r for r in logged_in.post("/front/role").json()["data"]}
        assert all(r["shared_level"] is False for i, r in listed.items() if i not in pair)
        return [listed[i]["shared_level"] for i in pair if i in listed]

    assert shared() == [True, True]
    # Either may be saved under the code they share: only a change of code is checked.
    reply = logged_in.post("/front/role/save", data={"_id": pair[1], "role_name": "乙二",
                                                      "role_level": level})
    assert reply.json() == {"rep": True}
    # Its users keep the other role: the code and its marks stay.
    assert logged_in.post("/front/role/del", data={"_id": pair[0]}).json() == {"rep": True}
    assert shared() == [False]
    assert by_id(mongo, names, "menu_first", first)["role"] == {level: True}
    assert logged_in.post("/front/role/del", data={"_id": pair[1]}).json() == {
        "rep": False, "msg": "1 个用户使用该角色，不能删除"}


def test_only_the_super_user_deletes_the_super_role(backoffice, mongo, names):
    level = new_level()
    add_menu(mongo, names, "系统管理", {level: True},
             entries=[("角色管理", "/front/role", {level: True})])
    manager = operator(backoffice, mongo, names, role=level)
    roles = mongo[names.main]["role"]
    boss = str(roles.insert_one({"name": "超级", "level": "0"}).inserted_id)
    reply = manager.post("/front/role/del", data={"_id": boss})
    assert reply.status_code == 403 and reply.json()["rep"] is False
    assert by_id(mongo, names, "role", boss) is not None
    own = str(roles.insert_one({"name": "普通", "level": new_level()}).inserted_id)
    assert manager.post("/front/role/del", data={"_id": own}).json() == {"rep": True}
