"""Seeds a fresh Back office install with demo data, once.

usage: seed_demo.py CONFIG_JSON STATE_FILE [--oprd-index NAME]

Reads the stores from config.json and writes: two operators (a super user and an ordinary
operator with random passwords), roles and the two-level menu of every page, the four
dictionaries, about twenty bidding records over both record collections with their search
entries, crawler warnings, operations records, sites, a small company register and monitored
applications pointing at the stand-ins (BO_MONITOR_UDP, BO_MONITOR_TCP).

The logins and passwords are kept in STATE_FILE (mode 600) and printed at every run. A marker
in STATE_FILE or in the main database makes later runs change nothing. Document ids are derived
from the database names, so a run that stopped half-way is completed by the next one without
duplicates. A store that already holds other data is left alone.

Exit status: 0 seeded or already seeded (or refused because the stores hold other data),
1 a store is unreachable or refused a write, 2 bad arguments or configuration.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import os
import re
import secrets
import string
import sys
import tempfile
import time
import urllib.parse

import bson
import pymongo
import pymongo.errors
import requests

STATE_VERSION = 1
MARKER_COLLECTION = "demo_seed"
MARKER_ID = "demo"
HAND_SPIDERCODE = "sdxzbiddingsjzypc"
# Records whose id is not above this one belong to the older record collection.
BACK_ID_LIMIT = "5a862e7040d2d9bbe88e3b1f"
CST = datetime.timezone(datetime.timedelta(hours=8))


class SeedError(Exception):
    """A failure with a message fit for the operator; never carries a secret."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class ConfigError(SeedError):
    def __init__(self, message):
        super().__init__(message, status=2)


# --- fingerprint and password form shared with the server ----------------------------------

_TAG = re.compile(r"<[^>]*>")
_SPACE = re.compile("[\t\n\f\r \u3000\u2003\u00a0]")
_OTHER = re.compile("[^0-9A-Za-z\u4e00-\u9fa5]+")


def sha(text):
    """The content fingerprint `s_sha`: SHA-256 of the text without tags, white space and
    anything but ASCII letters, digits and CJK ideographs."""
    text = _SPACE.sub("", _TAG.sub("", text))
    return hashlib.sha256(_OTHER.sub("", text).encode()).hexdigest()


def scramble(key, text):
    """EncodeString of the password scrambler: bytes XOR the repeated key, then Base64."""
    data, k = text.encode(), key.encode()
    return base64.b64encode(bytes(b ^ k[i % len(k)] for i, b in enumerate(data))).decode()


# --- ids and times ------------------------------------------------------------------------


def at(text):
    """Unix seconds of "YYYY-MM-DD hh:mm" in China Standard Time."""
    return int(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M").replace(tzinfo=CST).timestamp())


class Ids:
    """ObjectIds made like the driver makes them (time, 5 bytes, counter) but repeatable: the 5
    bytes come from the database names and the kind, so a second run makes the same ids."""

    def __init__(self, salt):
        self.salt = salt.encode()

    def make(self, kind, n, ts):
        middle = hmac.new(self.salt, kind.encode(), hashlib.sha256).digest()[:5]
        return bson.ObjectId(ts.to_bytes(4, "big") + middle + n.to_bytes(3, "big"))


# --- demo content --------------------------------------------------------------------------

CITIES = [
    ("北京", [{"北京市": ["东城区", "西城区", "朝阳区", "海淀区", "丰台区"]}]),
    ("河南", [{"郑州市": ["金水区", "二七区", "中原区", "管城回族区"]},
            {"洛阳市": ["涧西区", "西工区", "老城区"]}]),
    ("广东", [{"广州市": ["天河区", "越秀区", "黄埔区", "海珠区"]},
            {"深圳市": ["南山区", "福田区", "宝安区"]}]),
    ("江苏", [{"南京市": ["鼓楼区", "江宁区", "玄武区"]}, {"苏州市": ["姑苏区", "吴中区", "工业园区"]}]),
    ("四川", [{"成都市": ["武侯区", "锦江区", "高新区"]}]),
    ("浙江", [{"杭州市": ["西湖区", "余杭区", "拱墅区"]}]),
]

INFO_TYPES = [
    ("招标", ["招标", "邀标", "询价", "竞谈", "单一", "竞价", "变更", "其它"]),
    ("预告", ["预告", "预审", "预审结果", "论证意见", "需求公示"]),
    ("结果", ["中标", "成交", "废标", "流标", "合同", "验收"]),
    ("采购意向", ["采购意向"]),
    ("拟建", []),
]

BUYER_CLASSES = ["政府办", "教育", "医疗", "交通", "水利", "住建", "城管", "公安"]

SCOPE_CLASSES = [
    ("建筑工程", ["房屋建筑", "市政设施", "道路桥梁", "水利水电", "园林绿化"]),
    ("信息技术", ["软件系统", "网络设备", "运维服务", "安防监控"]),
    ("医疗卫生", ["医疗设备", "医用耗材", "药品"]),
    ("行政办公", ["办公家具", "办公用品", "物业服务"]),
]

# (site, domain, area, city, district, site_type)
SITES = [
    ("河南省政府采购网", "www.ccgp-henan.gov.cn", "河南", "郑州市", "", "政府采购"),
    ("北京市政府采购网", "www.ccgp-beijing.gov.cn", "北京", "北京市", "", "政府采购"),
    ("广州公共资源交易中心", "ggzy.gz.gov.cn", "广东", "广州市", "", "公共资源交易"),
    ("深圳政府采购网", "zfcg.sz.gov.cn", "广东", "深圳市", "", "政府采购"),
    ("江苏政府采购网", "www.ccgp-jiangsu.gov.cn", "江苏", "", "", "政府采购"),
    ("南京市公共资源交易平台", "njggzy.nanjing.gov.cn", "江苏", "南京市", "", "公共资源交易"),
    ("四川政府采购网", "www.ccgp-sichuan.gov.cn", "四川", "", "", "政府采购"),
    ("浙江政府采购网", "zfcg.czt.zj.gov.cn", "浙江", "", "", "政府采购"),
    ("中国招标与采购网", "www.zbytb.com", "", "", "", "招标信息平台"),
    ("元博网（采购与招标网）", "www.chinabidding.cn", "", "", "", "招标信息平台"),
]
SITE_DOMAIN = {s[0]: s[1] for s in SITES}

# Company register: the winners that have an entry; a winner without one gets "-".
COMPANIES = [
    "河南康华医疗器械有限公司", "北京中科智联信息技术有限公司", "苏州华园物业管理有限公司",
    "北京绿源园林绿化工程有限公司", "四川蜀光照明工程有限公司", "南京金陵办公用品有限公司",
    "广州粤通路桥建设有限公司",
]


def company_id(name):
    return hashlib.sha256(("qyxy:" + name).encode()).hexdigest()[:32]


# One bidding record a row. "coll": "main" for the first record collection, "back" for the
# second (older records); "state": "indexed", "duplicate" (of the record named by "of"),
# "unindexed" (extracttype 1 but missing from the index), "new" (published by hand, not yet
# processed). "winner" rows are results; "detail" lines are built from the fields.
RECORDS = [
    dict(key="zzzxyy_zb", coll="main", state="indexed",
         title="郑州市中心医院医疗设备采购项目招标公告", site="河南省政府采购网",
         spidercode="a_hnszfcgw_zbgg", channel="采购公告", area="河南", city="郑州市",
         district="金水区", toptype="招标", subtype="招标", publish="2026-11-03 09:30",
         bidopen="2026-11-24 09:30", buyer="郑州市中心医院", buyerclass="医疗",
         buyerperson="王敏", buyertel="0371-67690123", agency="河南省机电设备招标股份有限公司",
         projectname="郑州市中心医院医疗设备采购项目", projectcode="ZZZC-2026-GK-0871",
         budget=3860000.0, scope="医疗卫生",
         need="彩色多普勒超声诊断仪2台、全自动生化分析仪1台、数字化X射线摄影系统1套"),
    dict(key="zzzxyy_jg", coll="main", state="indexed",
         title="郑州市中心医院医疗设备采购项目中标公告", site="河南省政府采购网",
         spidercode="a_hnszfcgw_jggg", channel="结果公告", area="河南", city="郑州市",
         district="金水区", toptype="结果", subtype="中标", publish="2026-11-28 16:10",
         buyer="郑州市中心医院", buyerclass="医疗", buyerperson="王敏", buyertel="0371-67690123",
         agency="河南省机电设备招标股份有限公司", projectname="郑州市中心医院医疗设备采购项目",
         projectcode="ZZZC-2026-GK-0871", budget=3860000.0, bidamount=3612000.0,
         winner="河南康华医疗器械有限公司", winnerperson="刘强", winnertel="13838012345",
         scope="医疗卫生"),
    dict(key="hdzhsq_zb", coll="main", state="indexed",
         title="北京市海淀区智慧社区管理平台建设项目公开招标公告", site="北京市政府采购网",
         spidercode="a_bjszfcgw_gkzb", channel="公开招标公告", area="北京", city="北京市",
         district="海淀区", toptype="招标", subtype="招标", publish="2026-11-10 10:00",
         bidopen="2026-12-01 09:30", buyer="北京市海淀区人民政府办公室", buyerclass="政府办",
         buyerperson="赵磊", buyertel="010-88487123", agency="北京国际招标有限公司",
         projectname="海淀区智慧社区管理平台建设项目", projectcode="BJHD-2026-ZB-0342",
         budget=1250000.0, scope="信息技术",
         need="社区综合管理平台软件开发、数据对接与三年运维服务"),
    dict(key="hdzhsq_cf", coll="main", state="duplicate", of="hdzhsq_zb",
         title="北京市海淀区智慧社区管理平台建设项目公开招标公告", site="中国招标与采购网",
         spidercode="a_zgzbycgw_zbxx", channel="招标信息", area="北京", city="北京市",
         district="海淀区", toptype="招标", subtype="招标", publish="2026-11-10 14:20",
         bidopen="2026-12-01 09:30", buyer="北京市海淀区人民政府办公室", buyerclass="政府办",
         buyerperson="赵磊", buyertel="010-88487123", agency="北京国际招标有限公司",
         projectname="海淀区智慧社区管理平台建设项目", projectcode="BJHD-2026-ZB-0342",
         budget=1250000.0, scope="信息技术",
         need="社区综合管理平台软件开发、数据对接与三年运维服务"),
    dict(key="hdzhsq_cj", coll="main", state="indexed",
         title="北京市海淀区智慧社区管理平台建设项目成交公告", site="北京市政府采购网",
         spidercode="a_bjszfcgw_cjgg", channel="成交公告", area="北京", city="北京市",
         district="海淀区", toptype="结果", subtype="成交", publish="2026-12-04 15:00",
         buyer="北京市海淀区人民政府办公室", buyerclass="政府办", agency="北京国际招标有限公司",
         projectname="海淀区智慧社区管理平台建设项目", projectcode="BJHD-2026-ZB-0342",
         budget=1250000.0, bidamount=1180000.0, winner="北京中科智联信息技术有限公司",
         scope="信息技术"),
    dict(key="thdl_zb", coll="main", state="indexed",
         title="广州市天河区道路维修改造工程施工招标公告", site="广州公共资源交易中心",
         spidercode="a_gzggzyjyzx_sgzb", channel="施工招标", area="广东", city="广州市",
         district="天河区", toptype="招标", subtype="招标", publish="2026-11-05 09:00",
         bidopen="2026-11-26 10:00", buyer="广州市天河区住房和建设局", buyerclass="住建",
         buyerperson="陈志", buyertel="020-38622001", agency="广东省机电设备招标有限公司",
         projectname="天河区道路维修改造工程", projectcode="JG2026-1187", budget=8600000.0,
         scope="建筑工程", need="天河区中山大道西等12条道路路面修复、人行道改造及排水设施维修"),
    dict(key="thdl_zb_hx", coll="main", state="indexed",
         title="广州市天河区道路维修改造工程中标候选人公示", site="广州公共资源交易中心",
         spidercode="a_gzggzyjyzx_zbhx", channel="中标候选人公示", area="广东", city="广州市",
         district="天河区", toptype="结果", subtype="中标", publish="2026-12-02 17:30",
         buyer="广州市天河区住房和建设局", buyerclass="住建",
         agency="广东省机电设备招标有限公司", projectname="天河区道路维修改造工程",
         projectcode="JG2026-1187", budget=8600000.0, bidamount=8215600.0,
         winner="广州粤通路桥建设有限公司", scope="建筑工程"),
    dict(key="nsjy_xj", coll="main", state="indexed",
         title="深圳市南山区教育局办公家具采购询价公告", site="深圳政府采购网",
         spidercode="a_szzfcgw_xjgg", channel="询价公告", area="广东", city="深圳市",
         district="南山区", toptype="招标", subtype="询价", publish="2026-11-18 11:00",
         bidopen="2026-11-25 15:00", buyer="深圳市南山区教育局", buyerclass="教育",
         buyerperson="林晓", buyertel="0755-26653210", agency="深圳市南山区政府采购中心",
         projectname="南山区教育局办公家具采购", projectcode="NSCG-2026-0459", budget=420000.0,
         scope="行政办公", need="办公桌椅、文件柜、会议桌等办公家具一批"),
    dict(key="jnhd_cs", coll="main", state="indexed",
         title="南京市江宁区水务局河道清淤工程竞争性磋商公告", site="南京市公共资源交易平台",
         spidercode="a_njsggzyjypt_jzcs", channel="竞争性磋商", area="江苏", city="南京市",
         district="江宁区", toptype="招标", subtype="竞谈", publish="2026-11-20 08:45",
         bidopen="2026-12-03 09:00", buyer="南京市江宁区水务局", buyerclass="水利",
         buyerperson="孙浩", buyertel="025-52180321", agency="江苏省建设工程招标有限公司",
         projectname="江宁区河道清淤工程", projectcode="JNSW-2026-CS-018", budget=2300000.0,
         scope="建筑工程", need="江宁区秦淮河支流约6.8公里河道清淤及淤泥处置"),
    dict(key="szwy_jg", coll="main", state="indexed",
         title="苏州工业园区公共服务中心物业管理服务项目中标结果公告", site="江苏政府采购网",
         spidercode="a_jszfcgw_zbjg", channel="中标公告", area="江苏", city="苏州市",
         district="工业园区", toptype="结果", subtype="中标", publish="2026-11-26 14:00",
         buyer="苏州工业园区公共服务中心", buyerclass="政府办",
         agency="苏州市政府采购中心", projectname="园区公共服务中心物业管理服务项目",
         projectcode="SZYQ-2026-WY-07", budget=1960000.0, bidamount=1878000.0,
         winner="苏州华园物业管理有限公司,江苏新城物业服务有限公司", multipackage=1,
         scope="行政办公"),
    dict(key="whyy_yx", coll="main", state="indexed",
         title="成都市武侯区人民医院信息化系统升级改造项目采购意向公开", site="四川政府采购网",
         spidercode="a_sczfcgw_cgyx", channel="采购意向", area="四川", city="成都市",
         district="武侯区", toptype="采购意向", subtype="采购意向", publish="2026-11-12 09:15",
         buyer="成都市武侯区人民医院", buyerclass="医疗", projectname="武侯区人民医院信息化系统升级改造项目",
         projectcode="", budget=2800000.0, scope="信息技术",
         need="医院信息系统、电子病历系统升级及数据中心改造，预计采购时间2027年3月"),
    dict(key="xhlh_yg", coll="main", state="indexed",
         title="杭州市西湖区市政绿化养护项目招标预告", site="浙江政府采购网",
         spidercode="a_zjzfcgw_zbyg", channel="预告公告", area="浙江", city="杭州市",
         district="西湖区", toptype="预告", subtype="预告", publish="2026-12-07 10:30",
         buyer="杭州市西湖区园林绿化管理中心", buyerclass="城管", projectname="西湖区市政绿化养护项目",
         projectcode="XHYL-2027-001", budget=5400000.0, scope="建筑工程",
         need="西湖区主次干道及公共绿地绿化养护，服务期三年"),
    dict(key="jxgz_jp", coll="main", state="indexed", compete=True,
         title="洛阳市涧西区老旧小区改造项目招标公告", site="竞品网站",
         spidercode=HAND_SPIDERCODE, channel="招标公告", area="河南", city="洛阳市",
         district="涧西区", toptype="招标", subtype="招标", publish="2026-11-22 09:00",
         bidopen="2026-12-14 09:30", buyer="洛阳市涧西区住房和城乡建设局", buyerclass="住建",
         agency="洛阳正信招标代理有限公司", projectname="涧西区老旧小区改造项目",
         projectcode="JXJS-2026-ZB-112", budget=12800000.0, scope="建筑工程",
         need="涧西区长安路等6个老旧小区外墙保温、管网及道路改造"),
    dict(key="eqaf_fb", coll="main", state="new",
         title="郑州市二七区教育局校园安防设备采购项目招标公告", site="郑州市二七区人民政府",
         spidercode=HAND_SPIDERCODE, channel="通知公告", area="河南", city="郑州市",
         district="二七区", toptype="招标", subtype="招标", publish="2026-12-10 09:00",
         bidopen="2026-12-31 09:30", buyer="郑州市二七区教育局", buyerclass="教育",
         buyerperson="李娜", buyertel="0371-68123456", agency="河南华夏招标有限公司",
         projectname="二七区校园安防设备采购项目", projectcode="EQJY-2026-AF-09", budget=960000.0,
         scope="信息技术", need="全区28所中小学视频监控、一键报警及门禁设备"),
    dict(key="hpzw_bg", coll="main", state="unindexed",
         title="广州市黄埔区政务服务中心网络设备采购项目变更公告", site="广州公共资源交易中心",
         spidercode="a_gzggzyjyzx_bggg", channel="变更公告", area="广东", city="广州市",
         district="黄埔区", toptype="招标", subtype="变更", publish="2026-12-08 16:40",
         bidopen="2026-12-22 09:30", buyer="广州市黄埔区政务服务数据管理局", buyerclass="政府办",
         agency="广州市政府采购中心", projectname="黄埔区政务服务中心网络设备采购项目",
         projectcode="HPZW-2026-0233", budget=1580000.0, scope="信息技术",
         need="开标时间由2026年12月15日延期至2026年12月22日，其余内容不变"),
    dict(key="cylh_zb", coll="back", state="indexed",
         title="北京市朝阳区2017年绿化养护服务项目招标公告", site="北京市政府采购网",
         spidercode="a_bjszfcgw_gkzb", channel="公开招标公告", area="北京", city="北京市",
         district="朝阳区", toptype="招标", subtype="招标", publish="2017-03-06 09:00",
         bidopen="2017-03-28 09:30", buyer="北京市朝阳区园林绿化局", buyerclass="城管",
         agency="北京中招国际招标有限公司", projectname="朝阳区2017年绿化养护服务项目",
         projectcode="CYYL-2017-011", budget=3200000.0, scope="建筑工程",
         need="朝阳区城市道路绿地及公园绿化养护服务一年"),
    dict(key="cylh_jg", coll="back", state="indexed",
         title="北京市朝阳区2017年绿化养护服务项目中标公告", site="北京市政府采购网",
         spidercode="a_bjszfcgw_zbgg", channel="中标公告", area="北京", city="北京市",
         district="朝阳区", toptype="结果", subtype="中标", publish="2017-04-11 15:30",
         buyer="北京市朝阳区园林绿化局", buyerclass="城管", agency="北京中招国际招标有限公司",
         projectname="朝阳区2017年绿化养护服务项目", projectcode="CYYL-2017-011",
         budget=3200000.0, bidamount=2986000.0, winner="北京绿源园林绿化工程有限公司",
         scope="建筑工程"),
    dict(key="lyyz_zb", coll="back", state="indexed",
         title="洛阳市第一中学教学设备采购项目招标公告", site="河南省政府采购网",
         spidercode="a_hnszfcgw_zbgg", channel="采购公告", area="河南", city="洛阳市",
         district="西工区", toptype="招标", subtype="招标", publish="2017-06-19 10:00",
         bidopen="2017-07-10 09:00", buyer="洛阳市第一中学", buyerclass="教育",
         agency="河南省政府采购中心", projectname="洛阳市第一中学教学设备采购项目",
         projectcode="LYCG-2017-0623", budget=780000.0, scope="行政办公",
         need="多媒体教学一体机40台、学生计算机教室设备2套"),
    dict(key="gxzm_jg", coll="back", state="indexed",
         title="成都高新区2017年道路照明改造工程中标结果公告", site="四川政府采购网",
         spidercode="a_sczfcgw_zbjg", channel="中标公告", area="四川", city="成都市",
         district="高新区", toptype="结果", subtype="中标", publish="2017-09-14 16:00",
         buyer="成都高新区城市管理局", buyerclass="城管", agency="四川省国际招标有限责任公司",
         projectname="高新区2017年道路照明改造工程", projectcode="GXCG-2017-ZM-05",
         budget=4500000.0, bidamount=4263000.0, winner="四川蜀光照明工程有限公司",
         scope="建筑工程"),
    dict(key="yhwy_fb", coll="back", state="indexed",
         title="杭州市余杭区行政服务中心物业服务采购项目废标公告", site="浙江政府采购网",
         spidercode="a_zjzfcgw_fbgg", channel="废标公告", area="浙江", city="杭州市",
         district="余杭区", toptype="结果", subtype="废标", publish="2017-11-02 14:00",
         buyer="杭州市余杭区行政服务中心", buyerclass="政府办", agency="浙江省成套招标代理有限公司",
         projectname="余杭区行政服务中心物业服务采购项目", projectcode="YHCG-2017-1102",
         budget=1100000.0, scope="行政办公", note="有效投标供应商不足三家，本项目废标"),
    dict(key="glbg_cj", coll="back", state="indexed",
         title="南京市鼓楼区2017年办公用品定点采购成交公告", site="南京市公共资源交易平台",
         spidercode="a_njsggzyjypt_cjgg", channel="成交公告", area="江苏", city="南京市",
         district="鼓楼区", toptype="结果", subtype="成交", publish="2017-12-20 11:20",
         buyer="南京市鼓楼区机关事务管理局", buyerclass="政府办", agency="南京市政府采购中心",
         projectname="鼓楼区2017年办公用品定点采购", projectcode="GLCG-2017-BG-21",
         budget=360000.0, bidamount=342500.0, winner="南京金陵办公用品有限公司",
         scope="行政办公"),
]

# Records that the operations team keeps a copy of (same ids).
OPRD_KEYS = ["zzzxyy_zb", "hdzhsq_cj", "nsjy_xj", "jnhd_cs"]

# Crawler warnings: (key, record-like fields, warning fields). "like" copies a record's
# announcement; "open" warnings are listed, the last one is already resolved.
WARNINGS = [
    dict(key="w_budget", like="zzzxyy_zb", repeat=False, hours_ago=3, field="budget",
         info="预算金额与正文不一致", level=1, change={"budget": 386000.0}),
    dict(key="w_new", repeat=False, hours_ago=5, field="publishtime", info="发布时间解析失败",
         level=2, data=dict(
             title="郑州市金水区城市管理局环卫车辆采购项目招标公告", site="河南省政府采购网",
             spidercode="a_hnszfcgw_zbgg", channel="采购公告", area="河南", city="郑州市",
             district="金水区", toptype="招标", subtype="招标", publish="2026-12-14 09:00",
             bidopen="2027-01-05 09:30", buyer="郑州市金水区城市管理局", buyerclass="城管",
             agency="河南省机电设备招标股份有限公司", projectname="金水区环卫车辆采购项目",
             projectcode="JSCG-2026-HW-36", budget=2150000.0, scope="行政办公",
             need="洗扫车4台、压缩式垃圾车6台")),
    dict(key="w_repeat", like="thdl_zb", repeat=True, hours_ago=8, field="title",
         info="疑似重复数据", level=1),
    dict(key="w_short", repeat=False, hours_ago=20, field="detail", info="正文内容过短", level=2,
         data=dict(
             title="四川省成都市锦江区图书馆图书采购项目竞争性谈判公告", site="中国招标与采购网",
             spidercode="a_zgzbycgw_zbxx", channel="招标信息", area="四川", city="成都市",
             district="锦江区", toptype="招标", subtype="竞谈", publish="2026-12-13 15:00",
             buyer="成都市锦江区图书馆", buyerclass="教育", projectname="锦江区图书馆图书采购项目",
             projectcode="", budget=500000.0, scope="行政办公", need="详见附件")),
    dict(key="w_done", like="nsjy_xj", repeat=False, hours_ago=30, field="bidopentime",
         info="开标时间早于发布时间", level=1, resolved=True),
]

PAGES = [
    # (first-level menu, css, [(entry, route, css, visible to the ordinary operator)])
    ("数据维护", "fa fa-database", [
        ("信息查询与修改", "/service/vt/repair", "fa fa-search", True),
        ("新增信息", "/service/vt/create", "fa fa-plus", True),
        ("发布信息", "/service/vt/repair/newAdd", "fa fa-paper-plane", True),
        ("批量修改删除", "/service/vt/bulk_repair", "fa fa-table", False),
        ("附件修复", "/service/vt/repair/upfile", "fa fa-paperclip", True),
        ("索引清理", "/service/vt/repair/es/del", "fa fa-eraser", False),
        ("项目修复", "/service/vt/repair/pro", "fa fa-wrench", False),
        ("缓存修复", "/service/vt/repair/redis", "fa fa-refresh", False),
    ]),
    ("爬虫预警", "fa fa-bug", [
        ("预警信息处理", "/lua/spiderwarn", "fa fa-warning", True),
        ("数据追踪查询", "/lua/datafind", "fa fa-crosshairs", True),
    ]),
    ("运营客服", "fa fa-users", [
        ("运营数据修改", "/service/oprd/modify", "fa fa-pencil", True),
        ("信息查找", "/service/vt/find", "fa fa-link", True),
        ("站点列表", "/service/vt/site", "fa fa-sitemap", True),
    ]),
    ("应用监控", "fa fa-heartbeat", [
        ("监控应用列表", "/service/app/monitor/list", "fa fa-list", False),
    ]),
    ("系统管理", "fa fa-cogs", [
        ("用户管理", "/front/user", "fa fa-user", False),
        ("菜单管理", "/front/menu", "fa fa-bars", False),
        ("角色管理", "/front/role", "fa fa-id-badge", False),
    ]),
]

ROLES = [("超级管理员", "0"), ("运营人员", "1"), ("客服人员", "2")]
OPERATOR_LEVEL = "1"
USERS = [
    ("admin@example.com", "系统管理员", "0"),
    ("operator@example.com", "运营专员", OPERATOR_LEVEL),
]
# Entries the customer-service role sees, for a role without users yet.
SERVICE_PAGES = {"/service/vt/find", "/service/vt/site", "/lua/datafind"}

APPS = [
    # (name, address var, index in it, stype, timing, status, leader, mail)
    ("数据索引服务", "BO_MONITOR_UDP", 0, 1, "10m", 1, "张伟", "ops@example.com"),
    ("项目合并服务", "BO_MONITOR_TCP", 0, 0, "10m", 1, "李静", "ops@example.com,dev@example.com"),
    ("附件下载服务", "BO_MONITOR_TCP", 1, 0, "1h", 1, "王芳", "ops@example.com"),
    ("数据抽取程序", "BO_MONITOR_UDP", 0, 1, "30m", 0, "赵刚", "ops@example.com"),
]
MONITOR_DEFAULTS = {"BO_MONITOR_UDP": "127.0.0.1:19023",
                    "BO_MONITOR_TCP": "127.0.0.1:19024,127.0.0.1:19025"}


def money(amount):
    return f"{amount / 10000:.2f}万元"


def when(ts):
    return datetime.datetime.fromtimestamp(ts, CST).strftime("%Y年%m月%d日 %H:%M")


def body_lines(r):
    """The announcement text of a record, line by line, from its fields."""
    lines = [f"项目名称：{r['projectname']}"]
    if r.get("projectcode"):
        lines.append(f"项目编号：{r['projectcode']}")
    lines.append(f"采购人：{r['buyer']}")
    if r.get("agency"):
        lines.append(f"采购代理机构：{r['agency']}")
    if r.get("budget"):
        lines.append(f"预算金额：{money(r['budget'])}")
    if r.get("need"):
        lines.append(f"采购需求：{r['need']}")
    if r.get("winner"):
        lines.append(f"中标（成交）供应商：{r['winner'].replace(',', '、')}")
        lines.append(f"中标（成交）金额：{money(r['bidamount'])}")
    if r.get("note"):
        lines.append(f"公告内容：{r['note']}")
    if r.get("bidopen"):
        lines.append(f"开标时间：{when(at(r['bidopen']))}")
    if r.get("buyerperson"):
        lines.append(f"联系人：{r['buyerperson']}  电话：{r['buyertel']}")
    lines.append(f"发布日期：{r['publish'][:10]}")
    return lines


def announcement(r, variant=False):
    """detail, contenthtml and summary of a record. The variant is the same text as another
    crawler writes it (tags, full-width blanks), so its fingerprint is the same."""
    lines = body_lines(r)
    html = "".join(f"<p>{line}</p>" for line in lines)
    contenthtml = f'<div class="content"><h3>{r["title"]}</h3>{html}</div>'
    if variant:
        detail = "".join(f"<p>\u3000\u3000{line.replace('：', '： ')}</p>" for line in lines)
    else:
        detail = "\n".join(lines)
    gist = r.get("need") or r.get("note") or (
        f"中标（成交）供应商为{r['winner'].replace(',', '、')}" if r.get("winner") else "")
    summary = f"{r['buyer']}{r['projectname']}" + (f"：{gist}" if gist else "")
    return detail, contenthtml, summary


def bidding_fields(r, ids_by_key, href):
    """A Bidding record as the crawlers store it, without _id."""
    publish = at(r["publish"])
    detail, contenthtml, summary = announcement(r, variant=r["state"] == "duplicate")
    doc = {
        "title": r["title"], "href": href, "site": r["site"], "spidercode": r["spidercode"],
        "channel": r["channel"], "area": r["area"], "city": r["city"],
        "district": r["district"], "toptype": r["toptype"], "subtype": r["subtype"],
        "publishtime": publish, "comeintime": publish + 1800, "detail": detail,
        "contenthtml": contenthtml, "summary": summary, "s_sha": sha(detail),
        "projectname": r["projectname"], "projectcode": r["projectcode"],
        "buyer": r["buyer"], "buyerclass": r["buyerclass"],
        "topscopeclass": [r["scope"]], "budget": float(r["budget"]),
        "extracttype": 1, "infoformat": 1, "multipackage": r.get("multipackage", 0),
    }
    for key in ("buyerperson", "buyertel", "agency", "winnerperson", "winnertel"):
        if r.get(key):
            doc[key] = r[key]
    if r.get("bidopen"):
        doc["bidopentime"] = at(r["bidopen"])
    if r.get("winner"):
        doc["s_winner"] = r["winner"]
        doc["winner"] = r["winner"].split(",")[0]
        doc["bidamount"] = float(r["bidamount"])
        doc["entidlist"] = [company_id(n) if n in COMPANIES else "-"
                            for n in r["winner"].split(",")]
    if r["state"] == "duplicate":
        doc["extracttype"] = -1
        doc["repeat_id"] = str(ids_by_key[r["of"]])
    if r["state"] == "new":
        doc.update(extracttype=0, dataging=0, detail_isvalidity=1,
                   modifyinfo={"buyer": "Veltro维护", "budget": "Veltro维护"})
    if r.get("compete"):
        doc.update(competehref=href, href="#", dataging=0, detail_isvalidity=1)
    return doc


def source_href(r, n):
    if r.get("compete"):
        return f"https://www.bidrival.example/zbxx/{at(r['publish'])}{n:03d}.html"
    if r["spidercode"] == HAND_SPIDERCODE:
        return f"http://www.zz27.gov.cn/tzgg/{r['publish'][:10].replace('-', '')}/{n:04d}.html"
    month = r["publish"][:7].replace("-", "")
    return f"http://{SITE_DOMAIN[r['site']]}/cggg/{month}/t{at(r['publish'])}_{n:04d}.html"


def search_entry(id_text, doc):
    entry = {"id": id_text}
    for key in ("title", "href", "site", "spidercode", "area", "city", "district", "toptype",
                "subtype", "publishtime", "comeintime", "bidopentime", "buyer", "buyerclass",
                "agency", "projectname", "projectcode", "budget", "bidamount", "s_winner",
                "s_sha", "competehref"):
        if key in doc:
            entry[key] = doc[key]
    entry["detail"] = _SPACE.sub("", _TAG.sub("", doc["detail"]))
    return entry


INDEX_BODY = {
    "settings": {"number_of_shards": 1, "number_of_replicas": 0},
    "mappings": {
        # Lookups compare whole values (id, href, spidercode...): text fields are keywords,
        # except the two that people search in.
        "dynamic_templates": [{"texts": {"match_mapping_type": "string",
                                         "mapping": {"type": "keyword"}}}],
        "properties": {
            "id": {"type": "keyword"}, "href": {"type": "keyword"},
            "title": {"type": "text"}, "detail": {"type": "text"},
            "publishtime": {"type": "long"}, "comeintime": {"type": "long"},
            "bidopentime": {"type": "long"},
            "budget": {"type": "double"}, "bidamount": {"type": "double"},
        },
    },
}


def build(config, env, now):
    """What to write, but the users: ({(store, collection): [docs]}, the search entries of
    the records and those of the operations records ({id: entry}), the id maker)."""
    vt = section(config, "vtmgo")
    coll1, coll2 = vt["vtcollname1"], vt["vtcollname2"]
    ids = Ids(f"{config['dbname']}|{vt['vtdbname']}")
    docs = {}

    def put(store, coll, doc):
        docs.setdefault((store, coll), []).append(doc)

    base = at("2026-12-01 08:00")

    # Accounts and menus.
    for n, (name, level) in enumerate(ROLES):
        put("main", "role", {"_id": ids.make("role", n, base), "name": name, "level": level})
    m = 0
    for f, (title, css, entries) in enumerate(PAGES):
        first_id = ids.make("menu_first", f, base)
        seen_by_operator = any(e[3] for e in entries)
        seen_by_service = any(e[1] in SERVICE_PAGES for e in entries)
        put("main", "menu_first", {
            "_id": first_id, "s_name": title, "s_href": "#", "s_css": css, "delete": False,
            "i_comeintime": base,
            "role": {"0": True, OPERATOR_LEVEL: seen_by_operator, "2": seen_by_service}})
        for name, route, entry_css, operator in entries:
            put("main", "menu_second", {
                "_id": ids.make("menu_second", m, base), "s_name": name, "s_href": route,
                "s_css": entry_css, "s_pid": str(first_id), "delete": False,
                "i_comeintime": base,
                "role": {"0": True, OPERATOR_LEVEL: operator, "2": route in SERVICE_PAGES}})
            m += 1

    # Dictionaries, read in _id order.
    for n, (brief, citys) in enumerate(CITIES):
        put("main", "code_city", {"_id": ids.make("code_city", n, base), "brief": brief,
                                  "citys": citys})
    for n, (name, child) in enumerate(INFO_TYPES):
        put("main", "code_infotype", {"_id": ids.make("code_infotype", n, base), "name": name,
                                      "child": child})
    for n, name in enumerate(BUYER_CLASSES):
        put("main", "code_buyerclass", {"_id": ids.make("code_buyerclass", n, base),
                                        "name": name})
    for n, (name, child) in enumerate(SCOPE_CLASSES):
        put("main", "code_scopeclass", {"_id": ids.make("code_scopeclass", n, base),
                                        "name": name, "child": child})

    # Bidding records: the newer in the first collection (and "bidding", which the
    # fingerprint lookup, the finder, the warnings and data search read), the older in the
    # second.
    ids_by_key, records = {}, {}
    for n, r in enumerate(RECORDS):
        ids_by_key[r["key"]] = ids.make("bidding", n, at(r["publish"]) + 1800)
    entries = {}
    for n, r in enumerate(RECORDS):
        oid = ids_by_key[r["key"]]
        doc = {"_id": oid, **bidding_fields(r, ids_by_key, source_href(r, n))}
        records[r["key"]] = doc
        targets = [coll1] if r["coll"] == "main" else [coll2]
        if r["coll"] == "main" and "bidding" not in (coll1, coll2):
            targets.append("bidding")
        for coll in targets:
            put("vt", coll, doc)
        if r["state"] == "indexed":
            entries[str(oid)] = search_entry(str(oid), doc)
    published = records["eqaf_fb"]
    put("main", config.get("vt_info_back") or "vt_modify_log", {
        "_id": ids.make("changelog", 0, published["comeintime"]),
        "s_modifyuser": USERS[0][1], "s_type": 1, "i_modifytime": published["comeintime"],
        "s_modifyreason": "Veltro直接新增数据", "s_backupid": str(published["_id"]),
        "o_newinfo": published})

    # Company register of the winners.
    for n, name in enumerate(COMPANIES):
        put("ent", "qyxy_std", {"_id": company_id(name), "company_name": name,
                                "updatetime": base})

    # Operations records: the operations team's copies of some records.
    oprd_entries = {}
    for key in OPRD_KEYS:
        doc = dict(records[key])
        put("oprd", "oprd_bidding", doc)
        oprd_entries[str(doc["_id"])] = search_entry(str(doc["_id"]), doc)

    # Crawler warnings.
    for n, w in enumerate(WARNINGS):
        if "like" in w:
            r = dict(next(x for x in RECORDS if x["key"] == w["like"]))
            href = records[w["like"]]["href"]
        else:
            r = dict(w["data"], key=w["key"], coll="main", state="indexed")
            href = source_href(r, 100 + n)
        data = bidding_fields(r, ids_by_key, href)
        for key in ("s_sha", "extracttype", "entidlist", "repeat_id", "modifyinfo"):
            data.pop(key, None)
        data.update(w.get("change", {}))
        comein = now - w["hours_ago"] * 3600
        data.update(comeintime=comein, _d="comeintime", T="bidding", publishdept="",
                    l_np_publishtime=data["publishtime"])
        warning = {"_id": ids.make("spider_warn_err", n, base), "ok": False,
                   "repeat": w["repeat"], "comeintime": comein, "site": data["site"],
                   "code": data["spidercode"], "title": data["title"], "href": data["href"],
                   "field": w["field"], "info": w["info"], "level": w["level"], "data": data}
        if w.get("resolved"):
            warning.update(ok=True, state=2, reason="无需修改或发布", updatetime=comein + 3600)
        put("lua", "spider_warn_err", warning)

    # Sites known to the crawler editing store.
    for n, (site, domain, area, city, district, site_type) in enumerate(SITES):
        put("edit", "site", {"_id": ids.make("site", n, base), "site": site, "domain": domain,
                             "area": area, "city": city, "district": district,
                             "site_type": site_type})

    # Monitored applications: the stand-ins of the stack.
    for n, (name, var, i, stype, timing, status, leader, mail) in enumerate(APPS):
        addrs = [a for a in env.get(var, MONITOR_DEFAULTS[var]).split(",") if a]
        host, _, port = addrs[min(i, len(addrs) - 1)].rpartition(":")
        put("main", "app_list", {
            "_id": ids.make("app_list", n, base), "name": name, "ip": host, "port": int(port),
            "leader": leader, "mail": mail, "timing": timing, "stype": stype,
            "del": False, "updatetime": base, "status": status})

    return docs, entries, oprd_entries, ids


def user_docs(config, ids, logins, now):
    docs = []
    for n, (email, name, role) in enumerate(USERS):
        docs.append({"_id": ids.make("user", n, at("2026-12-01 08:00")), "s_email": email,
                     "s_pwd": scramble(config["se_key"], logins[email]), "s_name": name,
                     "s_role": role, "i_comeintime": now})
    return docs


# --- configuration and stores ---------------------------------------------------------------


def section(config, key):
    value = config.get(key)
    if isinstance(value, str):  # a section may be written as JSON text with apostrophes
        try:
            value = json.loads(value.replace("'", '"'))
        except ValueError:
            value = None
    if not isinstance(value, dict):
        raise ConfigError(f"config.json: section {key!r} is missing or not an object")
    return value


def store_settings(config):
    """{store: (address, database, user, password)} of the stores written here."""
    def need(value, what):
        if not isinstance(value, str) or not value:
            raise ConfigError(f"config.json: {what} is missing")
        return value

    login = (config.get("uname") or "", config.get("upwd") or "")
    vt, ent = section(config, "vtmgo"), section(config, "entmgo")
    stores = {
        "main": (need(config.get("mgodb"), "mgodb"), need(config.get("dbname"), "dbname"))
        + login,
        "vt": (need(vt.get("vtaddr"), "vtmgo.vtaddr"), need(vt.get("vtdbname"), "vtmgo.vtdbname"))
        + login,
        "ent": (need(ent.get("vtaddr"), "entmgo.vtaddr"),
                need(ent.get("vtdbname"), "entmgo.vtdbname")) + login,
    }
    for store, key in (("oprd", "oprd_db"), ("lua", "lua_db"), ("edit", "edit_db")):
        s = section(config, key)
        stores[store] = (need(s.get("addr"), f"{key}.addr"), need(s.get("dbname"),
                                                                  f"{key}.dbname"), "", "")
    for key in ("vtcollname1", "vtcollname2"):
        need(vt.get(key), f"vtmgo.{key}")
    need(config.get("se_key"), "se_key")
    need(config.get("elasticsearch_index"), "elasticsearch_index")
    return stores


class Stores:
    """One client per server set and login; databases by store name."""

    def __init__(self, settings):
        self.settings = settings
        self.clients = {}
        self.db = {}
        for store, (addr, dbname, user, password) in settings.items():
            key = (addr, user, password)
            if key not in self.clients:
                options = dict(serverSelectionTimeoutMS=3000, connectTimeoutMS=3000)
                if user and password:
                    options.update(username=user, password=password)
                self.clients[key] = pymongo.MongoClient(addr.split(","), **options)
            self.db[store] = self.clients[key][dbname]

    def check(self):
        for store, (addr, dbname, _, _) in self.settings.items():
            try:
                self.db[store].command("ping")
            except pymongo.errors.PyMongoError as e:
                raise SeedError(f"cannot reach the document store at {addr} (database "
                                f"{dbname}): {short(e)}") from None

    def close(self):
        for client in self.clients.values():
            client.close()


def short(error):
    text = str(error).split(", Timeout:")[0].split(" Topology Description")[0]
    return f"{type(error).__name__}: {text[:200]}"


def redact(url):
    parts = urllib.parse.urlsplit(url)
    if parts.username or parts.password:
        parts = parts._replace(netloc=parts.hostname + (f":{parts.port}" if parts.port else ""))
    return urllib.parse.urlunsplit(parts)


class SearchCluster:
    def __init__(self, urls, user, password):
        self.urls = [u.strip().rstrip("/") for u in urls.split(",") if u.strip()]
        self.http = requests.Session()
        if user:
            self.http.auth = (user, password)
        self.base = None

    def check(self):
        failures = []
        for url in self.urls:
            try:
                self.http.get(url + "/", timeout=5).raise_for_status()
                self.base = url
                return
            except requests.RequestException as e:
                failures.append(f"{redact(url)}: {type(e).__name__}")
        raise SeedError("cannot reach the search index at " + "; ".join(failures or ["(none)"]))

    def request(self, method, path, **kwargs):
        try:
            return self.http.request(method, self.base + path, timeout=30, **kwargs)
        except requests.RequestException as e:
            raise SeedError(f"the search index at {redact(self.base)} failed: "
                            f"{type(e).__name__}") from None

    def ensure_index(self, index):
        if self.request("HEAD", "/" + index).status_code == 200:
            return
        reply = self.request("PUT", "/" + index, json=INDEX_BODY)
        if reply.status_code != 200 and "resource_already_exists" not in reply.text:
            raise SeedError(f"the search index refused to create {index}: {reply.text[:300]}")

    def write(self, index, entries):
        self.ensure_index(index)
        if entries:
            lines = []
            for entry_id, entry in entries.items():
                lines.append(json.dumps({"index": {"_index": index, "_id": entry_id}}))
                lines.append(json.dumps(entry, ensure_ascii=False))
            reply = self.request("POST", "/_bulk", data=("\n".join(lines) + "\n").encode(),
                                 headers={"Content-Type": "application/x-ndjson"})
            if reply.status_code != 200 or reply.json().get("errors"):
                raise SeedError(f"the search index refused entries of {index}: "
                                f"{reply.text[:300]}")
        self.request("POST", f"/{index}/_refresh")


def search_clusters(config):
    clusters, seen = [], set()
    for key in ("elasticsearch", "elasticsearch1"):
        urls = config.get(key)
        if not isinstance(urls, str) or not urls.strip() or urls in seen:
            continue
        seen.add(urls)
        clusters.append(SearchCluster(urls, config.get(f"{key}_user") or "",
                                      config.get(f"{key}_password") or ""))
    if not clusters:
        raise ConfigError("config.json: elasticsearch is missing")
    return clusters


# --- state file -------------------------------------------------------------------------------


def read_state(path):
    try:
        with open(path) as f:
            state = json.load(f)
    except FileNotFoundError:
        return {"version": STATE_VERSION, "targets": {}}
    except (OSError, ValueError) as e:
        raise ConfigError(f"cannot read the state file {path}: {type(e).__name__}") from None
    if not isinstance(state, dict) or not isinstance(state.get("targets"), dict):
        raise ConfigError(f"the state file {path} is not one this script wrote")
    return state


def write_state(path, state):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".seed-", suffix=".tmp")
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(state, f, indent=2, ensure_ascii=False)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    os.chmod(path, 0o600)


def new_password():
    alphabet = string.ascii_letters + string.digits
    while True:
        pw = "".join(secrets.choice(alphabet) for _ in range(14))
        if any(c.isdigit() for c in pw) and any(c.isupper() for c in pw) \
                and any(c.islower() for c in pw):
            return pw


# --- the run ----------------------------------------------------------------------------------


def foreign_documents(stores, docs):
    """Collections that hold documents this script did not write."""
    found = []
    for (store, coll), items in docs.items():
        ours = [d["_id"] for d in items]
        if stores.db[store][coll].count_documents({"_id": {"$nin": ours}}, limit=1):
            found.append(f"{stores.db[store].name}.{coll}")
    return found


def write_documents(stores, docs):
    for (store, coll), items in docs.items():
        ops = [pymongo.ReplaceOne({"_id": d["_id"]}, d, upsert=True) for d in items]
        try:
            stores.db[store][coll].bulk_write(ops, ordered=True)
        except pymongo.errors.PyMongoError as e:
            raise SeedError(f"the document store refused the demo data of "
                            f"{stores.db[store].name}.{coll}: {short(e)}") from None


def print_logins(target_state, stores, config, state_path):
    users = stores.db["main"]["user"]
    print(f"logins (kept in {state_path}):")
    for login in target_state["logins"]:
        stored = users.find_one({"s_email": login["email"]}, {"s_pwd": 1})
        note = ""
        if stored is None:
            note = "  (not in the store any more)"
        elif stored.get("s_pwd") != scramble(config["se_key"], login["password"]) \
                and not str(stored.get("s_pwd", "")).startswith("$argon2"):
            note = "  (password changed since seeding)"
        print(f"  {login['email']:<24} {login['password']:<16} {login['name']}, "
              f"role {login['role']}{note}")


def run(config_path, state_path, oprd_index, env):
    started = time.monotonic()
    try:
        with open(config_path) as f:
            config = json.load(f)
    except (OSError, ValueError) as e:
        raise ConfigError(f"cannot read {config_path}: {type(e).__name__}") from None
    if not isinstance(config, dict):
        raise ConfigError(f"{config_path} is not a JSON object")
    settings = store_settings(config)
    main_addr, main_db = settings["main"][:2]
    target = f"{main_addr}/{main_db}"
    state = read_state(state_path)
    target_state = state["targets"].get(target)

    stores = Stores(settings)
    try:
        stores.check()
        clusters = search_clusters(config)
        for cluster in clusters:
            cluster.check()

        marker = stores.db["main"][MARKER_COLLECTION].find_one({"_id": MARKER_ID})
        if marker or (target_state and target_state.get("complete")):
            when_text = datetime.datetime.fromtimestamp(
                (marker or target_state).get("seeded_at", 0)).strftime("%Y-%m-%d %H:%M")
            print(f"seed_demo: demo data already seeded into {main_db} on {when_text}; "
                  f"nothing changed")
            if target_state:
                print_logins(target_state, stores, config, state_path)
            else:
                print(f"seed_demo: the logins are not in {state_path} (seeded from another "
                      f"install?)")
            if not marker:
                print(f"seed_demo: {main_db} lacks the demo data (emptied since?); remove "
                      f"{state_path} to seed again")
            return 0

        now = int(time.time())
        docs, entries, oprd_entries, ids = build(config, env, now)
        # A half-finished earlier run left its passwords in the state file: reuse them.
        if target_state and target_state.get("logins"):
            logins = {x["email"]: x["password"] for x in target_state["logins"]}
        else:
            logins = {}
        for email, _, _ in USERS:
            logins.setdefault(email, new_password())
        docs[("main", "user")] = user_docs(config, ids, logins, now)

        foreign = foreign_documents(stores, docs)
        if foreign:
            print("seed_demo: not seeding: these collections already hold other data: "
                  + ", ".join(sorted(foreign)))
            return 0

        target_state = {"seeded_at": now, "complete": False, "logins": [
            {"email": email, "name": name, "role": role, "password": logins[email]}
            for email, name, role in USERS]}
        state["targets"][target] = target_state
        write_state(state_path, state)

        write_documents(stores, docs)
        index = config["elasticsearch_index"]
        for cluster in clusters:
            cluster.write(index, entries)
        clusters[0].write(oprd_index, oprd_entries)

        stores.db["main"][MARKER_COLLECTION].replace_one(
            {"_id": MARKER_ID}, {"_id": MARKER_ID, "seeded_at": now, "version": STATE_VERSION},
            upsert=True)
        target_state["complete"] = True
        write_state(state_path, state)

        vt = section(config, "vtmgo")
        count = {key: len(items) for key, items in docs.items()}
        coll1, coll2 = vt["vtcollname1"], vt["vtcollname2"]
        print(f"seed_demo: seeded demo data in {time.monotonic() - started:.1f}s")
        print(f"  {main_db}: users {count[('main', 'user')]}, roles {count[('main', 'role')]}, "
              f"menus {count[('main', 'menu_first')]} with {count[('main', 'menu_second')]} "
              f"entries, dictionaries city/infotype/buyerclass/scopeclass "
              f"{count[('main', 'code_city')]}/{count[('main', 'code_infotype')]}/"
              f"{count[('main', 'code_buyerclass')]}/{count[('main', 'code_scopeclass')]}, "
              f"monitored apps {count[('main', 'app_list')]}")
        extra = (f", bidding {count[('vt', 'bidding')]}"
                 if ("vt", "bidding") in count and "bidding" not in (coll1, coll2) else "")
        print(f"  {vt['vtdbname']}: records {coll1} {count.get(('vt', coll1), 0)}, "
              f"{coll2} {count.get(('vt', coll2), 0)}{extra}; search entries {len(entries)} "
              f"in {index}")
        print(f"  crawler warnings {count[('lua', 'spider_warn_err')]}, operations records "
              f"{count[('oprd', 'oprd_bidding')]} (index {oprd_index}), sites "
              f"{count[('edit', 'site')]}, companies {count[('ent', 'qyxy_std')]}")
        print_logins(target_state, stores, config, state_path)
        return 0
    finally:
        stores.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("config")
    ap.add_argument("state_file")
    ap.add_argument("--oprd-index", default="oprd_bidding_v1",
                    help="search index of the operations records (default %(default)s)")
    args = ap.parse_args(argv)
    try:
        return run(args.config, args.state_file, args.oprd_index, os.environ)
    except SeedError as e:
        print(f"seed_demo: {e}", file=sys.stderr)
        return e.status
    except pymongo.errors.PyMongoError as e:
        print(f"seed_demo: the document store failed: {short(e)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
