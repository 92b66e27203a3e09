"""Writes a config.json for the Back office that points at the local stack.

Addresses come from the BO_* variables that `scripts/stack env` prints (defaults match its
ports). Key material (the scrambler keys of the public site, the template key) is made once and
kept in KEYS_FILE, so Article ids and stored passwords stay decodable across runs.

usage: make_config.py KEYS_FILE [--port N] [--udp-port N] [--db-prefix P] > config.json
"""
import argparse
import json
import os
import secrets
import string

# The public site's key lengths.
KEY_LENGTHS = {"se_key": 20, "se2_key": 10, "bse_key": 14, "bse2_key": 13,
               "ese_key": 14, "ese2_key": 14, "tpl_con_key": 16}


def load_keys(path):
    keys = {}
    if os.path.exists(path):
        with open(path) as f:
            keys = json.load(f)
    changed = False
    alphabet = string.ascii_letters + string.digits
    for name, length in KEY_LENGTHS.items():
        if not keys.get(name):
            keys[name] = "".join(secrets.choice(alphabet) for _ in range(length))
            changed = True
    if changed:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(keys, f, indent=2)
    return keys


def host_port(url):
    return url.split("://", 1)[-1].rstrip("/")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("keys_file")
    ap.add_argument("--port", default=os.environ.get("PORT", "8080"))
    ap.add_argument("--udp-port", default=os.environ.get("BO_UDP_PORT", "19020"))
    ap.add_argument("--db-prefix", default="bo")
    args = ap.parse_args()
    env = os.environ.get
    mongo = host_port(env("BO_MONGO", "mongodb://127.0.0.1:27027"))
    es = env("BO_ES", "http://127.0.0.1:19200")
    redis = env("BO_REDIS", "127.0.0.1:16379")
    bloom = env("BO_BLOOM", "127.0.0.1:16390")
    p = args.db_prefix

    def node(var, default):
        host, _, port = env(var, default).rpartition(":")
        return host, int(port)

    index_host, index_port = node("BO_INDEX_NODE", "127.0.0.1:19021")
    pro_host, pro_port = node("BO_PROJECT_NODE", "127.0.0.1:19022")
    config = {
        "port": str(args.port),
        "udpport": f"127.0.0.1:{args.udp_port}",
        "mgodb": mongo, "dbsize": 10, "dbname": f"{p}_main", "uname": "", "upwd": "",
        "oprd_db": {"addr": mongo, "dbsize": 5, "dbname": f"{p}_oprd"},
        "lua_db": {"addr": mongo, "dbsize": 5, "dbname": f"{p}_lua"},
        "python_db": {"addr": mongo, "dbsize": 5, "dbname": f"{p}_python"},
        "edit_db": {"addr": mongo, "dbsize": 5, "dbname": f"{p}_edit"},
        "vtmgo": {"vtaddr": mongo, "vtdbsize": 10, "vtdbname": f"{p}_vt",
                  "vtcollname1": "bidding", "vtcollname2": "bidding_back"},
        "vt_info_back": "vt_modify_log", "vt_pro_back": "vt_pro_modify_log",
        "vt_pro": {"mgodb": mongo, "dbsize": 5, "dbname": f"{p}_pro", "coll": "projectset"},
        "entmgo": {"vtaddr": mongo, "vtdbsize": 5, "vtdbname": f"{p}_ent"},
        "vtredis": {"redis_vt": f"vt={redis}", "redis_vt_name": "vt",
                    "redisdelkey1": "detail_", "redis_vt_save": f"title_repeat_fulljudgement={redis},shaid={redis}"},
        "redis_vt_add": f"href={bloom},detail={bloom}",
        "redis_qyxy": redis,
        "elasticsearch": es, "elasticsearch1": es,
        "elasticsearch_user": "", "elasticsearch_password": "",
        "elasticsearch1_user": "", "elasticsearch1_password": "",
        "elasticPoolSize": 5,
        "elasticsearch_index": f"{p}_bidding", "elasticsearch_type": "bidding",
        "oss_endpoint": host_port(env("BO_OSS", "127.0.0.1:19010")),
        "oss_accesskeyid": env("BO_OSS_KEY_ID", ""),
        "oss_accesskeysecret": env("BO_OSS_KEY_SECRET", ""),
        "indexNode": {"addr": index_host, "port": index_port, "stype": "biddingall"},
        "vt_pro_node": {"addr": pro_host, "port": pro_port},
        "jkmail": {"api": env("BO_MAIL", "http://127.0.0.1:19012") + "/send"},
        "site_base_url": env("BO_SITE_BASE_URL", "https://www.example.com"),
        "oss_service_domain": env("BO_UPLOAD", "http://127.0.0.1:19011"),
        # Attachment fetches may reach the stand-ins on loopback.
        "fetch_allow": ["127.0.0.1"],
    }
    config.update(load_keys(args.keys_file))
    print(json.dumps(config, indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
