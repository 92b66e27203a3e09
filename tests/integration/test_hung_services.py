"""Services that accept a connection and then never answer: the search index, the object store,
the upload service and the mail service. Each is replaced by a HungPeer of this test (see
hung_peer.py); the work that calls it must end within the configured time limits, with the
failure reported as the README says, never as a success and never by waiting for good.

The limits are small here (0.5 s to connect, 1.5 s per reply). The search index and the mail
service get connect + reply for one exchange; object-store and upload transfers end once
nothing has moved for the reply limit, looked at about once a second.
"""
import signal
import socket
import time

import pytest
from bson import Int64, ObjectId

from conftest import Client, add_operator, host_port
from hung_peer import HungPeer
from test_create import new_save, one_by_title, unique
from test_records_repair import upfile

CONNECT_S, REPLY_S = 0.5, 1.5
LIMITS = {"store_connect_timeout_ms": int(CONNECT_S * 1000),
          "store_reply_timeout_ms": int(REPLY_S * 1000)}
EXCHANGE_S = CONNECT_S + REPLY_S
TRANSFER_S = REPLY_S + 1
STALL = f"nothing moved for {LIMITS['store_reply_timeout_ms']} ms"
# Room for a loaded machine, yet well below the default limits (3 s + 5 s), so that a limit
# of the configuration that is not applied shows too.
MARGIN_S = 3


@pytest.fixture
def start(backoffice_factory):
    """Servers with the small limits, stopped after the test: the monitor pass of a later
    server must be the only one that meets that test's applications."""
    started = []

    def run(**changes):
        server = backoffice_factory(**LIMITS, **changes)
        started.append(server)
        return server

    yield run
    for server in started:
        alive = server.alive()
        status = server.stop()
        assert alive and status in (0, -signal.SIGTERM), (status, server.log_tail())


def login(server, mongo, names):
    operator = add_operator(mongo, names, server.config, f"op-{ObjectId()}@example.com",
                            "Pw-hung-peer")
    session = Client(server.url)
    reply = session.post("/", data={"email": operator.email, "pwd": operator.password})
    assert reply.json().get("checked") is True, reply.text
    return session


def timed(call):
    began = time.monotonic()
    result = call()
    return result, time.monotonic() - began


def assert_within(took, limit, calls=1):
    """The hang was met (it took about the limit) and ended by the limit, not by a refusal."""
    assert REPLY_S * calls * 0.9 <= took <= limit * calls + MARGIN_S, (took, limit, calls)


# --- search index --------------------------------------------------------------------------


@pytest.fixture
def index(es, names):
    name = names.es_index
    es.delete("/" + name)
    es.put("/" + name, json={"mappings": {"properties": {
        "spidercode": {"type": "keyword"}}}}).raise_for_status()
    es.put(f"/{name}/_doc/1", json={"spidercode": "a_x"}).raise_for_status()
    es.refresh(name)
    return name


def index_count(es, index):
    es.refresh(index)
    return es.post(f"/{index}/_count", json={"query": {"term": {"spidercode": "a_x"}}}).json()[
        "count"]


# (route, form, the request the index is sent, index calls: the deletion asks both clusters)
SEARCH_ROUTES = [
    ("/service/vt/repair/es/count/byField", {"field": "spidercode", "data": "a_x"},
     b"/_count", 1),
    ("/service/vt/repair/es/del/byField", {"field": "spidercode", "data": "a_x", "count": "1"},
     b"/_delete_by_query", 2),
]


def test_a_hung_search_index_fails_the_request_within_the_limit(start, stack, mongo, names, es,
                                                                 index):
    with HungPeer(upstream=host_port(stack.es)) as peer:
        # Both clusters behind the peer; one client each, pooled with its open connection.
        server = start(elasticsearch=peer.url, elasticsearch1=peer.url, elasticPoolSize=1)
        with login(server, mongo, names) as session:
            count = session.post(SEARCH_ROUTES[0][0], data=SEARCH_ROUTES[0][1])
            assert count.json() == {"rep": True, "count": 1}  # relayed while not hung
            peer.hang()
            for path, form, request, calls in SEARCH_ROUTES:
                reply, took = timed(lambda: session.post(path, data=form))
                assert reply.status_code == 200, reply.text
                assert reply.json()["rep"] is False, (path, reply.text)
                assert_within(took, EXCHANGE_S, calls)
                assert request in peer.held, path
    assert index_count(es, index) == 1


# --- object store --------------------------------------------------------------------------


def test_a_hung_object_store_fails_the_attachment_repair_within_the_limit(start, mongo, names):
    vt = mongo[names.vt]["bidding"]
    with HungPeer() as peer:
        server = start(oss_endpoint=peer.address)
        with login(server, mongo, names) as session:
            record_id = str(vt.insert_one({"title": "t"}).inserted_id)
            reply, took = timed(lambda: upfile(session, record_id, [{"filename": "a.pdf"}],
                                               [("a.pdf", b"held")]))
        assert reply["rep"] is False and reply["msg"] == "文件上传oss失败", reply
        assert reply["files"] == [{"filename": "a.pdf", "msg": "文件上传oss失败", "saved": False}]
        assert_within(took, TRANSFER_S)
        assert b"PUT /" in peer.held and peer.held.endswith(b"held")
    assert "projectinfo" not in vt.find_one({"_id": ObjectId(record_id)})
    assert f'Put "{peer.url}/' in server.log() and STALL in server.log()


# --- upload service ------------------------------------------------------------------------


def test_a_hung_upload_service_is_logged_within_the_limit_and_the_record_stays(
        start, mongo, names):
    vt = mongo[names.vt]["bidding"]
    with HungPeer() as peer:
        server = start(oss_service_domain=peer.url)
        with login(server, mongo, names) as session:
            title = unique("上传挂起")
            # Two uploads, the body and the page text: each costs one limit.
            reply, took = timed(lambda: new_save(session, {"title": title}, detail="正文",
                                                 contenthtml="<p>h</p>"))
        # The record is saved; the upload is logged and named as waiting.
        assert reply == {"rep": True, "pending": ["upload"]}
        assert_within(took, TRANSFER_S, calls=2)
        assert peer.held.count(b"POST /ossservice/upload") == 2
    record_id = str(one_by_title(vt, title)["_id"])
    log = server.log()
    for what in ("上传 OSS detail  失败", "上传 OSS contenthtml 失败"):
        assert f'RepairNewSave {record_id} {what} {{-1 Post "{peer.url}/ossservice/upload": ' \
            f'{STALL}' in log, what


# --- mail service --------------------------------------------------------------------------


def test_a_hung_mail_service_holds_the_monitor_pass_only_for_the_limit(start, mongo, names):
    apps = mongo[names.main]["app_list"]
    tag = str(ObjectId())
    # Ports of this test that refuse connections: bound, never listening.
    closed = [socket.socket() for _ in range(2)]
    try:
        for s in closed:
            s.bind(("127.0.0.1", 0))
        ids = [apps.insert_one({
            "name": f"down{i}-{tag}", "ip": "127.0.0.1", "port": Int64(s.getsockname()[1]),
            "mail": "ops@example.com", "timing": "10m", "stype": Int64(2),
            "status": Int64(1), "del": False}).inserted_id for i, s in enumerate(closed)]
        with HungPeer() as peer:
            # The start-up pass checks both, one after the other, and mails each.
            began = time.monotonic()
            server = start(jkmail={"api": peer.url + "/sendmail"})
            while not all(apps.find_one({"_id": i}).get("checktime") for i in ids):
                assert time.monotonic() - began < 2 * EXCHANGE_S + 2 * MARGIN_S, (
                    "the monitor pass is held up\n" + server.log_tail())
                time.sleep(0.05)
            took = time.monotonic() - began
            assert_within(took, EXCHANGE_S, calls=2)
            assert peer.held.count(b"GET /sendmail?to=ops%40example.com") == 2
        with login(server, mongo, names) as session:
            listed = session.post("/service/app/monitor/list", data={"identity": tag}).json()
        assert {a["name"]: a["probe"] for a in listed["data"]} == {
            f"down0-{tag}": "unanswered", f"down1-{tag}": "unanswered"}
        # A mail the service answered is logged with its reply; these were lost.
        assert "send mail" not in server.log()
    finally:
        apps.delete_many({"name": {"$regex": tag}})
        for s in closed:
            s.close()
