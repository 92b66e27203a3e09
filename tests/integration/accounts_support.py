"""Helpers of the accounts tests: operators, logins and menus written straight to the store."""

import secrets
import time

import bson

from conftest import Client, add_operator, random_key


def new_email(tag="op"):
    return f"{tag}-{secrets.token_hex(4)}@example.com"


def new_password():
    return "Pw-" + random_key(10)


def new_level():
    """A role level code no other test uses, so that its marks are the test's own."""
    return "r" + secrets.token_hex(3)


def log_in(backoffice, email, password, client=None):
    """(client, checked) after POST "/"; the login's reply is `client.login_reply`."""
    client = client or Client(backoffice.url)
    reply = client.post("/", data={"email": email, "pwd": password})
    assert reply.status_code == 200, reply.text
    client.login_reply = reply
    return client, reply.json()["checked"]


def operator(backoffice, mongo, names, role="0", password=None, name="测试员"):
    """A stored operator (legacy scrambled password, as older installs hold) and a client
    logged in as it on the server `backoffice`; `client.operator` says who. Role "0" is the
    super user."""
    op = add_operator(mongo, names, backoffice.config, new_email(), password or new_password(),
                      name=name, role=role)
    client, checked = log_in(backoffice, op.email, op.password)
    assert checked, (op.email, client.login_reply.text)
    client.operator = op
    return client


def add_menu(mongo, names, name, roles=None, href="#", delete=False, entries=()):
    """A first-level menu and its entries; entries are (name, href, roles[, delete]).
    Returns (menu id text, [entry id texts])."""
    db = mongo[names.main]
    now = int(time.time())
    first = db["menu_first"].insert_one({
        "s_name": name, "s_href": href, "s_css": "fa fa-x", "delete": delete,
        "i_comeintime": now, "role": dict(roles or {})}).inserted_id
    ids = []
    for entry in entries:
        entry_name, entry_href, entry_roles, *rest = entry
        ids.append(str(db["menu_second"].insert_one({
            "s_name": entry_name, "s_href": entry_href, "s_css": "", "s_pid": str(first),
            "delete": bool(rest and rest[0]), "i_comeintime": now,
            "role": dict(entry_roles)}).inserted_id))
    return str(first), ids


def by_id(mongo, names, coll, id_text):
    return mongo[names.main][coll].find_one({"_id": bson.ObjectId(id_text)})
