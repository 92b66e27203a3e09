"""The outbox: a side effect that fails with its change waits in the main store's `bo_outbox`
and the background executor does it once the service is back, in the order a record's steps were
made, dropping steps a later change made moot; entries survive a restart; an entry past the
maximum age becomes "failed". Every server shares the module's outbox, as processes of one
installation do, so each test stops its servers before it ends. The servers here poll the outbox every 100 ms and retry after
100 ms (doubling to 400 ms), so that nothing waits long.
"""
import hashlib
import time

import pytest
import requests
from bson import Int64, ObjectId

from accounts_support import new_level, operator
from conftest import wait_until
from test_record_faults import COLL, add_record, notices, save

FAST = {"outbox_interval_ms": 100, "outbox_retry_first_ms": 100, "outbox_retry_max_ms": 400}
DETAIL_BUCKET = "vt-datadetail"



@pytest.fixture
def outbox(mongo, names):
    return mongo[names.main]["bo_outbox"]


def entries(outbox, record_id):
    return list(outbox.find({"record": record_id}).sort("seq", 1))


def healthz(server):
    reply = requests.get(server.url + "/healthz", timeout=10)
    assert reply.status_code == 200
    return reply.json()["outbox"]


def md5_upper(text):
    return hashlib.md5(text.encode()).hexdigest().upper()


def stored_object(ctl, bucket, key):
    return next((o for o in ctl.objects() if o["bucket"] == bucket and o["object"] == key), None)


def now_ms():
    return int(time.time() * 1000)


def entry(record_id, kind, payload, created, after_log=""):
    """An outbox entry as the server writes one, due now."""
    return {"kind": kind, "record": record_id, "payload": payload,
            "seq": Int64(time.time_ns() // 1000), "created": Int64(created),
            "next_try": Int64(now_ms()), "tries": Int64(1), "last_error": "earlier failure",
            "after_log": after_log, "state": "waiting"}


def test_a_failed_side_effect_waits_and_is_done_once_its_service_is_back(
        backoffice_factory, mongo, names, vt, outbox, standins):
    server = backoffice_factory(**FAST)
    standins.set_mode("oss", busy=True)
    with operator(server, mongo, names) as session:
        record_id = add_record(vt[COLL], title="旧")
        reply = save(session, record_id, {"title": "一", "detail": "正文一"}, {"title": True})
        assert reply == {"pending": ["object_store"], "rep": True}
        [first] = entries(outbox, record_id)
        assert first["kind"] == "object_put" and first["state"] == "waiting"
        assert first["payload"] == {"bucket": DETAIL_BUCKET, "key": record_id, "text": "正文一"}
        assert first["tries"] >= 1 and first["last_error"]

        # A later change of the record waits behind the step still waiting: its steps are not
        # made before the earlier one.
        reply = save(session, record_id, {"title": "二", "detail": "正文二"}, {"title": True})
        assert reply["rep"] is True
        assert sorted(reply["pending"]) == ["cache", "history", "notice", "object_store"]
        assert len(entries(outbox, record_id)) >= 4
        numbers = wait_until("the health page to count them",
                             lambda: (n := healthz(server))["waiting"] >= 4 and n)
        assert numbers["counted"] is True and numbers["failed"] == 0

        index_since = 0
        standins.set_mode("oss", busy=False)
        wait_until("the outbox to drain", lambda: not entries(outbox, record_id))

    # The later put of the key covered the earlier: the object holds the later text.
    assert stored_object(standins, DETAIL_BUCKET, record_id)["etag"] == md5_upper("正文二")
    history = vt["bidding_modify_record"].find_one({"_id": ObjectId(record_id)})
    assert [m["title"] for m in history["modify"]] == ["一", "二"]
    assert len(notices(standins, "index_node", index_since, record_id)) == 2
    assert vt[COLL].find_one({"_id": ObjectId(record_id)})["title"] == "二"
    wait_until("the health page to show it empty", lambda: healthz(server)["waiting"] == 0)
    # The line comes after the entry's removal.
    wait_until("the drop's log line", lambda: f"outbox: object_put of {record_id}" in server.log()
               and "dropped: a later change covers it" in server.log())
    server.stop()


def test_waiting_steps_survive_a_restart(backoffice_factory, mongo, names, vt, outbox, standins):
    """The first server tries once at start-up and then not for an hour; the second goes on
    with what it left."""
    first = backoffice_factory(outbox_interval_ms=3_600_000)
    standins.set_mode("oss", busy=True)
    with operator(first, mongo, names) as session:
        record_id = add_record(vt[COLL])
        reply = save(session, record_id, {"detail": "重启前的正文"}, {"detail": True})
        assert reply == {"pending": ["object_store"], "rep": True}
    first.stop()
    assert [e["kind"] for e in entries(outbox, record_id)] == ["object_put"]

    standins.set_mode("oss", busy=False)
    second = backoffice_factory(**FAST)
    wait_until("the new process to drain the outbox", lambda: not entries(outbox, record_id))
    assert stored_object(standins, DETAIL_BUCKET, record_id)["etag"] == md5_upper("重启前的正文")
    wait_until("the try's log line", lambda: f"outbox: object_put of {record_id}" in second.log())
    second.stop()
    # What the executor and the handlers read by.
    assert {"state_seq", "record_state", "state_created"} <= set(outbox.index_information())


def test_an_entry_past_the_maximum_age_fails_and_is_no_longer_tried(
        backoffice_factory, outbox):
    server = backoffice_factory(**FAST, outbox_max_age_hours=24)
    record_id = str(ObjectId())
    day_and_an_hour = 25 * 3600 * 1000
    outbox.insert_one(entry(record_id, "cache_purge", {}, now_ms() - day_and_an_hour))
    wait_until("the entry to fail",
               lambda: [e["state"] for e in entries(outbox, record_id)] == ["failed"])
    [failed] = entries(outbox, record_id)
    assert failed["tries"] == 1  # not tried again
    numbers = wait_until("the health page to count it", lambda: (n := healthz(server))["failed"]
                         and n)
    assert numbers["failed"] == 1
    wait_until("the log line", lambda: f"outbox: cache_purge of {record_id}" in server.log())
    server.stop()


def test_an_index_deletion_is_dropped_when_the_record_changed_after_it(
        backoffice_factory, mongo, names, es, outbox):
    """A deletion waiting from before a save would remove what the save had indexed again."""
    server = backoffice_factory(**FAST)
    change_log = mongo[names.main]["vt_modify_log"]
    rows = [
        ("saved after the deletion", True, True),
        ("not changed since", False, False),
    ]
    made = []
    for name, changed_after, kept in rows:
        record_id = str(ObjectId())
        es.put(f"/{names.es_index}/_doc/{record_id}", json={"title": name},
               params={"refresh": "true"}).raise_for_status()
        deletion_log = ObjectId()
        if changed_after:
            change_log.insert_one({"_id": ObjectId(), "s_backupid": record_id})
        payload = {"cluster": "elasticsearch", "index": names.es_index, "id": record_id}
        outbox.insert_one(entry(record_id, "index_delete", payload, now_ms(), str(deletion_log)))
        made.append((name, record_id, kept))
    for name, record_id, kept in made:
        wait_until(f"the entry of '{name}' to go", lambda: not entries(outbox, record_id))
        found = es.search(names.es_index, {"query": {"ids": {"values": [record_id]}}})
        assert bool(found) == kept, name
    wait_until("the drop's log line", lambda: "dropped: a later change covers it" in server.log())
    server.stop()


def test_the_super_user_retries_and_discards_steps(backoffice_factory, mongo, names, outbox):
    """The page lists the steps by record; retry makes a failed step due again (and the
    executor does it), discard removes it. Both are the super user's, by POST."""
    server = backoffice_factory(**FAST)
    record_id = str(ObjectId())
    retried, discarded = [
        str(outbox.insert_one(dict(entry(record_id, "cache_purge", {}, now_ms()),
                                   state="failed")).inserted_id) for _ in range(2)]
    with operator(server, mongo, names) as superuser, \
            operator(server, mongo, names, role=new_level()) as ordinary:
        for path in ("/service/outbox/retry", "/service/outbox/discard"):
            reply = ordinary.post(path, data={"id": retried})
            assert reply.status_code == 403, path
        assert ordinary.get("/service/outbox").status_code == 403
        assert {e["state"] for e in entries(outbox, record_id)} == {"failed"}

        page = superuser.get("/service/outbox")
        assert page.status_code == 200
        assert record_id in page.text and retried in page.text and discarded in page.text

        rows = [
            ("discard", "/service/outbox/discard", discarded, {"rep": True}),
            ("discard again", "/service/outbox/discard", discarded,
             {"rep": False, "msg": "该步骤已不在队列中"}),
            ("no entry id", "/service/outbox/retry", "x", {"rep": False, "msg": "id格式不正确"}),
            ("retry", "/service/outbox/retry", retried, {"rep": True}),
        ]
        for name, path, entry_id, expected in rows:
            reply = superuser.post(path, data={"id": entry_id})
            assert reply.status_code == 200, name
            assert reply.json() == expected, name
        wait_until("the retried step to be done", lambda: not entries(outbox, record_id))
    wait_until("the log lines", lambda: f"outbox: entry {retried} set to be tried again now by"
               in server.log() and f"outbox: entry {discarded} discarded by" in server.log()
               and f"outbox: cache_purge of {record_id} ({retried}) done" in server.log())
    server.stop()
