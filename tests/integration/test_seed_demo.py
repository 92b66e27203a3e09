"""The demo-data seeding script against the local stack: first run, second run, resumption,
refusal of stores with other data and unreachable stores."""

import importlib.util
import json
import os
import re
import stat
import subprocess
import sys

import bson
import pytest

from accounts_support import log_in
from conftest import REPO, Names, backoffice_config, scramble, start_backoffice

SCRIPT = REPO / "scripts" / "lib" / "seed_demo.py"


def _load_seed_module():
    spec = importlib.util.spec_from_file_location("seed_demo", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


seed_demo = _load_seed_module()


def oprd_index(names):
    return names.prefix + "_oprd_bidding_v1"


def make_config(stack, names, tmp_path, **changes):
    config = backoffice_config(stack, names, 0, 0)  # the script starts no server
    config.update(changes)
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config, ensure_ascii=False))
    return config, path


def run_seed(stack, names, config_path, state_path):
    env = dict(os.environ, **stack.env)
    return subprocess.run(
        [sys.executable, str(SCRIPT), str(config_path), str(state_path),
         "--oprd-index", oprd_index(names)],
        capture_output=True, text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)


def snapshot(mongo, es, names):
    """Every document of the module's databases and both search indexes."""
    data = {}
    for db in sorted(mongo.list_database_names()):
        if not db.startswith(names.prefix + "_"):
            continue
        for coll in sorted(mongo[db].list_collection_names()):
            data[f"{db}.{coll}"] = sorted((str(d["_id"]), bson.encode(d))
                                          for d in mongo[db][coll].find())
    for index in (names.es_index, oprd_index(names)):
        hits = es.search(index, {"query": {"match_all": {}}, "size": 1000})
        data[index] = sorted((h["_id"], json.dumps(h["_source"], sort_keys=True)) for h in hits)
    return data


def logins_of(state_path):
    state = json.loads(state_path.read_text())
    [target] = state["targets"].values()
    return target["logins"]


@pytest.fixture(scope="module")
def seeded(stack, names, mongo, es, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("seed")
    config, config_path = make_config(stack, names, tmp)
    state_path = tmp / "state" / "seed.json"
    first = run_seed(stack, names, config_path, state_path)
    assert first.returncode == 0, first.stdout + first.stderr
    return dict(config=config, config_path=config_path, state_path=state_path, first=first,
                snapshot=snapshot(mongo, es, names))


def records(mongo, names, config):
    vt = config["vtmgo"]
    return {coll: list(mongo[names.vt][coll].find())
            for coll in (vt["vtcollname1"], vt["vtcollname2"], "bidding")}


# --- first and second run ------------------------------------------------------------------


def test_second_run_changes_nothing_and_prints_the_same_logins(seeded, stack, names, mongo, es):
    state_before = seeded["state_path"].read_text()
    second = run_seed(stack, names, seeded["config_path"], seeded["state_path"])
    assert second.returncode == 0, second.stdout + second.stderr
    assert "nothing changed" in second.stdout
    assert snapshot(mongo, es, names) == seeded["snapshot"]
    assert seeded["state_path"].read_text() == state_before

    logins = logins_of(seeded["state_path"])
    for output in (seeded["first"].stdout, second.stdout):
        for login in logins:
            assert re.search(rf"{re.escape(login['email'])}\s+{login['password']}\s", output)


def test_output_and_state_keep_secrets(seeded):
    assert stat.S_IMODE(seeded["state_path"].stat().st_mode) == 0o600
    config = seeded["config"]
    output = seeded["first"].stdout + seeded["first"].stderr
    for key in ("se_key", "se2_key", "bse_key", "tpl_con_key", "oss_accesskeysecret"):
        assert config[key] not in output
    stored = json.dumps(seeded["snapshot"], default=str)
    for login in logins_of(seeded["state_path"]):
        assert login["password"] not in stored


# --- what login and lookups need ---------------------------------------------------------------


def test_each_login_matches_its_user_record(seeded, mongo, names):
    config = seeded["config"]
    roles = {r["level"]: r["name"] for r in mongo[names.main]["role"].find()}
    found_roles = []
    for login in logins_of(seeded["state_path"]):
        [user] = mongo[names.main]["user"].find(
            {"s_email": login["email"], "s_pwd": scramble(config["se_key"], login["password"])})
        assert user["s_name"] == login["name"] and user["s_role"] == login["role"]
        assert user["s_role"] in roles
        found_roles.append(user["s_role"])
    assert found_roles[0] == "0" and found_roles[1] != "0"


def test_menus_link_entries_and_mark_a_subset_for_the_operator(seeded, mongo, names):
    main = mongo[names.main]
    operator_role = logins_of(seeded["state_path"])[1]["role"]
    firsts = {str(f["_id"]): f for f in main["menu_first"].find({"delete": False})}
    seconds = list(main["menu_second"].find({"delete": False}))
    assert firsts and seconds
    assert all(s["s_pid"] in firsts for s in seconds)
    assert all(s["s_href"].startswith("/") for s in seconds)
    assert len({s["s_href"] for s in seconds}) == len(seconds)
    assert all(f["role"]["0"] for f in firsts.values())

    # Every mark is explicit, so the role page lists entries as granted or not granted.
    marks = [s["role"][operator_role] for s in seconds]
    assert True in marks and False in marks
    for s in seconds:
        if s["role"][operator_role]:
            assert firsts[s["s_pid"]]["role"][operator_role], s["s_name"]
    assert "/front/user" not in {s["s_href"] for s in seconds if s["role"][operator_role]}


def test_records_lie_where_the_lookups_search(seeded, mongo, names, es):
    config = seeded["config"]
    vt = config["vtmgo"]
    found = records(mongo, names, config)
    first, second = found[vt["vtcollname1"]], found[vt["vtcollname2"]]
    assert len(first) >= 10 and len(second) >= 3
    # The attachment page files a record by its id: older ids belong to the second collection.
    assert all(str(r["_id"]) > seed_demo.BACK_ID_LIMIT for r in first)
    assert all(str(r["_id"]) <= seed_demo.BACK_ID_LIMIT for r in second)

    by_id = {r["_id"]: r for r in first + second}
    for record in by_id.values():
        assert record["s_sha"] == seed_demo.sha(record["detail"]), record["title"]
        assert isinstance(record["publishtime"], int) and record["title"]

    # A duplicate shares its fingerprint with the record it repeats.
    dups = [r for r in found["bidding"] if r["extracttype"] == -1]
    assert dups
    for dup in dups:
        original = by_id[bson.ObjectId(dup["repeat_id"])]
        assert original["s_sha"] == dup["s_sha"] and original["detail"] != dup["detail"]
        assert mongo[names.vt]["bidding"].count_documents({"s_sha": dup["s_sha"]}) >= 2


def test_search_entries_belong_to_indexable_records(seeded, mongo, names, es):
    config = seeded["config"]
    found = records(mongo, names, config)
    by_id = {str(r["_id"]): r for rs in found.values() for r in rs}
    hits = es.search(names.es_index, {"query": {"match_all": {}}, "size": 1000})
    assert len(hits) >= 10
    for hit in hits:
        record = by_id[hit["_id"]]
        assert hit["_source"]["id"] == hit["_id"]
        assert record["extracttype"] == 1

    # Data search and index cleanup compare whole values of `id`, `href` and other fields.
    sample = by_id[hits[0]["_id"]]
    for field, value in (("id", hits[0]["_id"]), ("href", sample["href"]),
                         ("spidercode", sample["spidercode"])):
        reply = es.post(f"/{names.es_index}/_count",
                        json={"query": {"bool": {"must": [{"term": {field: value}}]}}})
        assert reply.json()["count"] >= 1, field


def test_dictionaries_load_and_cover_the_records(seeded, mongo, names):
    main = mongo[names.main]
    districts = {}
    for province in main["code_city"].find().sort("_id", 1):
        assert isinstance(province["brief"], str)
        for cities in province["citys"]:
            for city, names_ in cities.items():
                assert all(isinstance(d, str) for d in names_)
                districts[(province["brief"], city)] = names_
    subtypes = {t["name"]: t["child"] for t in main["code_infotype"].find()}
    assert all(isinstance(c, list) for c in subtypes.values())
    buyer_classes = {b["name"] for b in main["code_buyerclass"].find()}
    assert buyer_classes and all(isinstance(b, str) for b in buyer_classes)
    assert main["code_scopeclass"].count_documents({"name": {"$type": "string"}}) >= 2

    for rs in records(mongo, names, seeded["config"]).values():
        for r in rs:
            assert r["district"] in districts[(r["area"], r["city"])], r["title"]
            assert r["subtype"] in subtypes[r["toptype"]], r["title"]
            assert r["buyerclass"] in buyer_classes, r["title"]


def test_consoles_have_their_data(seeded, stack, mongo, names, es):
    warnings = list(mongo[names.lua]["spider_warn_err"].find())
    assert [w for w in warnings if not w["ok"] and not w["repeat"]]
    assert [w for w in warnings if not w["ok"] and w["repeat"]]
    assert all(isinstance(w["data"], dict) and w["data"].get("detail") for w in warnings)

    oprd = list(mongo[names.oprd]["oprd_bidding"].find())
    assert oprd
    entries = es.search(oprd_index(names), {"query": {"match_all": {}}, "size": 100})
    assert sorted(h["_id"] for h in entries) == sorted(str(r["_id"]) for r in oprd)

    assert mongo[names.edit]["site"].count_documents({"site": {"$type": "string"}}) >= 5

    standins = {stack.monitor_udp_addr} | set(stack.monitor_tcp_addrs)
    apps = list(mongo[names.main]["app_list"].find({"del": False, "status": {"$gt": 0}}))
    assert {a["stype"] for a in apps} >= {0, 1}
    for app in apps:
        assert (app["ip"], app["port"]) in standins
        if app["stype"] == 1:
            assert (app["ip"], app["port"]) == stack.monitor_udp_addr

    # Winners that are in the company register carry its id.
    companies = {c["company_name"]: c["_id"] for c in mongo[names.ent]["qyxy_std"].find()}
    winners = list(mongo[names.vt]["bidding"].find({"s_winner": {"$exists": True}}))
    assert winners
    for r in winners:
        assert r["entidlist"] == [companies.get(n, "-") for n in r["s_winner"].split(",")]


# --- resumption, refusal and failures ---------------------------------------------------------


def test_an_interrupted_run_is_completed_without_duplicates(seeded, stack, names, mongo, es):
    # As if the last run had stopped before its marker was written.
    mongo[names.main][seed_demo.MARKER_COLLECTION].delete_many({})
    state = json.loads(seeded["state_path"].read_text())
    [target] = state["targets"].values()
    target["complete"] = False
    seeded["state_path"].write_text(json.dumps(state))
    logins = target["logins"]

    again = run_seed(stack, names, seeded["config_path"], seeded["state_path"])
    assert again.returncode == 0, again.stdout + again.stderr
    assert "seeded demo data" in again.stdout
    ids = {key: [i for i, _ in docs] for key, docs in snapshot(mongo, es, names).items()}
    assert ids == {key: [i for i, _ in docs] for key, docs in seeded["snapshot"].items()}
    assert logins_of(seeded["state_path"]) == logins


def test_stores_with_other_data_are_left_alone(stack, names, mongo, tmp_path):
    other = Names(names.prefix + "_other")
    mongo[other.main]["user"].insert_one({"s_email": "someone@example.com", "s_role": "0"})
    _, config_path = make_config(stack, other, tmp_path)
    result = run_seed(stack, other, config_path, tmp_path / "seed.json")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "not seeding" in result.stdout and f"{other.main}.user" in result.stdout
    assert mongo[other.main]["user"].count_documents({}) == 1
    assert other.vt not in mongo.list_database_names()
    assert not (tmp_path / "seed.json").exists()


@pytest.mark.parametrize("store,message", [
    ("mongo", "cannot reach the document store at 127.0.0.1:"),
    ("es", "cannot reach the search index at http://127.0.0.1:"),
])
def test_an_unreachable_store_fails_clearly(stack, names, mongo, tmp_path, store, message,
                                            closed_port):
    down = Names(names.prefix + "_down")
    port = closed_port
    if store == "mongo":
        changes = {"mgodb": f"127.0.0.1:{port}", "uname": "seeder", "upwd": "Secret-Upwd-42"}
    else:
        url = f"http://es-user:Secret-Url-42@127.0.0.1:{port}"
        changes = {"elasticsearch": url, "elasticsearch1": url,
                   "elasticsearch_user": "es-user", "elasticsearch_password": "Secret-Es-42"}
    config, config_path = make_config(stack, down, tmp_path, **changes)
    result = run_seed(stack, down, config_path, tmp_path / "seed.json")
    assert result.returncode == 1, result.stdout + result.stderr
    assert message in result.stderr
    assert "Traceback" not in result.stderr
    output = result.stdout + result.stderr
    assert "Secret-" not in output and config["se_key"] not in output
    assert not [db for db in mongo.list_database_names() if db.startswith(down.prefix + "_")]
    assert not (tmp_path / "seed.json").exists()


# --- the script's own rules -----------------------------------------------------------------


@pytest.mark.parametrize("text,same_as", [
    ("<p>a b</p>", "ab"),
    ("a，b", "ab"),
    ("\u3000甲\u00a0乙\u2003丙\t\r\n", "甲乙丙"),
    ("<div class=\"x\">Ｘ1</div>", "1"),
])
def test_fingerprint_ignores_markup_space_and_punctuation(text, same_as):
    assert seed_demo.sha(text) == seed_demo.sha(same_as)
    assert re.fullmatch("[0-9a-f]{64}", seed_demo.sha(text))


def test_fingerprint_of_known_text():
    # SHA-256 of "ab".
    assert seed_demo.sha("<b>a</b> b") == (
        "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603")


def test_records_also_go_to_bidding_when_it_is_neither_record_collection(stack, names):
    config = backoffice_config(stack, names, 1, 2)
    config["vtmgo"] = dict(config["vtmgo"], vtcollname1="bidding_main", vtcollname2="bidding_old")
    docs, *_ = seed_demo.build(config, {}, 1_800_000_000)
    main = [d["_id"] for d in docs[("vt", "bidding_main")]]
    assert main and main == [d["_id"] for d in docs[("vt", "bidding")]]
    assert docs[("vt", "bidding_old")]


# --- the seeded pages, last: a server adds collections of its own to the stores ----------------


@pytest.fixture(scope="module")
def demo_super_user(seeded, tmp_path_factory):
    """A server on the seeded stores, and the seeded super user logged in: an operator of the
    test's own would be other data in the seeded stores. The server makes collections of its own
    there (the outbox), so its tests come last."""
    server = start_backoffice(tmp_path_factory.mktemp("demo-server"), seeded["config"])
    try:
        login = logins_of(seeded["state_path"])[0]
        session, checked = log_in(server, login["email"], login["password"])
        assert checked
        yield session
    finally:
        server.stop()


@pytest.mark.parametrize("name, href", [
    (entry[0], entry[1]) for _, _, entries in seed_demo.PAGES for entry in entries])
def test_each_menu_entry_opens_a_page_of_its_name(demo_super_user, name, href):
    """One name per page: the title of the page a menu entry opens is the entry's name."""
    page = demo_super_user.get(href)
    assert page.status_code == 200, href
    assert f"<title>{name} - 标讯后台</title>" in page.text, href
