"""Login, logout and the password change through the real server: the checks of a login, the
upgrade of scrambled passwords to Argon2id, a fresh session id at login, and the rule that an
operator changes only his own password."""

import time
from concurrent.futures import ThreadPoolExecutor

import bson
import pytest

from accounts_support import log_in, new_email, new_password, operator
from conftest import Client, add_operator, scramble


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
    reply = me.post("/front/updatepwd", data={"id": me.operator.id, "pwd": new})
    assert (reply.status_code, reply.text) == (200, "")
    assert stored_pwd(mongo, names, me.operator).startswith("$argon2id$")
    assert log_in(backoffice, me.operator.email, new)[1] is True
    assert log_in(backoffice, me.operator.email, me.operator.password)[1] is False
    # The session that changed it stays logged in.
    assert me.get("/front/index").status_code == 200

    reply = me.post("/front/updatepwd", data={"id": me.operator.id, "pwd": ""})
    assert reply.json()["rep"] is False
    assert log_in(backoffice, me.operator.email, new)[1] is True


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


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_a_burst_of_logins_is_checked_a_few_at_a_time(backoffice, mongo, names):
    """48 logins at once: each is answered as a login (checked, or 503 "busy" with a message
    and Retry-After when no check came free in time), never as a wrong password or a crash.
    The memory figures are printed for the record (pytest -s); they are not asserted."""
    op = add_operator(mongo, names, backoffice.config, new_email("burst"), "Burst-Pw1", role="1")
    idle = _rss_kib(backoffice.process.pid)
    assert log_in(backoffice, op.email, op.password)[1] is True  # now an Argon2id hash

    def attempt(_):
        with Client(backoffice.url) as c:
            return c.post("/", data={"email": op.email, "pwd": op.password}, timeout=30)

    with ThreadPoolExecutor(48) as pool:
        replies = list(pool.map(attempt, range(48)))
    peak = _rss_kib(backoffice.process.pid)
    ok = 0
    for reply in replies:
        if reply.status_code == 200:
            assert reply.json() == {"checked": True}
            ok += 1
        else:
            assert reply.status_code == 503, reply.text
            assert reply.json()["checked"] is False and reply.json()["msg"]
            assert reply.headers["Retry-After"] == "1"
    assert ok >= 1
    assert backoffice.alive()
    time.sleep(1)
    print(f"\nRSS idle {idle} KiB, after 48 logins {peak} KiB, a second later "
          f"{_rss_kib(backoffice.process.pid)} KiB; {ok} of 48 checked, the rest busy")
