"""Login, logout and the password change through the real server: the checks of a login, the
upgrade of scrambled passwords to Argon2id, a fresh session id at login, and the rule that an
operator changes only his own password."""

import base64
import secrets
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import bson
import pytest

from accounts_support import log_in, new_email, new_password, operator
from conftest import Client, add_operator, scramble, wait_until


@pytest.fixture
def known(backoffice, mongo, names):
    """An ordinary operator with a scrambled (legacy) password, of this test alone: a login
    replaces the password by a hash, which the next test must not find."""
    return add_operator(mongo, names, backoffice.config, new_email("known"), "Secret-Pw1",
                        name="张三", role="1")


def stored_pwd(mongo, names, op):
    return mongo[names.main]["user"].find_one({"_id": bson.ObjectId(op.id)})["s_pwd"]


@pytest.mark.parametrize("email,password,checked", [
    ("known", "Secret-Pw1", True),
    ("known", "secret-pw1", False),         # letter case counts
    ("known", "Secret-Pw", False),
    ("known", "", False),
    ("other@example.com", "Secret-Pw1", False),
    ("", "", False),
])
def test_login_checks_address_and_password(backoffice, known, email, password, checked):
    email = known.email if email == "known" else email
    client, ok = log_in(backoffice, email, password)
    assert ok is checked
    # Only a successful login opens the gate.
    assert client.get("/front/index").status_code == (200 if checked else 302)


def test_login_page_and_start_page_render(client, logged_in):
    assert client.get("/").status_code == 200
    reply = logged_in.get("/front/index")
    assert reply.status_code == 200
    assert "not implemented yet" not in reply.text


def test_legacy_password_is_replaced_by_a_hash_at_login(backoffice, mongo, names):
    op = add_operator(mongo, names, backoffice.config, new_email("legacy"), "Old-Pass9", role="1")
    assert stored_pwd(mongo, names, op) == scramble(backoffice.config["se_key"], "Old-Pass9")

    _, ok = log_in(backoffice, op.email, "wrong")
    assert not ok
    assert stored_pwd(mongo, names, op) == scramble(backoffice.config["se_key"], "Old-Pass9")

    _, ok = log_in(backoffice, op.email, "Old-Pass9")
    assert ok
    upgraded = stored_pwd(mongo, names, op)
    assert upgraded.startswith("$argon2id$")
    # The hash logs in from now on; the next login leaves it as it is.
    for password, want in (("Old-Pass9", True), ("old-pass9", False)):
        assert log_in(backoffice, op.email, password)[1] is want
    assert stored_pwd(mongo, names, op) == upgraded


def test_login_moves_the_session_to_a_fresh_id(backoffice, known):
    client = Client(backoffice.url)
    client.get("/front/index")  # the gate gives a session id
    planted = client.cookies["SESSIONID"]
    _, ok = log_in(backoffice, known.email, known.password, client)
    assert ok
    fresh = client.cookies["SESSIONID"]
    assert fresh != planted
    assert client.get("/front/index").status_code == 200

    # Whoever knew the id from before the login has nothing.
    other = Client(backoffice.url)
    other.cookies.set("SESSIONID", planted)
    assert other.get("/front/index").status_code == 302


def test_logout_closes_the_gate(backoffice, known):
    client, _ = log_in(backoffice, known.email, known.password)
    reply = client.get("/front/logout")
    assert (reply.status_code, reply.headers["Location"]) == (302, "/")
    assert client.get("/front/index").status_code == 302
    # Without any session it redirects all the same.
    reply = Client(backoffice.url).get("/front/logout")
    assert (reply.status_code, reply.headers["Location"]) == (302, "/")


def test_operator_changes_his_own_password_only(backoffice, mongo, names):
    me = operator(backoffice, mongo, names, role="1")
    other = add_operator(mongo, names, backoffice.config, new_email(), "Other-Pw1", role="1")
    before = stored_pwd(mongo, names, other)

    reply = me.post("/front/updatepwd", data={"id": other.id, "pwd": "Taken-Over1"})
    assert reply.status_code == 403
    assert reply.json()["rep"] is False
    assert stored_pwd(mongo, names, other) == before

    new = new_password()
    reply = me.post("/front/updatepwd", data={"id": me.operator.id, "pwd": new,
                                              "oldpwd": me.operator.password})
    assert (reply.status_code, reply.text) == (200, "")
    assert stored_pwd(mongo, names, me.operator).startswith("$argon2id$")
    assert log_in(backoffice, me.operator.email, new)[1] is True
    assert log_in(backoffice, me.operator.email, me.operator.password)[1] is False
    # The session that changed it stays logged in.
    assert me.get("/front/index").status_code == 200

    reply = me.post("/front/updatepwd", data={"id": me.operator.id, "pwd": "", "oldpwd": new})
    assert reply.json()["rep"] is False
    assert log_in(backoffice, me.operator.email, new)[1] is True


TOO_SHORT = "密码至少 8 位，未做修改"


# (who, form, message): "me" is an operator changing his own password (current "Mine-Pw-1"),
# "boss" the super user, "other" an operator the super user resets.
PASSWORD_REFUSALS = [
    ("me", {"oldpwd": "Mine-Pw-1", "pwd": "Short-7"}, TOO_SHORT),
    ("me", {"oldpwd": "Mine-Pw-1", "pwd": "七个字的密码呀"}, TOO_SHORT),  # 21 bytes, 7 characters
    ("me", {"oldpwd": "Mine-Pw-1", "pwd": ""}, "密码不能为空"),
    ("me", {"pwd": "Long-Enough-1"}, "请输入当前密码"),
    ("me", {"oldpwd": "Mine-Pw-2", "pwd": "Long-Enough-1"}, "当前密码不正确，未做修改"),
    ("me", {"oldpwd": "Mine-Pw-1\n", "pwd": "Long-Enough-1"}, "当前密码不正确，未做修改"),
    ("boss", {"pwd": "Long-Enough-1"}, "请输入当前密码"),  # his own, too
    ("other", {"pwd": "1"}, TOO_SHORT),
    ("unknown", {"pwd": "Long-Enough-1"}, "记录不存在，未做修改"),
]


@pytest.mark.parametrize("who, form, msg", PASSWORD_REFUSALS)
def test_a_refused_password_change_is_400_and_writes_nothing(backoffice, mongo, names, logged_in,
                                                             who, form, msg):
    me = operator(backoffice, mongo, names, role="1", password="Mine-Pw-1")
    other = add_operator(mongo, names, backoffice.config, new_email(), "Other-Pw1", role="1")
    client, target = {"me": (me, me.operator.id), "boss": (logged_in, logged_in.operator.id),
                      "other": (logged_in, other.id),
                      "unknown": (logged_in, str(bson.ObjectId()))}[who]
    before = list(mongo[names.main]["user"].find({}, sort=[("_id", 1)]))
    reply = client.post("/front/updatepwd", data={"id": target, **form})
    assert reply.status_code == 400
    assert reply.json() == {"rep": False, "msg": msg}
    assert list(mongo[names.main]["user"].find({}, sort=[("_id", 1)])) == before
    log = backoffice.log()
    assert all(secret not in log for secret in (form.get("pwd"), form.get("oldpwd"))
               if secret and len(secret) > 2)


def test_own_change_needs_the_current_password_and_counts_characters(backoffice, mongo, names):
    me = operator(backoffice, mongo, names, role="1", password="Mine-Pw-1")
    new = "八个字的新密码呀"  # eight characters
    # The own id is taken when none is given.
    reply = me.post("/front/updatepwd", data={"oldpwd": "Mine-Pw-1", "pwd": new})
    assert (reply.status_code, reply.text) == (200, "")
    assert log_in(backoffice, me.operator.email, new)[1] is True
    assert log_in(backoffice, me.operator.email, "Mine-Pw-1")[1] is False
    for secret in ("Mine-Pw-1", new):
        assert secret not in backoffice.log()


@pytest.mark.parametrize("editing", [False, True], ids=["new", "changed"])
def test_the_user_save_refuses_a_short_password(backoffice, mongo, names, logged_in, editing):
    op = add_operator(mongo, names, backoffice.config, new_email(), "Other-Pw1", role="1")
    email = new_email("short")
    before = list(mongo[names.main]["user"].find({}, sort=[("_id", 1)]))
    reply = logged_in.post("/front/user/save", data={
        "_id": op.id if editing else "", "role": "1", "name": "短", "email": email,
        "pwd": "1234567"})
    assert reply.json() == {"rep": False, "msg": TOO_SHORT}
    assert list(mongo[names.main]["user"].find({}, sort=[("_id", 1)])) == before


def test_super_user_changes_any_password(backoffice, mongo, names, logged_in):
    other = add_operator(mongo, names, backoffice.config, new_email(), "Other-Pw1", role="1")
    new = new_password()
    reply = logged_in.post("/front/updatepwd", data={"id": other.id, "pwd": new})
    assert (reply.status_code, reply.text) == (200, "")
    assert log_in(backoffice, other.email, new)[1] is True


def test_no_password_or_hash_reaches_a_reply_or_the_log(backoffice, mongo, names, logged_in):
    password = "Never-Shown-7"
    op = add_operator(mongo, names, backoffice.config, new_email("quiet"), password, role="1")
    client, ok = log_in(backoffice, op.email, password)
    assert ok
    logged_in.post("/front/user/save", data={"_id": op.id, "role": "1", "name": "静",
                                              "email": op.email, "pwd": "Also-Secret-8"})
    hashes = [u["s_pwd"] for u in mongo[names.main]["user"].find() if u.get("s_pwd")]
    replies = [logged_in.post("/front/user").text, client.post("/front/personalMenu").text,
               logged_in.post("/", data={"email": op.email, "pwd": "Also-Secret-8"}).text]
    log = backoffice.log()
    for secret in [password, "Also-Secret-8", scramble(backoffice.config["se_key"], password)] + hashes:
        assert secret not in log
        for reply in replies:
            assert secret not in reply


BUSY = {"checked": False, "msg": "登录的人太多，请稍后再试"}
HASH_KIB = 19 * 1024  # the memory of one hash check


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def hash_of_cost(memory_kib, passes):
    """A stored Argon2id hash of that cost; no password matches it."""
    def b64(data):
        return base64.b64encode(data).decode().rstrip("=")
    return (f"$argon2id$v=19$m={memory_kib},t={passes},p=1$"
            f"{b64(secrets.token_bytes(16))}${b64(secrets.token_bytes(32))}")


def test_a_login_that_finds_no_check_free_is_told_to_come_back(backoffice_factory, mongo, names):
    """One hash check at a time and a wait of a millisecond, while a long check runs: a login
    that needs a check is answered 503 with the message and Retry-After and logs nobody in, an
    unknown address alike; a scrambled password still logs in, and stays as it is until a hash
    can be made. The long check's memory is the kernel's again once it has answered."""
    server = backoffice_factory(login_checks=1, login_check_wait_ms=1)
    op = add_operator(mongo, names, server.config, new_email("busy"), "Busy-Pw1", role="1")
    assert log_in(server, op.email, op.password)[1] is True  # now an Argon2id hash
    legacy = add_operator(mongo, names, server.config, new_email("legacy"), "Old-Pw1", role="1")
    before = {who.id: stored_pwd(mongo, names, who) for who in (op, legacy)}
    slow_kib = 128 * 1024
    slow = add_operator(mongo, names, server.config, new_email("slow"), "unused", role="1")
    mongo[names.main]["user"].update_one({"_id": bson.ObjectId(slow.id)},
                                         {"$set": {"s_pwd": hash_of_cost(slow_kib, 8)}})
    pid = server.process.pid
    idle = rss_kib(pid)

    with ThreadPoolExecutor(1) as pool:
        slow_reply = pool.submit(log_in, server, slow.email, "any password")
        # The check fills its memory in the first of its eight passes, holding the one turn.
        wait_until("the long check to fill its memory",
                   lambda: slow_reply.done() or rss_kib(pid) > idle + slow_kib * 3 // 4)
        assert not slow_reply.done(), "the long check ended before a login could meet it"
        for email, password, status, want in [
                (op.email, op.password, 503, BUSY),
                (new_email("nobody"), "Any-Pw1", 503, BUSY),
                (legacy.email, legacy.password, 200, {"checked": True})]:
            client = Client(server.url)
            reply = client.post("/", data={"email": email, "pwd": password})
            assert (reply.status_code, reply.json()) == (status, want), email
            assert reply.headers.get("Retry-After") == ("1" if status == 503 else None), email
            assert client.get("/front/index").status_code == (302 if status == 503 else 200)
        assert not slow_reply.done(), "the long check ended while the logins came"
        slow_client, checked = slow_reply.result()
    assert checked is False and slow_client.login_reply.status_code == 200
    assert rss_kib(pid) < idle + slow_kib // 4
    assert {who.id: stored_pwd(mongo, names, who) for who in (op, legacy)} == before
    # The turn is free again, and the scrambled password is replaced now.
    assert log_in(server, op.email, op.password)[1] is True
    assert log_in(server, legacy.email, legacy.password)[1] is True
    assert stored_pwd(mongo, names, legacy).startswith("$argon2id$")


def test_a_burst_of_logins_holds_the_memory_of_a_few_checks(backoffice_factory, mongo, names):
    """48 logins at once against two checks at a time: each is answered as a login (checked,
    or 503 with the message and Retry-After when no check came free in time), never as a wrong
    password or a crash. At no time do more than the two checks hold hash memory, and none of
    it stays after the burst."""
    server = backoffice_factory(login_checks=2)
    op = add_operator(mongo, names, server.config, new_email("burst"), "Burst-Pw1", role="1")
    assert log_in(server, op.email, op.password)[1] is True  # now an Argon2id hash
    pid = server.process.pid
    idle = rss_kib(pid)
    # Resets the peak (VmHWM) to the figure of now.
    Path(f"/proc/{pid}/clear_refs").write_text("5")

    def attempt(_):
        with Client(server.url) as c:
            return c.post("/", data={"email": op.email, "pwd": op.password}, timeout=30)

    with ThreadPoolExecutor(48) as pool:
        replies = list(pool.map(attempt, range(48)))
    for reply in replies:
        if reply.status_code == 200:
            assert reply.json() == {"checked": True}
        else:
            assert (reply.status_code, reply.json()) == (503, BUSY), reply.text
            assert reply.headers["Retry-After"] == "1"
    assert {"checked": True} in [r.json() for r in replies]
    assert server.alive()
    # 48 checks at once would take 912 MiB; the slack is for the connections and threads.
    slack = 32 * 1024
    assert rss_kib(pid, "VmHWM") < idle + 2 * HASH_KIB + slack
    assert rss_kib(pid) < idle + slack
