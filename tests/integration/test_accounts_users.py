"""The user page's actions: the list (no passwords, role names), the upsert of
users with hashed passwords, deletion, and who may touch super users."""

import re

import bson
import pytest

from accounts_support import add_menu, log_in, new_email, new_password, operator
from conftest import add_operator


@pytest.fixture(scope="module", autouse=True)
def roles(mongo, names):
    mongo[names.main]["role"].insert_many([
        {"name": "超级管理员", "level": "0"},
        {"name": "运营人员", "level": "1"},
        {"name": "旧名", "level": "2"},
        {"name": "客服人员", "level": "2"},  # a later role of the same level wins
        {"name": "无代码", "level": ""},
        {"name": 7, "level": "3"},
        {"name": "数字代码", "level": 4},
        {"name": "<script>x</script>", "level": "7"},
    ])


def users(mongo, names):
    return mongo[names.main]["user"]


def listed(client):
    reply = client.post("/front/user")
    assert reply.status_code == 200
    return {u["_id"]: u for u in reply.json()["data"]}


def test_list_shows_ordinary_users_with_role_names_and_no_password(backoffice, mongo, names,
                                                                     logged_in):
    made = {role: add_operator(mongo, names, backoffice.config, new_email(), new_password(),
                               role=role)
            for role in ("1", "2", "3", "9")}
    found = listed(logged_in)
    # The viewer is a super user: super users are listed too, and marked (other viewers:
    # test_accounts_super_users.py).
    assert found[logged_in.operator.id]["super"] is True
    assert all(u["super"] is (u["s_role"] == "0") for u in found.values())
    assert all("s_pwd" not in u for u in found.values())
    names_by_role = {"1": "运营人员", "2": "客服人员", "3": "", "9": ""}
    for role, op in made.items():
        assert found[op.id]["role_name"] == names_by_role[role]
        assert found[op.id]["s_email"] == op.email
    assert list(found) == sorted(found)  # by _id


def test_save_creates_then_updates_one_record(backoffice, mongo, names, logged_in):
    email = new_email("new")
    reply = logged_in.post("/front/user/save", data={"_id": "", "role": "1", "name": "新人",
                                                     "email": email, "pwd": "First-Pw1"})
    assert reply.json() == {"rep": True}
    [user] = users(mongo, names).find({"s_email": email})
    assert user["s_pwd"].startswith("$argon2id$")
    assert isinstance(user["i_comeintime"], int) and isinstance(user["auto_updatetime"], int)
    assert log_in(backoffice, email, "First-Pw1")[1] is True

    # Saved again under its id with no password: fields change, the password stays.
    for name in ("改名", "再改"):
        reply = logged_in.post("/front/user/save", data={
            "_id": str(user["_id"]), "role": "2", "name": name, "email": email, "pwd": ""})
        assert reply.json() == {"rep": True}
    [again] = users(mongo, names).find({"s_email": email})
    assert (again["_id"], again["s_name"], again["s_role"]) == (user["_id"], "再改", "2")
    assert again["s_pwd"] == user["s_pwd"]
    assert log_in(backoffice, email, "First-Pw1")[1] is True

    # A new password replaces it.
    logged_in.post("/front/user/save", data={"_id": str(user["_id"]), "role": "2", "name": "再改",
                                             "email": email, "pwd": "Second-Pw2"})
    assert log_in(backoffice, email, "First-Pw1")[1] is False
    assert log_in(backoffice, email, "Second-Pw2")[1] is True


def test_new_user_without_password_cannot_log_in(mongo, names, backoffice, logged_in):
    email = new_email("nopw")
    reply = logged_in.post("/front/user/save", data={"_id": "", "role": "1", "name": "无密码",
                                                     "email": email, "pwd": ""})
    assert reply.json() == {"rep": True}
    assert users(mongo, names).find_one({"s_email": email})["s_pwd"] == ""
    assert log_in(backoffice, email, "")[1] is False


def test_save_with_a_malformed_id_writes_nothing(mongo, names, logged_in):
    before = users(mongo, names).count_documents({})
    reply = logged_in.post("/front/user/save", data={"_id": "abc", "role": "1", "name": "x",
                                                     "email": new_email(), "pwd": "Pw-123456"})
    assert reply.json() == {"rep": False}
    assert users(mongo, names).count_documents({}) == before


@pytest.mark.parametrize("target", ["abc", "", "0" * 24])
def test_delete_of_a_malformed_or_unknown_id_deletes_nothing_and_says_so(mongo, names, logged_in,
                                                                        target):
    before = users(mongo, names).count_documents({})
    assert logged_in.post("/front/user/del", data={"_id": target}).json() == {
        "rep": False, "msg": "记录不存在，未做修改"}
    assert users(mongo, names).count_documents({}) == before


def test_delete_removes_the_user(backoffice, mongo, names, logged_in):
    op = add_operator(mongo, names, backoffice.config, new_email(), new_password(), role="1")
    assert logged_in.post("/front/user/del", data={"_id": op.id}).json() == {"rep": True}
    assert users(mongo, names).find_one({"_id": bson.ObjectId(op.id)}) is None
    assert log_in(backoffice, op.email, op.password)[1] is False


def test_only_the_super_user_touches_super_users(backoffice, mongo, names):
    level = "8"
    add_menu(mongo, names, "系统管理", {level: True},
             entries=[("用户管理", "/front/user", {level: True})])
    manager = operator(backoffice, mongo, names, role=level)
    boss = add_operator(mongo, names, backoffice.config, new_email("boss"), new_password())

    refused = [
        ("/front/user/save", {"_id": "", "role": "0", "name": "x", "email": new_email(),
                              "pwd": "Pw-123456"}),
        ("/front/user/save", {"_id": boss.id, "role": "1", "name": "x", "email": boss.email,
                              "pwd": "Pw-123456"}),
        ("/front/user/del", {"_id": boss.id}),
    ]
    for path, data in refused:
        reply = manager.post(path, data=data)
        assert reply.status_code == 403, path
        assert reply.json()["rep"] is False
    stored = users(mongo, names).find_one({"_id": bson.ObjectId(boss.id)})
    assert stored["s_role"] == "0" and stored["s_email"] == boss.email
    assert users(mongo, names).count_documents({"s_role": "0", "s_name": "x"}) == 0

    # Ordinary users are his to manage.
    email = new_email()
    reply = manager.post("/front/user/save", data={"_id": "", "role": "1", "name": "y",
                                                   "email": email, "pwd": "Pw-123456"})
    assert reply.json() == {"rep": True}


def test_page_offers_the_roles_as_text(logged_in):
    page = logged_in.get("/front/user")
    assert page.status_code == 200
    assert 'id="user-table"' in page.text
    options = re.findall(r'<option value="([^"]*)">([^<]*)</option>', page.text)
    assert options == [("", "请选择角色"), ("0", "超级管理员（0）"), ("1", "运营人员（1）"),
                       ("2", "客服人员（2）"), ("3", "（3）"), ("7", "&lt;script&gt;x&lt;/script&gt;（7）")]


EMAIL_TAKEN = {"rep": False, "msg": "该登录邮箱已被其他账号使用（不区分大小写），未做修改"}


def spelled(email, how):
    return {"same": email, "upper": email.upper(), "blanks": f"  {email} \t"}[how]


# A new account, or another account changed to an address that one account has, in any case.
@pytest.mark.parametrize("editing", [False, True], ids=["new", "changed"])
@pytest.mark.parametrize("how", ["same", "upper", "blanks"])
def test_an_address_another_account_has_is_refused_and_nothing_is_written(
        backoffice, mongo, names, logged_in, editing, how):
    owner = add_operator(mongo, names, backoffice.config, new_email("owner"), new_password(),
                         role="1")
    other = add_operator(mongo, names, backoffice.config, new_email("other"), new_password(),
                         role="1")
    before = list(users(mongo, names).find({}, sort=[("_id", 1)]))
    reply = logged_in.post("/front/user/save", data={
        "_id": other.id if editing else "", "role": "2", "name": "重复",
        "email": spelled(owner.email, how), "pwd": "Dup-Pw-123"})
    assert reply.json() == EMAIL_TAKEN
    assert list(users(mongo, names).find({}, sort=[("_id", 1)])) == before
    assert log_in(backoffice, owner.email, owner.password)[1] is True


def test_an_account_keeps_or_respells_its_own_address(backoffice, mongo, names, logged_in):
    op = add_operator(mongo, names, backoffice.config, new_email("own"), new_password(), role="1")
    for email in (op.email, op.email.upper()):
        reply = logged_in.post("/front/user/save", data={
            "_id": op.id, "role": "1", "name": "本人", "email": email, "pwd": ""})
        assert reply.json() == {"rep": True}
        assert users(mongo, names).find_one({"_id": bson.ObjectId(op.id)})["s_email"] == email


def test_accounts_sharing_an_address_are_marked_for_the_super_user(backoffice, mongo, names,
                                                                   logged_in):
    email = new_email("shared")
    pair = [add_operator(mongo, names, backoffice.config, address, new_password(), role="1")
            for address in (email, email.upper())]
    alone = add_operator(mongo, names, backoffice.config, new_email("alone"), new_password(),
                         role="1")
    found = listed(logged_in)
    assert [found[op.id]["shared_email"] for op in pair + [alone]] == [True, True, False]
    # Saving one of them under the address they share is refused until it gets its own.
    data = {"_id": pair[1].id, "role": "1", "name": "改邮箱", "pwd": ""}
    assert logged_in.post("/front/user/save", data={**data, "email": email}).json() == EMAIL_TAKEN
    fresh = new_email("own")
    assert logged_in.post("/front/user/save", data={**data, "email": fresh}).json() == {"rep": True}
    assert [listed(logged_in)[op.id]["shared_email"] for op in pair] == [False, False]

    # Other operators neither see super users nor the marks.
    level = "m" + pair[0].id[-6:]
    add_menu(mongo, names, "系统管理", {level: True},
             entries=[("用户管理", "/front/user", {level: True})])
    manager = operator(backoffice, mongo, names, role=level)
    assert all("shared_email" not in u for u in listed(manager).values())
