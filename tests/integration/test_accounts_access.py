"""Access by menu: an operator may use the routes of the pages his menu (as computed at login)
links to; the super user goes everywhere; the start page, logout, the own menu and the own
password are open to all; diagnostics are the super user's. Cross-site POSTs are refused."""

import json

import pytest

from accounts_support import add_menu, log_in, new_level, operator


@pytest.fixture(scope="module")
def level(mongo, names):
    """A role that sees the menu page (linked with a query and a trailing slash) and the
    lookup page, but not the user page."""
    r = new_level()
    add_menu(mongo, names, "系统管理", {r: True}, entries=[
        ("菜单管理", "/front/menu/?tab=1", {r: True}),
        ("用户管理", "/front/user", {r: False}),
        ("角色管理", "/front/role", {r: True}, True),     # deleted: not in the menu
    ])
    add_menu(mongo, names, "数据维护", {r: True}, entries=[
        ("信息查询与修改", "http://elsewhere.example/service/vt/repair", {r: True})])
    add_menu(mongo, names, "爬虫预警", {r: False}, entries=[
        ("预警信息处理", "/lua/spiderwarn", {r: True})])  # its menu is unmarked
    return r


@pytest.fixture(scope="module")
def ordinary(backoffice, mongo, names, level):
    return operator(backoffice, mongo, names, role=level)


def test_ordinary_operator_is_refused_on_pages_outside_his_menu(ordinary):
    for path in ("/front/user/save", "/front/user", "/front/user/del", "/front/role/edit/save",
                 "/front/role/edit/1", "/lua/spiderwarn", "/service/vt/bulk_repair"):
        reply = ordinary.post(path, data={"_id": "", "role": "1", "name": "x",
                                          "email": "x@example.com", "pwd": "Pw-123456"})
        assert reply.status_code == 403, path
        assert reply.headers["Content-Type"] == "application/json"
        assert reply.json()["rep"] is False and reply.json()["msg"]
    page = ordinary.get("/front/user")
    assert page.status_code == 403
    assert page.headers["Content-Type"].startswith("text/html")
    assert "没有访问权限" in page.text
    # In the layout, whose menu the page fills: the refusal keeps the operator's way on.
    assert 'id="bo-menu"' in page.text and "您的菜单中没有此页面" in page.text


def test_ordinary_operator_uses_the_pages_of_his_menu(ordinary):
    reply = ordinary.post("/front/menu")
    assert reply.status_code == 200 and "data" in reply.json()
    assert ordinary.post("/front/menuSecond", data={"id": "x"}).json() == {"data": []}
    # Reached through the menu; the handler's own answer, whatever it is, is no 403.
    assert ordinary.get("/service/vt/repair").status_code != 403
    assert ordinary.post("/service/vt/searchID").status_code != 403


def test_open_routes_need_only_a_login(ordinary):
    assert ordinary.get("/front/index").status_code == 200
    assert ordinary.post("/front/personalMenu").status_code == 200
    assert ordinary.get("/").status_code == 200


def test_super_user_passes_everywhere(logged_in):
    reply = logged_in.post("/front/user/save", data={"_id": "", "role": "1", "name": "由超管建",
                                                      "email": "made@example.com",
                                                      "pwd": "Pw-123456"})
    assert reply.json() == {"rep": True}
    assert logged_in.post("/front/role").status_code == 200
    assert logged_in.get("/lua/spiderwarn").status_code != 403


def test_diagnostics_are_for_the_super_user(ordinary, logged_in, client):
    assert ordinary.get("/debug/pprof/uptime").status_code == 403
    assert logged_in.get("/debug/pprof/uptime").status_code == 200
    reply = client.get("/debug/pprof/uptime")
    assert (reply.status_code, reply.headers["Location"]) == (302, "/")


def test_menu_changes_reach_access_at_the_next_login(backoffice, mongo, names, logged_in):
    r = new_level()
    first, _ = add_menu(mongo, names, "后授权", {})
    before = operator(backoffice, mongo, names, role=r)
    assert before.post("/front/role").status_code == 403
    logged_in.post("/front/menuSecond/save", data={"id": "", "name": "角色", "href": "/front/role",
                                                   "css": "", "pid": first})
    [entry] = logged_in.post("/front/menuSecond", data={"id": first}).json()["data"]
    logged_in.post("/front/role/edit/save", data={"_id": first, "role": r,
                                                  "secondStr": json.dumps([entry["_id"]]),
                                                  "secondStr1": "[]"})
    assert before.post("/front/role").status_code == 403
    after = operator(backoffice, mongo, names, role=r)
    assert after.post("/front/role").status_code == 200


# Origin / Referer against the request's own host; None: header not sent.
@pytest.mark.parametrize("origin,referer,refused", [
    (None, None, False),
    ("{own}", None, False),
    (None, "{own}/front/index", False),
    ("{own}", "http://evil.example/", False),   # Origin decides when present
    ("http://evil.example", None, True),
    ("http://evil.example", "{own}/", True),
    ("null", None, True),
    ("http://127.0.0.1:1", None, True),        # another port is another site
    (None, "http://evil.example/page", True),
])
def test_cross_site_posts_are_refused(backoffice, mongo, names, logged_in, origin, referer,
                                      refused):
    own = backoffice.url
    headers = {}
    if origin is not None:
        headers["Origin"] = origin.format(own=own)
    if referer is not None:
        headers["Referer"] = referer.format(own=own)
    reply = logged_in.post("/front/role/save", headers=headers, data={
        "_id": "", "role_name": "跨站", "role_level": new_level()})  # codes are one role's each
    if refused:
        assert reply.status_code == 403
        assert reply.json()["rep"] is False
    else:
        assert reply.json() == {"rep": True}
    # The login is guarded the same way.
    op_client, _ = log_in(backoffice, "nobody@example.com", "x")
    login = op_client.post("/", headers=headers, data={"email": "a@example.com", "pwd": "x"})
    assert (login.status_code == 403) is refused


def test_cross_site_get_is_not_refused(logged_in):
    reply = logged_in.get("/front/index", headers={"Origin": "http://evil.example"})
    assert reply.status_code == 200
