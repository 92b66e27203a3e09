"""The health route of the load balancer and the super user's health view."""
import re

from conftest import Client


def test_healthz_is_open_and_names_every_store_without_addresses(client, backoffice):
    reply = client.get("/healthz")
    assert reply.status_code == 200
    assert "Set-Cookie" not in reply.headers  # no session for a probe
    body = reply.json()
    assert body["status"] == "ok", body
    assert body["nodes"] == {"indexNode": "up", "vt_pro_node": "up"}
    for name in ("mongo", "mongo_vt", "redis_vt", "elastic", "elastic1"):
        assert body["stores"][name] == "up", body
    assert set(body["stores"].values()) <= {"up", "not checked"}
    assert not re.search(r"\d+\.\d+\.\d+\.\d+|:\d{2,5}\b|localhost", reply.text)


def test_a_store_that_cannot_be_reached_degrades_the_health(backoffice_factory, closed_port):
    closed = f"http://127.0.0.1:{closed_port}"
    server = backoffice_factory(elasticsearch1=closed)
    with Client(server.url) as client:
        reply = client.get("/healthz")
        assert reply.status_code == 200
        body = reply.json()
        assert body["status"] == "degraded"
        assert body["stores"]["elastic1"] == "down"
        assert body["stores"]["elastic"] == "up"
        assert str(closed.rsplit(":", 1)[1]) not in reply.text


def test_nodes_whose_address_cannot_be_sent_to_are_down(backoffice_factory):
    # Settings present, yet no notice could leave: a host name and port 0.
    server = backoffice_factory(indexNode={"addr": "localhost", "port": 19021, "stype": "x"},
                                vt_pro_node={"addr": "127.0.0.1", "port": 0})
    with Client(server.url) as client:
        body = client.get("/healthz").json()
        assert body["status"] == "degraded"
        assert body["nodes"] == {"indexNode": "down", "vt_pro_node": "down"}


def test_health_view_is_for_the_super_user(logged_in, client):
    assert logged_in.get("/healthz").status_code == 200
    view = logged_in.get("/debug/pprof/health")
    assert view.status_code == 200
    text = view.text
    for part in ("status: ok", "redis_vt", "in use", "indexNode", "uptime:", "/healthz"):
        assert part in text, text
    assert "health" in logged_in.get("/debug/pprof").text
    anonymous = client.get("/debug/pprof/health")
    assert (anonymous.status_code, anonymous.headers["Location"]) == (302, "/")
