"""Runs the browser test of the record pages (tests/browser/records_edit.mjs) against the real
binary: a record is stored here, the script finds it by its public URL, edits its title and
saves it; the store then holds the change with its marks and change-log entry."""
import os
import shutil
import subprocess

import pytest
from bson import Int64, ObjectId

from conftest import REPO
from test_records import COLL1, COLL2, article_url

SCRIPT = REPO / "tests" / "browser" / "records_edit.mjs"


@pytest.fixture(scope="module")
def backoffice(backoffice_factory, stack, names):
    return backoffice_factory(vtmgo={
        "vtaddr": stack.mongo_addr, "vtdbsize": 5, "vtdbname": names.vt,
        "vtcollname1": COLL1, "vtcollname2": COLL2})


def test_find_edit_and_save_in_the_browser(logged_in, backoffice, mongo, names):
    node = shutil.which("node")
    chromium = shutil.which("chromium")
    if not node or not chromium or not (REPO / "node_modules" / "playwright-core").is_dir():
        pytest.skip("node, chromium or playwright-core missing: run scripts/setup")
    coll = mongo[names.vt][COLL2]
    record_id = str(coll.insert_one({
        "title": "浏览器测试公告", "publishtime": Int64(1700000000), "budget": 100.0,
        "href": "javascript:alert(1)", "area": "北京",
        "detail": "<p>正文</p><script>window.parent.pwned = 1</script>",
    }).inserted_id)
    artifacts = REPO / "tests" / "browser" / "artifacts"
    artifacts.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, BO_URL=backoffice.url,
               BO_SESSION=logged_in.cookies.get("SESSIONID"),
               BO_VTURL=article_url(backoffice.config, "content", record_id),
               BO_TITLE="浏览器测试公告", BO_NEW_TITLE="浏览器测试公告（已更正）",
               BO_CHROMIUM=chromium, BO_ARTIFACTS=str(artifacts))
    run = subprocess.run([node, "--test", str(SCRIPT)], cwd=REPO, env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr

    record = coll.find_one({"_id": ObjectId(record_id)})
    assert record["title"] == "浏览器测试公告（已更正）"
    # Only the changed field was sent and marked.
    assert record["modifyinfo"] == {"title": True}
    assert record["budget"] == 100.0 and record["detail"].startswith("<p>正文</p>")
    log = mongo[names.main]["vt_modify_log"].find_one({"s_backupid": record_id})
    assert log["s_modifyreason"] == "标题有误"
    assert log["o_newinfo"]["title"] == "浏览器测试公告（已更正）"
