"""Users, menus, roles and the monitor registry when the main store fails, through the real
binary: a write the store did not take, or one that reached no record, answers rep false with a
message, never success; a list that could not be read says so instead of coming back empty; a
login whose menu could not be read fails instead of storing an empty menu (which would refuse
every page until the next login).

Commands are made to fail with a HungPeer between the server and the main store that hangs the
connections sending one command on one collection, while the others get through.
"""
import json

import bson
import pytest

from accounts_support import add_menu, log_in, new_email, new_password, operator
from conftest import Client, add_operator, host_port
from hung_peer import HungPeer, mongo_command

UNAVAILABLE = "数据库暂时不可用，请稍后再试"
WRITE_FAILED = "写入失败，未做修改"
NOTHING_MATCHED = "记录不存在，未做修改"
LIMITS = {"store_connect_timeout_ms": 500, "store_reply_timeout_ms": 1500}


@pytest.fixture(scope="module")
def peer(stack):
    with HungPeer(upstream=host_port(stack.mongo_addr)) as p:
        yield p


@pytest.fixture(scope="module")
def server(backoffice_factory, peer):
    """A server whose main store is reached through the peer."""
    return backoffice_factory(mgodb=peer.address, dbsize=8, **LIMITS)


@pytest.fixture(scope="module")
def session(server, mongo, names):
    with operator(server, mongo, names) as s:
        yield s


@pytest.fixture(scope="module")
def main(mongo, names):
    return mongo[names.main]


def hung(peer, pairs, call):
    peer.hang_when(mongo_command(*pairs))
    try:
        return call()
    finally:
        peer.hang_when(None)


def post(session, path, form=None):
    reply = session.post(path, data=form or {})
    assert reply.status_code == 200, reply.text
    return reply.json()


# (name, commands to hang, path, form)
LISTS = [
    ("users", [("find", "user")], "/front/user", {}),
    ("users without roles", [("find", "role")], "/front/user", {}),
    ("menus", [("find", "menu_first")], "/front/menu", {}),
    ("menu entries", [("find", "menu_second")], "/front/menuSecond", {"id": "x"}),
    ("roles", [("find", "role")], "/front/role", {}),
    ("role menus", [("find", "menu_first")], "/front/role/first", {}),
    ("role entries", [("find", "menu_second")], "/front/role/second", {"_pid": "x"}),
    ("role marks", [("find", "menu_second")], "/front/role/second/edit",
     {"_id": "x", "role": "1", "mark": "1"}),
]


@pytest.mark.parametrize("name, pairs, path, form", LISTS, ids=[c[0] for c in LISTS])
def test_a_list_that_was_not_read_says_so(name, pairs, path, form, session, peer):
    assert hung(peer, pairs, lambda: post(session, path, form)) == {
        "rep": False, "msg": UNAVAILABLE}
    # Once the store answers, the same request lists again.
    assert "data" in post(session, path, form)


def test_the_monitor_list_says_a_failed_read(session, peer):
    form = {"draw": "2", "identity": "x"}
    reply = hung(peer, [("aggregate", "app_list"), ("find", "app_list")],
                 lambda: post(session, "/service/app/monitor/list", form))
    assert reply == {"data": [], "draw": 2, "error": UNAVAILABLE, "msg": UNAVAILABLE,
                     "rep": False}


def menu_form(**extra):
    return {"id": "", "name": "故障菜单", "href": "#", "css": "", **extra}


def app_form(name):
    return {"data": json.dumps({"name": name, "ip_port": "127.0.0.1:9", "stype": 1,
                                "timing": "5m", "status": 1})}


def test_writes_the_store_did_not_take_are_refused(session, peer, main):
    level = "f" + bson.ObjectId().binary.hex()[:6]
    user_id = str(main["user"].insert_one({"s_name": "原名", "s_role": "1",
                                           "s_email": new_email()}).inserted_id)
    role_id = str(main["role"].insert_one({"name": "原角色", "level": level + "x"}).inserted_id)
    app_id = str(main["app_list"].insert_one({"name": "原应用", "del": False}).inserted_id)
    cases = [
        ([("update", "user")], "/front/user/save",
         {"_id": user_id, "role": "1", "name": "新名", "email": "x@example.com"}),
        ([("delete", "user")], "/front/user/del", {"_id": user_id}),
        ([("update", "menu_first")], "/front/menu/save", menu_form()),
        ([("update", "role")], "/front/role/save",
         {"_id": role_id, "role_name": "故障角色", "role_level": level}),
        ([("insert", "role")], "/front/role/save",
         {"_id": "", "role_name": "故障角色", "role_level": level}),
        ([("delete", "role")], "/front/role/del", {"_id": role_id}),
        ([("insert", "app_list")], "/service/app/monitor/create", app_form("故障应用")),
        ([("update", "app_list")], "/service/app/monitor/edit",
         {"id": app_id, **app_form("新应用")}),
        ([("update", "app_list")], "/service/app/monitor/del", {"id": app_id}),
    ]
    for pairs, path, form in cases:
        assert hung(peer, pairs, lambda: post(session, path, form)) == {
            "rep": False, "msg": WRITE_FAILED}, path
    assert main["user"].find_one({"_id": bson.ObjectId(user_id)})["s_name"] == "原名"
    assert main["menu_first"].count_documents({"s_name": "故障菜单"}) == 0
    assert main["role"].count_documents({"level": level}) == 0
    assert main["role"].find_one({"_id": bson.ObjectId(role_id)})["name"] == "原角色"
    assert main["app_list"].count_documents({"name": "故障应用"}) == 0
    assert main["app_list"].find_one({"_id": bson.ObjectId(app_id)}) == {
        "_id": bson.ObjectId(app_id), "name": "原应用", "del": False}


def test_checks_before_a_write_that_could_not_read_refuse_it(session, peer, main):
    level = "g" + bson.ObjectId().binary.hex()[:6]
    role_id = str(main["role"].insert_one({"name": "原角色", "level": level}).inserted_id)
    email = new_email()
    cases = [
        ([("find", "user")], "/front/user/save",
         {"_id": "", "role": "1", "name": "查不到", "email": email, "pwd": "Pw-12345678"}),
        ([("aggregate", "role")], "/front/role/save",
         {"_id": "", "role_name": "查不到", "role_level": level + "n"}),
        ([("aggregate", "role")], "/front/role/save",
         {"_id": role_id, "role_name": "原角色", "role_level": level + "m"}),
        ([("aggregate", "user")], "/front/role/del", {"_id": role_id}),
    ]
    for pairs, path, form in cases:
        assert hung(peer, pairs, lambda: post(session, path, form)) == {
            "rep": False, "msg": UNAVAILABLE}, (path, form)
    assert main["user"].count_documents({"s_email": email}) == 0
    assert main["role"].count_documents({"level": {"$in": [level + "n", level + "m"]}}) == 0
    assert main["role"].find_one({"_id": bson.ObjectId(role_id)})["level"] == level


def test_writes_that_reach_no_record_are_refused(session):
    unknown = str(bson.ObjectId())
    cases = [
        ("/front/role/save", {"_id": unknown, "role_name": "无", "role_level": "9"}),
        ("/service/app/monitor/edit", {"id": unknown, **app_form("无")}),
        ("/service/app/monitor/del", {"id": unknown}),
        ("/front/menuSecond/del", {"_id": unknown}),
    ]
    for path, form in cases:
        assert post(session, path, form) == {"rep": False, "msg": NOTHING_MATCHED}, path


def test_a_login_whose_menu_was_not_read_fails_and_stores_no_menu(server, peer, mongo, names):
    level = "m" + bson.ObjectId().binary.hex()[:6]
    add_menu(mongo, names, "登录菜单", {level: True}, entries=[("登录子项", "/front/user",
                                                                 {level: True})])
    password = new_password()
    op = add_operator(mongo, names, server.config, new_email("menu"), password, role=level)

    with Client(server.url) as client:
        reply = hung(peer, [("find", "menu_first")],
                     lambda: client.post("/", data={"email": op.email, "pwd": password}))
        assert reply.status_code == 503
        assert reply.json() == {"checked": False, "msg": UNAVAILABLE}
        # No session was made: the login page is where the menu request goes.
        gone = client.post("/front/personalMenu", allow_redirects=False)
        assert gone.is_redirect and gone.headers["Location"] == "/"
    client, checked = log_in(server, op.email, password)
    with client:
        assert checked is True
        [menu] = client.post("/front/personalMenu").json()["data"]
        assert menu["s_name"] == "登录菜单"
        assert client.get("/front/user").status_code == 200


def test_a_password_change_the_store_could_not_serve_is_503(server, mongo, names, peer, main):
    me = operator(server, mongo, names, role="1", password="Mine-Pw-1")
    before = main["user"].find_one({"_id": bson.ObjectId(me.operator.id)})["s_pwd"]
    form = {"oldpwd": "Mine-Pw-1", "pwd": "Never-Set-1"}
    for pairs in ([("find", "user")], [("update", "user")]):
        reply = hung(peer, pairs, lambda: me.post("/front/updatepwd", data=form))
        assert reply.status_code == 503, pairs
        assert reply.json() == {"rep": False, "msg": UNAVAILABLE if pairs[0][0] == "find"
                                else WRITE_FAILED}
    assert main["user"].find_one({"_id": bson.ObjectId(me.operator.id)})["s_pwd"] == before
    assert log_in(server, me.operator.email, "Mine-Pw-1")[1] is True
