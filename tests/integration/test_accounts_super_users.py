"""Super users on the user page: a super user sees every account with the super users marked,
others see no super user; the last super user can be neither deleted nor given another role,
also when two requests try at once.

The module owns its user collection: the last-account tests set the super users they need
straight in the store.
"""
from concurrent.futures import ThreadPoolExecutor

import bson
import pytest

from accounts_support import add_menu, new_email, new_password, operator
from conftest import Client, add_operator

LAST_DELETE = "不能删除最后一个超级管理员账号"
LAST_DEMOTE = "不能更改最后一个超级管理员账号的角色"


@pytest.fixture(scope="module", autouse=True)
def roles(mongo, names):
    mongo[names.main]["role"].insert_many([{"name": "超级管理员", "level": "0"},
                                           {"name": "运营人员", "level": "1"}])


def users(mongo, names):
    return mongo[names.main]["user"]


def supers(mongo, names):
    return {str(u["_id"]) for u in users(mongo, names).find({"s_role": "0"})}


def only_supers(backoffice, mongo, names, count):
    """Leaves exactly `count` fresh super users in the store and returns their ids."""
    users(mongo, names).delete_many({"s_role": "0"})
    return [add_operator(mongo, names, backoffice.config, new_email("super"), new_password()).id
            for _ in range(count)]


def listed(client):
    reply = client.post("/front/user")
    assert reply.status_code == 200
    return {u["_id"]: u for u in reply.json()["data"]}


def test_the_super_user_sees_every_account_and_others_see_no_super_user(backoffice, mongo,
                                                                        names):
    boss = operator(backoffice, mongo, names)  # role "0"
    planted = add_operator(mongo, names, backoffice.config, new_email("planted"), new_password())
    plain = add_operator(mongo, names, backoffice.config, new_email(), new_password(), role="1")
    level = "8"
    add_menu(mongo, names, "系统管理", {level: True},
             entries=[("用户管理", "/front/user", {level: True})])
    manager = operator(backoffice, mongo, names, role=level)

    seen = listed(boss)
    assert {boss.operator.id, planted.id, plain.id, manager.operator.id} <= set(seen)
    assert set(seen) == {str(u["_id"]) for u in users(mongo, names).find()}
    assert {i for i, u in seen.items() if u["super"] is True} == supers(mongo, names)
    assert seen[plain.id]["super"] is False and seen[plain.id]["role_name"] == "运营人员"
    assert all("s_pwd" not in u for u in seen.values())
    assert "最后一个超级管理员账号不能删除" in boss.get("/front/user").text

    seen = listed(manager)
    assert plain.id in seen and manager.operator.id in seen
    assert not set(seen) & supers(mongo, names)
    assert all("super" not in u for u in seen.values())
    assert "超级管理员账号不在此列出" in manager.get("/front/user").text


def test_the_last_super_user_stays(backoffice, mongo, names):
    boss = operator(backoffice, mongo, names)
    [last] = only_supers(backoffice, mongo, names, 1)
    stored = users(mongo, names).find_one({"_id": bson.ObjectId(last)})

    refused = [
        ("/front/user/del", {"_id": last}, LAST_DELETE),
        ("/front/user/save", {"_id": last, "role": "1", "name": "降级", "email": stored["s_email"],
                              "pwd": ""}, LAST_DEMOTE),
        ("/front/user/save", {"_id": last, "role": "", "name": "降级", "email": stored["s_email"],
                              "pwd": "Other-Pw-1"}, LAST_DEMOTE),
    ]
    for path, data, msg in refused:
        assert boss.post(path, data=data).json() == {"rep": False, "msg": msg}, data
    assert users(mongo, names).find_one({"_id": bson.ObjectId(last)}) == stored

    # Kept a super user, it may change; beside another one it may go.
    reply = boss.post("/front/user/save", data={"_id": last, "role": "0", "name": "仍是",
                                                "email": stored["s_email"], "pwd": ""})
    assert reply.json() == {"rep": True}
    second = add_operator(mongo, names, backoffice.config, new_email("super"), new_password()).id
    reply = boss.post("/front/user/save", data={"_id": last, "role": "1", "name": "降级",
                                                "email": stored["s_email"], "pwd": ""})
    assert reply.json() == {"rep": True}
    assert supers(mongo, names) == {second}
    assert boss.post("/front/user/del", data={"_id": second}).json() == {
        "rep": False, "msg": LAST_DELETE}
    assert supers(mongo, names) == {second}


def test_two_removals_at_once_leave_one_super_user(backoffice, mongo, names):
    boss = operator(backoffice, mongo, names)
    for _ in range(5):
        pair = only_supers(backoffice, mongo, names, 2)
        requests = [("/front/user/del", {"_id": pair[0]}),
                    ("/front/user/save", {"_id": pair[1], "role": "1", "name": "降级",
                                          "email": new_email(), "pwd": ""})]
        clients = []
        for _ in requests:
            clients.append(Client(backoffice.url))
            clients[-1].cookies.update(boss.cookies)
        with ThreadPoolExecutor(2) as pool:
            replies = list(pool.map(lambda c, r: c.post(r[0], data=r[1]).json(), clients,
                                    requests))
        for c in clients:
            c.close()
        assert sorted(r["rep"] for r in replies) == [False, True], replies
        assert len(supers(mongo, names)) == 1
