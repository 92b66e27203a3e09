"""Every service of the local stack is reached and behaves as the Back office expects."""

import datetime
import hashlib
import json
import socket
import subprocess
import uuid

import bson
import pytest
import redis
import requests

from conftest import STACK, REPO, host_port, standins_client


def test_status_reports_every_service_up(stack):
    status = subprocess.run([str(STACK), "status"], cwd=REPO, capture_output=True, text=True,
                            timeout=120)
    assert status.returncode == 0, status.stdout + status.stderr
    for service in ("redis", "ferretdb", "standins", "opensearch"):
        assert f"{service} " in status.stdout


# --- document store (FerretDB) ------------------------------------------------------

# Values as the Back office stores them; FerretDB keeps no NaN/Infinity, stores -0 as 0
# and refuses keys with "." or a leading "$", so none of those appear here.
STORED_VALUES = [
    ("text", "中文 and <b>&amp;</b>"),
    ("int64", bson.Int64(1_734_000_000_123)),
    ("int32", -7),
    ("double", 12345.678),
    ("bool", True),
    ("null", None),
    ("object_id", bson.ObjectId("5f1d2c3b4a59687766554433")),
    ("datetime", datetime.datetime(2024, 5, 6, 7, 8, 9, 123000)),
    ("nested", {"o_oldinfo": {"title": "旧", "list": [1, "a", {"k": None}]}}),
    ("list", [{"name": "a.pdf", "size": 3}, {"name": "b.doc", "size": 0}]),
]


@pytest.mark.parametrize("kind,value", STORED_VALUES, ids=[k for k, _ in STORED_VALUES])
def test_mongo_round_trips_values(mongo, names, kind, value):
    coll = mongo[names.vt]["values"]
    inserted = coll.insert_one({"kind": kind, "v": value}).inserted_id
    found = coll.find_one({"_id": inserted})
    assert found["v"] == value
    assert type(found["v"]) is type(value)
    assert coll.find_one({"kind": kind, "v": value})["_id"] == inserted


def test_mongo_queries_the_back_office_uses(mongo, names):
    coll = mongo[names.vt]["bidding"]
    coll.insert_many([{"title": f"t{i}", "i_num": i, "s_sha": f"{i:064x}"} for i in range(10)])

    assert coll.count_documents({"i_num": {"$gte": 5}}) == 5
    page = list(coll.find({}, {"title": 1, "_id": 0}).sort("i_num", -1).skip(2).limit(3))
    assert page == [{"title": "t7"}, {"title": "t6"}, {"title": "t5"}]

    update = coll.update_one({"i_num": 3}, {"$set": {"title": "changed"}, "$unset": {"s_sha": ""}})
    assert update.modified_count == 1
    assert coll.find_one({"i_num": 3}, {"_id": 0}) == {"title": "changed", "i_num": 3}

    new_id = bson.ObjectId()
    upsert = coll.update_one({"_id": new_id}, {"$set": {"title": "new"}}, upsert=True)
    assert upsert.upserted_id == new_id
    assert coll.find_one({"_id": new_id})["title"] == "new"

    assert coll.delete_many({"i_num": {"$lt": 2}}).deleted_count == 2
    assert coll.count_documents({}) == 9


# --- search index (OpenSearch) ------------------------------------------------------------


def test_search_index_write_search_delete_by_query(es, names):
    index = names.es_index
    created = es.put(f"/{index}", json={"mappings": {"properties": {
        "title": {"type": "text"}, "area": {"type": "keyword"}, "publishtime": {"type": "long"}}}})
    assert created.status_code == 200, created.text

    docs = [("5f1d2c3b4a59687766554401", "北京 city hall tender", "北京", 1),
            ("5f1d2c3b4a59687766554402", "Shanghai school tender", "上海", 2),
            ("5f1d2c3b4a59687766554403", "Beijing road repair", "北京", 3)]
    bulk = "".join(json.dumps({"index": {"_index": index, "_id": i}}) + "\n"
                   + json.dumps({"title": t, "area": a, "publishtime": p}) + "\n"
                   for i, t, a, p in docs)
    written = es.post("/_bulk", data=bulk.encode(),
                      headers={"Content-Type": "application/x-ndjson"}, params={"refresh": "true"})
    assert written.status_code == 200 and not written.json()["errors"], written.text

    hits = es.search(index, {"query": {"match": {"title": "tender"}}, "sort": ["publishtime"]})
    assert [h["_id"] for h in hits] == [docs[0][0], docs[1][0]]

    deleted = es.post(f"/{index}/_delete_by_query", params={"refresh": "true"},
                      json={"query": {"term": {"area": "北京"}}})
    assert deleted.status_code == 200 and deleted.json()["deleted"] == 2, deleted.text
    assert [h["_id"] for h in es.search(index, {"query": {"match_all": {}}})] == [docs[1][0]]

    gone = es.delete(f"/{index}/_doc/{docs[1][0]}", params={"refresh": "true"})
    assert gone.json()["result"] == "deleted"
    assert es.get(f"/{index}/_count").json()["count"] == 0


# --- cache (Redis) ------------------------------------------------------------------------


def test_redis_commands_of_the_cache_layer(redis_client, stack, names):
    key = names.redis_prefix + "page_1"
    assert redis_client.set(key, json.dumps({"title": "中文"}), ex=600)
    assert json.loads(redis_client.get(key)) == {"title": "中文"}
    assert 0 < redis_client.ttl(key) <= 600
    assert sorted(redis_client.keys(names.redis_prefix + "page_*")) == [key]
    assert redis_client.delete(key) == 1
    assert redis_client.exists(key) == 0

    # The enterprise-id pool works on database 4; databases are separate.
    host, port = stack.redis_addr
    with redis.Redis(host=host, port=port, db=4, decode_responses=True) as db4:
        db4.set(key, "4")
        assert redis_client.get(key) is None
        assert db4.get(key) == "4"
        db4.delete(key)


def test_redis_keeps_nothing_on_disk(redis_client):
    config = redis_client.config_get("save") | redis_client.config_get("appendonly")
    assert config == {"save": "", "appendonly": "no"}


def test_bloom_filter_add(bloom_client, standins, names):
    item = f"https://example.com/{names.prefix}/{uuid.uuid4()}"
    assert bloom_client.execute_command("BF.ADD", "href", item) == 1
    assert bloom_client.execute_command("BF.ADD", "href", item) == 0
    assert bloom_client.execute_command("BF.EXISTS", "href", item) == 1
    assert bloom_client.execute_command("BF.EXISTS", "detail", item) == 0
    adds = [r for r in standins.records("bloom") if r["command"] == "BF.ADD"]
    assert [r["reply"] for r in adds] == [True, False]


# --- object store, upload service and mail (stand-ins) ------------------------------


def test_stack_addresses_are_the_standins_default_namespace(stack):
    services = standins_client.Control(host_port(stack.standins_url)[1]).health()["services"]
    port = {name: s.get("port") for name, s in services.items()}
    assert [stack.oss_addr[1], stack.bloom_addr[1], stack.index_node_addr[1],
            stack.project_node_addr[1], stack.monitor_udp_addr[1]] == [
        port["oss"], port["bloom"], port["index_node"], port["project_node"],
        port["monitor_udp"]]
    assert [p for _, p in stack.monitor_tcp_addrs] == services["monitor_tcp"]["ports"]
    assert (stack.upload, stack.mail) == (
        f"http://127.0.0.1:{port['upload']}", f"http://127.0.0.1:{port['mail']}")


def _oss_put(standins, key, body, key_id, secret):
    return standins_client.oss_request(standins.address("oss")[1], "PUT", "vt-datadetail", key,
                                       body, {"Content-Type": "text/plain"}, key_id, secret)


def test_object_store_accepts_a_signed_put(stack, standins, names):
    key = f"{names.prefix}/{uuid.uuid4().hex}"
    status, headers, body = _oss_put(standins, key, "详情".encode(), stack.oss_key_id,
                                     stack.oss_key_secret)
    assert status == 200, body
    assert headers["ETag"].strip('"') == hashlib.md5("详情".encode()).hexdigest().upper()
    status, _, body = standins_client.oss_request(
        standins.address("oss")[1], "GET", "vt-datadetail", key, key_id=stack.oss_key_id,
        secret=stack.oss_key_secret)
    assert (status, body) == (200, "详情".encode())


@pytest.mark.parametrize("signer,code", [
    ("wrong_secret", "SignatureDoesNotMatch"),
    ("unknown_key_id", "InvalidAccessKeyId"),
    ("unsigned", "AccessDenied"),
])
def test_object_store_refuses_a_bad_signature(stack, standins, names, signer, code):
    key_id, secret = {
        "wrong_secret": (stack.oss_key_id, "x" * 30),
        "unknown_key_id": ("A" * 24, stack.oss_key_secret),
        "unsigned": (None, None),
    }[signer]
    status, _, body = _oss_put(standins, f"{names.prefix}/refused", b"x", key_id, secret)
    assert status == 403
    assert f"<Code>{code}</Code>" in body.decode()
    assert standins.objects() == []


def test_upload_service_stores_into_the_object_store(standins):
    host, port = standins.address("upload")
    reply = requests.post(f"http://{host}:{port}/ossservice/upload", timeout=10, files=[
        ("bucket_id", (None, "detail")), ("object_name", (None, "abc.txt")),
        ("gzip", (None, "false")), ("file", ("abc.txt", "正文".encode(), "text/plain"))])
    assert reply.status_code == 200 and reply.json()["error_code"] == 0, reply.text
    assert [(o["bucket"], o["object"]) for o in standins.objects()] == [("vt-datadetail", "abc.txt")]


def test_mail_service_records_an_alert(standins):
    host, port = standins.address("mail")
    reply = requests.get(f"http://{host}:{port}/sendmail", timeout=10,
                         params={"to": "a@example.com", "title": "告警", "body": "app down"})
    assert reply.status_code == 200
    [mail] = standins.records("mail")
    assert (mail["to"], mail["title"], mail["body"]) == ("a@example.com", "告警", "app down")


# --- UDP nodes and monitored applications ---------------------------------------------


@pytest.mark.parametrize("node", ["index_node", "project_node"])
def test_node_records_a_notification(standins, node):
    payload = {"infoid": "5f1d2c3b4a59687766554433", "stype": "deleteInfo"}
    standins_client.send_datagram(standins.address(node)[1], payload)
    [record] = standins.wait_records(node, 1)
    assert record["framed"] and record["type"] == 4
    assert record["payload_kind"] == "json" and record["payload"] == payload


def test_monitored_udp_app_acknowledges_a_probe(standins):
    key = uuid.uuid4().hex
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(5)
        standins_client.send_datagram(standins.address("monitor_udp")[1],
                                      {"key": key, "stype": "monitor"}, sock=sock)
        data, _ = sock.recvfrom(2048)
    assert standins_client.unframe(data) == (0, len(key), key.encode())


def test_monitored_tcp_apps_accept_connections(standins):
    for addr in standins.address("monitor_tcp"):
        socket.create_connection(addr, timeout=5).close()
