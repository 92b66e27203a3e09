"""The cache repair page's "清除缓存": the purges a save runs, without a change. The cached pages
go through the outbox's cache step (behind the record's waiting steps), then every key holding
the id; the reply counts what was deleted or says what waits.
"""
import time

import pytest
from bson import Int64, ObjectId

from accounts_support import new_level, operator

PURGE = "/service/vt/repair/redis/purge"


@pytest.fixture
def outbox(mongo, names):
    return mongo[names.main]["bo_outbox"]


def cache_keys(names, record_id):
    """Two cached pages of the record, one other key holding its id, and a page of another."""
    return {"pages": [f"{names.prefix}_page_1_2_{record_id}", f"{names.prefix}_page_a_b_{record_id}"],
            "other": f"{names.prefix}_detail:{record_id}:x",
            "kept": f"{names.prefix}_page_1_2_{ObjectId()}"}


def set_keys(redis_client, keys):
    for key in keys["pages"] + [keys["other"], keys["kept"]]:
        redis_client.set(key, "cached")


def test_purge_deletes_the_records_pages_and_keys_and_counts_them(
        logged_in, names, redis_client, outbox):
    record_id = str(ObjectId())
    keys = cache_keys(names, record_id)
    set_keys(redis_client, keys)

    reply = logged_in.post(PURGE, data={"id": record_id})
    assert reply.status_code == 200
    assert reply.json() == {"rep": True, "pages": 2, "keys": 1}
    assert [redis_client.get(k) for k in keys["pages"] + [keys["other"]]] == [None] * 3
    assert redis_client.get(keys["kept"]) == "cached"
    assert not list(outbox.find({"record": record_id}))

    # Nothing left: a second purge says so.
    assert logged_in.post(PURGE, data={"id": record_id}).json() == {
        "rep": True, "pages": 0, "keys": 0}
    redis_client.delete(keys["kept"])


def test_purge_behind_waiting_steps_waits_in_the_outbox(logged_in, names, redis_client, outbox):
    record_id = str(ObjectId())
    keys = cache_keys(names, record_id)
    set_keys(redis_client, keys)
    # An earlier change's step, not due for an hour: the executor leaves it (and what is behind
    # it) alone while the test looks. Of another kind, so that no later step covers it.
    later = Int64(int(time.time() * 1000) + 3_600_000)
    outbox.insert_one({"kind": "object_put", "record": record_id,
                       "payload": {"bucket": "b", "key": record_id, "text": "x"},
                       "seq": Int64(time.time_ns() // 1000), "created": Int64(later - 3_600_000),
                       "next_try": later, "tries": Int64(1), "last_error": "earlier failure",
                       "after_log": "", "state": "waiting"})

    reply = logged_in.post(PURGE, data={"id": record_id}).json()
    assert reply["rep"] is True
    assert reply["pending"] == ["cache"] and "待重试队列" in reply["waits"]
    assert "pages" not in reply and reply["keys"] == 3  # the key scan runs at once
    assert [e["kind"] for e in outbox.find({"record": record_id}).sort("seq", 1)] == [
        "object_put", "cache_purge"]
    assert redis_client.get(keys["kept"]) == "cached"
    outbox.delete_many({"record": record_id})
    redis_client.delete(keys["kept"])


@pytest.mark.parametrize("record_id", ["", "x", "5a862e7040d2d9bbe88e3b1", "*"])
def test_purge_refuses_what_is_no_record_id(logged_in, names, redis_client, record_id):
    key = f"{names.prefix}_page_1_2_{record_id}"
    redis_client.set(key, "cached")
    reply = logged_in.post(PURGE, data={"id": record_id})
    assert reply.json() == {"rep": False, "msg": "信息 ID 不可用"}
    assert redis_client.get(key) == "cached"
    redis_client.delete(key)


def test_purge_belongs_to_the_cache_repair_page(backoffice, mongo, names, redis_client):
    record_id = str(ObjectId())
    keys = cache_keys(names, record_id)
    set_keys(redis_client, keys)
    with operator(backoffice, mongo, names, role=new_level()) as ordinary:
        assert ordinary.post(PURGE, data={"id": record_id}).status_code == 403
    assert redis_client.get(keys["pages"][0]) == "cached"
    for key in keys["pages"] + [keys["other"], keys["kept"]]:
        redis_client.delete(key)
