"""Runs the browser tests (tests/browser/*.test.mjs) against a Back office of this checkout.

    .venv/bin/python tests/browser/run.py REPORT.xml

Starts the local stack when it is down (and stops it again afterwards; a stack that was already
up, even in part, is left alone), runs build/backoffice (or $BO_BACKOFFICE_BIN) in a temporary
working dir with a config for the stack, store names and a stand-ins namespace of its own,
stores a test operator and the menus of fixtures/menu.json, and runs Node's test runner over the
test files with BO_URL, BO_LOGIN_EMAIL, BO_LOGIN_PWD, BO_LOGIN_NAME and BO_STANDINS (the
namespace's control URL), and BO_FAULTY_URL: a second server of the same stores whose object
store and editors' store (edit_db) are a port where nothing listens, for what pages show when a
side effect or a read fails. The JUnit report goes to REPORT.xml; the exit status is node's, or 1
when a server could not be started or ended during the tests.
BO_KEEP_STACK=1 keeps a stack this run started; BO_KEEP_DATA=1 keeps the stored data;
BO_BROWSER_TESTS (a file pattern) runs some of the files only.
"""

import contextlib
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from xml.sax.saxutils import escape, quoteattr

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "integration"))

import pymongo  # noqa: E402
import pytest  # noqa: E402

import conftest as harness  # noqa: E402

# Shown in the page header and the start page: a name that is also markup checks both escape it.
OPERATOR_NAME = "测试员<i>甲</i>"


def fail_report(path, message):
    """A JUnit report of one failed case, for runs that never reached node."""
    Path(path).write_text(
        '<?xml version="1.0" encoding="utf-8"?>\n<testsuites><testsuite name="browser" '
        'tests="1" failures="1"><testcase name="browser test run" classname="browser">'
        f"<failure message={quoteattr(message.splitlines()[0] if message else 'failed')}>"
        f"{escape(message)}</failure></testcase></testsuite></testsuites>\n")


def start_stack():
    """(Stack, started_here)."""
    status = harness._stack("status", 120)
    nothing_up = not re.search(r"^\S+\s+up\s", status.stdout, re.M)
    started = harness._stack("start", 900)
    if started.returncode != 0:
        if nothing_up:
            harness._stack("stop", 300)
        raise RuntimeError("scripts/stack start failed:\n" + started.stdout + started.stderr)
    printed = harness._stack("env", 60)
    if printed.returncode != 0:
        raise RuntimeError("scripts/stack env failed:\n" + printed.stderr)
    return harness.Stack(harness._parse_env(printed.stdout)), nothing_up


def store_menus(db):
    menus = json.loads((HERE / "fixtures" / "menu.json").read_text())["menus"]
    now = int(time.time())
    for menu in menus:
        first = {k: menu[k] for k in ("s_name", "s_href", "s_css")}
        first.update({"delete": False, "i_comeintime": now, "role": {"0": True}})
        pid = str(db["menu_first"].insert_one(first).inserted_id)
        for entry in menu["entries"]:
            second = {k: entry[k] for k in ("s_name", "s_href", "s_css")}
            second.update({"s_pid": pid, "delete": False, "i_comeintime": now,
                           "role": {"0": True}})
            db["menu_second"].insert_one(second)


def store_crawler_warning(db):
    """The open crawler warning of crawler.test.mjs; its id goes to the tests as BO_WARNING_ID."""
    warning = json.loads((HERE / "fixtures" / "spider_warn.json").read_text())
    warning["comeintime"] = int(time.time())
    return str(db["spider_warn_err"].insert_one(warning).inserted_id)


def store_scripted_records(db):
    """Records whose crawled bodies hold scripts, as records stored before hand-written bodies
    were checked do (the save refuses such a body now): the record of records.test.mjs and the
    traced one of crawler.test.mjs. Their ids go to the tests as BO_SCRIPTED_RECORD and
    BO_TRACED_RECORD."""
    from bson import Int64, ObjectId
    scripted, traced = ObjectId(), ObjectId()
    db["bidding"].insert_many([
        {"_id": scripted, "title": "浏览器测试公告", "publishtime": Int64(1700000000),
         "budget": 100, "href": "ftp://files.example.org/1",
         "detail": "<p>正文</p><script>window.parent.pwned = 1</script>"},
        {"_id": traced, "title": f'追踪 "{traced}"', "extracttype": 1,
         "detail": "<p>追踪正文</p><script>window.parent.pwned = 2</script>"},
    ])
    return str(scripted), str(traced)


# Stored text holding character references, as crawled records hold "<" and ">": the pages show
# it decoded, as text (shown_values.test.mjs).
ENTITY_USER = "实体&#60;用户&#62;"
ENTITY_ROLE = "实体&#60;角色&#62;"


def store_entity_accounts(db):
    level = "entity-" + secrets.token_hex(3)
    db["role"].insert_one({"name": ENTITY_ROLE, "level": level})
    db["user"].insert_one({"s_email": f"entity-{secrets.token_hex(4)}@example.com", "s_pwd": "",
                           "s_name": ENTITY_USER, "s_role": level, "i_comeintime": int(time.time())})


def store_entity_oprd(db):
    """An operations-data record whose title holds character references; its id."""
    return str(db["oprd_bidding"].insert_one({"title": "5&#62;3 运营&#60;b&#62;", "area": "北京",
                                              "publishtime": int(time.time())}).inserted_id)


def store_entity_warning(db):
    """An open warning whose title holds character references, about the title field; its body
    is its own, so that only records saved with its fingerprint are its candidates."""
    warning = json.loads((HERE / "fixtures" / "spider_warn.json").read_text())
    title = "5&#62;3 预警&#60;b"
    warning.update(site="实体测试站点", title=title, info="标题含有尖括号", field="title",
                   comeintime=int(time.time()))
    warning["data"].update(title=title, site="实体测试站点",
                           detail=f"<p>实体预警正文 {secrets.token_hex(6)}</p>")
    return str(db["spider_warn_err"].insert_one(warning).inserted_id)


def store_project(db):
    """A project of the project node for the project repair page: (pid, id of one announcement)."""
    sid = secrets.token_hex(12)
    pid = db["projectset"].insert_one({
        "ids": [sid], "list": [{"infoid": sid}], "infofield": {sid: {}},
        "projectname": "浏览器测试项目", "buyer": "旧采购人", "budget": 100}).inserted_id
    return str(pid), sid


def store_dictionaries(db):
    """Before the server starts: it reads the dictionaries once, at start-up."""
    dictionaries = json.loads((HERE / "fixtures" / "dictionaries.json").read_text())
    for coll, records in dictionaries.items():
        if coll != "note":
            db[coll].insert_many(records)


def start_faulty(config, workdir, closed_port):
    """A server of `config` (same stores and keys, so the same operator logs in) whose object
    store and editors' store cannot be reached: a record save leaves its object-store step
    waiting, and the site list cannot be read."""
    closed = f"127.0.0.1:{closed_port}"
    faulty = dict(config, oss_endpoint=closed, edit_db=dict(config["edit_db"], addr=closed),
                  store_connect_timeout_ms=500, store_reply_timeout_ms=1500)
    return harness.start_backoffice(workdir, faulty)


# Accounts saved before saves refused sharing: two sharing a login address (in another case), two
# roles sharing a code. The account pages mark them (accounts.test.mjs).
SHARED_EMAIL = "shared-login@example.com"
SHARED_LEVEL = "shared-code"


def store_shared_accounts(db):
    now = int(time.time())
    db["user"].insert_many([
        {"s_email": email, "s_pwd": "", "s_name": "共用邮箱", "s_role": SHARED_LEVEL,
         "i_comeintime": now} for email in (SHARED_EMAIL, SHARED_EMAIL.upper())])
    db["role"].insert_many([{"name": name, "level": SHARED_LEVEL} for name in ("共用甲", "共用乙")])


def run_node(report, server, operator, extra_env=None):
    # BO_BROWSER_TESTS narrows the run to some files, e.g. "accounts.test.mjs".
    pattern = os.environ.get("BO_BROWSER_TESTS") or "*.test.mjs"
    files = sorted(str(p.relative_to(REPO)) for p in HERE.glob(pattern))
    command = ["node", "--test", "--test-reporter=spec", "--test-reporter=junit",
               "--test-reporter-destination=stdout", f"--test-reporter-destination={report}",
               *files]
    env = dict(os.environ, BO_URL=server.url, BO_LOGIN_EMAIL=operator.email,
               BO_LOGIN_PWD=operator.password, BO_LOGIN_NAME=operator.name,
               BO_ES=server.config["elasticsearch"],
               BO_ES_INDEX=server.config["elasticsearch_index"], BO_SHARED_EMAIL=SHARED_EMAIL,
               BO_SHARED_LEVEL=SHARED_LEVEL, **(extra_env or {}))
    return subprocess.run(command, cwd=REPO, env=env, stdin=subprocess.DEVNULL).returncode


def node_problem():
    """Why node cannot run the suite (its JUnit reporter came with Node 20.11), or None."""
    try:
        version = subprocess.run(["node", "--version"], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL).stdout.strip()
    except OSError as e:
        return f"node is missing: {e}"
    found = re.match(r"v(\d+)\.(\d+)", version)
    if not found or tuple(map(int, found.groups())) < (20, 11):
        return f"node {version or '?'} is too old for the browser tests: 20.11 or later is needed"
    if not (REPO / "node_modules" / "playwright-core").is_dir():
        return "node_modules/playwright-core is missing: run scripts/setup"
    return None


def main(report):
    report = str(Path(report).resolve())
    Path(report).parent.mkdir(parents=True, exist_ok=True)
    problem = node_problem()
    if problem:
        fail_report(report, problem)
        print(problem, file=sys.stderr)
        return 1
    try:
        stack, stack_started = start_stack()
    except RuntimeError as e:
        fail_report(report, str(e))
        print(e, file=sys.stderr)
        return 1

    names = harness.Names("bt_" + secrets.token_hex(3))
    mongo = pymongo.MongoClient(stack.mongo_uri, serverSelectionTimeoutMS=10000)
    es = harness.SearchIndex(stack.es)
    workdir = Path(tempfile.mkdtemp(prefix="bo-browser-"))
    server = None
    faulty = None
    standins = None
    held = contextlib.ExitStack()
    status = 1
    try:
        try:
            standins = harness.standins_client.Control(
                harness.host_port(stack.standins_url)[1]).open_namespace("browser tests")
        except (OSError, RuntimeError) as e:
            fail_report(report, f"no namespace of the stand-ins: {e}")
            print(e, file=sys.stderr)
            return 1
        # Port 0: the server binds what the system hands out, and start_backoffice reads it.
        config = harness.backoffice_config(stack, names, 0, 0, standins)
        store_dictionaries(mongo[names.main])
        try:
            server = harness.start_backoffice(workdir, config)
            faulty = start_faulty(config, workdir / "faulty",
                                  held.enter_context(harness.held_closed_port()))
        except pytest.fail.Exception as e:
            fail_report(report, str(e))
            print(e, file=sys.stderr)
            return 1
        operator = harness.add_operator(
            mongo, names, config, f"browser-{secrets.token_hex(4)}@example.com",
            "Pw-" + harness.random_key(10), name=OPERATOR_NAME)
        store_menus(mongo[names.main])
        store_shared_accounts(mongo[names.main])
        warning_id = store_crawler_warning(mongo[names.lua])
        scripted, traced = store_scripted_records(mongo[names.vt])
        store_entity_accounts(mongo[names.main])
        entity_warning_id = store_entity_warning(mongo[names.lua])
        entity_oprd_id = store_entity_oprd(mongo[names.oprd])

        pid, sid = store_project(mongo[names.pro])
        status = run_node(report, server, operator, {"BO_PROJECT_ID": pid, "BO_PROJECT_SID": sid,
                                                     "BO_WARNING_ID": warning_id,
                                                     "BO_SCRIPTED_RECORD": scripted,
                                                     "BO_TRACED_RECORD": traced,
                                                     "BO_ENTITY_WARNING_ID": entity_warning_id,
                                                     "BO_ENTITY_OPRD_ID": entity_oprd_id,
                                                     "BO_STANDINS": standins.base,
                                                     "BO_FAULTY_URL": faulty.url})
        ended = [(name, s) for name, s in (("the Back office", server),
                                           ("the server with faults", faulty)) if not s.alive()]
        for name, s in ended:
            print(f"{name} ended during the browser tests "
                  f"(status {s.process.returncode}):\n{s.log_tail()}", file=sys.stderr)
            status = 1
        if not ended and status != 0:
            for s in (server, faulty):
                print(f"server log {s.log_path} (last lines):\n{s.log_tail()}", file=sys.stderr)
    finally:
        for s in (faulty, server):
            if s is not None:
                s.stop()
        held.close()
        if standins is not None:
            standins.close()
        if not os.environ.get("BO_KEEP_DATA"):
            harness._drop_module_data(mongo, es, names)
        mongo.close()
        es.http.close()
        if status == 0:
            shutil.rmtree(workdir, ignore_errors=True)
        if stack_started and not os.environ.get("BO_KEEP_STACK"):
            harness._stack("stop", 300)
    return status


if __name__ == "__main__":
    # A run stopped from outside still stops its server (which runs in a session of its own).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
