"""The reference dictionaries, read once at start-up, as the publishing form receives them.

The server of this module starts on a main store seeded with dictionaries that hold a city
listed by two provinces and records of every wrong shape.
"""
import json
import re

import pytest
from bson import ObjectId

# Records in _id order, each (fields, loads).
CITIES = [
    ({"brief": "甲省", "citys": [{"一市": ["一区", "二区"], "二市": []}, {"三市": ["三区"]}]}, True),
    # A second province listing 一市: both list it, its districts are those read last.
    ({"brief": "乙省", "citys": [{"一市": ["四区"]}]}, True),
    # Wrong shapes, each found only after part of the record would have loaded.
    ({"brief": "丙省", "citys": [{"四市": ["五区"]}, "不是映射"]}, False),
    ({"brief": "丁省", "citys": [{"五市": ["六区"]}, {"六市": "不是列表"}]}, False),
    ({"brief": "戊省", "citys": [{"七市": ["七区", 8]}]}, False),
    ({"brief": "己省"}, False),
    ({"brief": "庚省", "citys": {"八市": ["八区"]}}, False),
    ({"brief": 9, "citys": [{"九市": ["九区"]}]}, False),
    ({"brief": "辛省", "citys": []}, True),
    ({"brief": "</script><i>壬</i>", "citys": []}, True),  # text, never markup of the page
]
INFOTYPES = [
    ({"name": "招标", "child": ["公开招标", "邀请招标"]}, True),
    ({"name": "结果", "child": []}, True),
    ({"name": "拟建", "child": "不是列表"}, False),
    ({"name": "其它"}, False),
    ({"name": "预告", "child": ["预告", 1]}, False),
    ({"name": None, "child": []}, False),
]
BUYERCLASSES = [({"name": "政府"}, True), ({"name": 5}, False), ({"brief": "无名"}, False),
                ({"name": "医疗"}, True)]
SCOPES = [
    ({"name": "工程", "child": ["土建", "装修"]}, True),
    ({"child": {"甲": 1}}, True),  # filed under the empty text
    ({"name": "服务"}, True),
    ({"name": "货物", "child": 3}, True),
]
COLLECTIONS = {"code_city": CITIES, "code_infotype": INFOTYPES,
               "code_buyerclass": BUYERCLASSES, "code_scopeclass": SCOPES}


@pytest.fixture(scope="module")
def seeded(mongo, names):
    """{collection: [(id, loads)]} of the records stored, in _id order."""
    ids = {}
    for coll, records in COLLECTIONS.items():
        ids[coll] = []
        for fields, loads in records:
            oid = ObjectId()  # increasing within one process
            mongo[names.main][coll].insert_one({"_id": oid, **fields})
            ids[coll].append((str(oid), loads))
    return ids


@pytest.fixture(scope="module")
def backoffice(backoffice_factory, seeded):
    return backoffice_factory()


def dictionaries(client):
    page = client.get("/service/vt/repair/newAdd")
    assert page.status_code == 200
    found = re.search(r'<script type="application/json" id="bo-page-data">(.*?)</script>',
                      page.text, re.S)
    assert found, page.text[-2000:]
    return json.loads(found.group(1))


def test_dictionaries_load_whole_records_only(logged_in):
    d = dictionaries(logged_in)
    assert d["province"] == ["甲省", "乙省", "辛省", "</script><i>壬</i>"]
    assert d["city"] == {"甲省": ["一市", "二市", "三市"], "乙省": ["一市"], "辛省": [],
                         "</script><i>壬</i>": []}
    # No half entry of a skipped province: none of its cities anywhere.
    assert d["district"] == {"一市": ["四区"], "二市": [], "三市": ["三区"]}
    assert d["topTypeArr"] == ["招标", "结果"]
    assert d["subTypeMap"] == {"招标": ["公开招标", "邀请招标"], "结果": []}
    assert d["buyerClass"] == ["政府", "医疗"]
    assert d["scopeClass"] == {"工程": ["土建", "装修"], "": {"甲": 1}, "服务": None, "货物": 3}


def test_each_skipped_record_is_named_once(backoffice, seeded):
    log = backoffice.log()
    for coll, records in seeded.items():
        for record_id, loads in records:
            lines = [line for line in log.splitlines() if record_id in line]
            if loads:
                assert lines == [], (coll, lines)
            else:
                assert len(lines) == 1, (coll, record_id, lines)
                assert f"dictionary {coll}: record {record_id} skipped" in lines[0]
