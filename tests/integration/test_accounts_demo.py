"""The demo data of scripts/run against the accounts handlers: both seeded logins work (their
scrambled passwords are upgraded at the first login), the super user sees every page, the
ordinary operator only his narrower menu and is refused elsewhere."""

import json
import os
import subprocess
import sys

import pytest

from accounts_support import log_in
from conftest import REPO, standins_stack


@pytest.fixture(scope="module")
def logins(stack, names, standins_ctl, backoffice, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("demo")
    config_path, state_path = tmp / "config.json", tmp / "logins.json"
    config_path.write_text(json.dumps(backoffice.config, ensure_ascii=False))
    seeded = subprocess.run(
        [sys.executable, str(REPO / "scripts" / "lib" / "seed_demo.py"), str(config_path),
         str(state_path), "--oprd-index", names.prefix + "_oprd_bidding_v1"],
        capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
        # the monitored applications it stores point at the module's stand-ins
        env=dict(os.environ, **standins_stack(stack, standins_ctl).env))
    assert seeded.returncode == 0, seeded.stdout + seeded.stderr
    [target] = json.loads(state_path.read_text())["targets"].values()
    return {login["email"]: login for login in target["logins"]}


def menu_links(client):
    menu = client.post("/front/personalMenu").json()["data"]
    return {group["s_name"]: [e["s_href"] for _, e in sorted(group.get("secondmenu", {}).items(),
                                                            key=lambda kv: int(kv[0]))]
            for group in menu}


def test_super_user_of_the_demo_sees_every_page(backoffice, mongo, names, logins):
    admin = logins["admin@example.com"]
    client, ok = log_in(backoffice, admin["email"], admin["password"])
    assert ok and admin["role"] == "0"
    links = menu_links(client)
    assert set(links) == {"数据维护", "爬虫预警", "运营客服", "应用监控", "系统管理"}
    assert links["系统管理"] == ["/front/user", "/front/menu", "/front/role"]
    assert client.post("/front/user").status_code == 200
    stored = mongo[names.main]["user"].find_one({"s_email": admin["email"]})
    assert stored["s_pwd"].startswith("$argon2id$")


def test_operator_of_the_demo_has_the_narrower_menu(backoffice, logins):
    op = logins["operator@example.com"]
    client, ok = log_in(backoffice, op["email"], op["password"])
    assert ok and op["role"] == "1"
    links = menu_links(client)
    assert "系统管理" not in links and "应用监控" not in links
    assert links["数据维护"] == ["/service/vt/repair", "/service/vt/create",
                              "/service/vt/repair/newAdd", "/service/vt/repair/upfile"]
    for path in ("/front/user/save", "/front/role/edit/save", "/service/vt/bulk_repair",
                 "/service/app/monitor/list"):
        assert client.post(path).status_code == 403, path
    for path in ("/service/vt/repair", "/lua/spiderwarn", "/service/vt/find"):
        assert client.get(path).status_code != 403, path
    # A second login works with the upgraded hash.
    assert log_in(backoffice, op["email"], op["password"])[1] is True
