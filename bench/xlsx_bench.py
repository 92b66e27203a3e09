#!/usr/bin/env python3
"""Reading a large workbook: our reader (build-bench/xlsx_read, the code of the bulk import)
against openpyxl in read-only mode, on the same generated files, in one run.

    .venv/bin/python bench/xlsx_bench.py [--rows 100000] [--scale 25000,200000]

Two workbooks of --rows rows x 20 columns are generated, one whose text cells use the shared
strings table and one with inline strings. Each reader runs in a process of its own; the
figures are wall time, CPU time (the machine may be shared) and the process's peak resident
memory (VmHWM). Ours runs reading
the archive from the file (as an upload spilled to disk) and from memory (a small upload);
openpyxl iterates the rows as values. --scale also reads shared-string workbooks of other row
counts with ours (inline strings), to show that its peak memory does not follow the row count;
with shared strings the table itself is held, so memory follows the number of distinct strings.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path
from xml.sax.saxutils import escape

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build-bench"
COLUMNS = ["_id", "title", "area", "city", "buyer", "agency", "budget", "bidamount",
           "publishtime", "bidopentime", "projectname", "projectcode", "subtype", "toptype",
           "buyerperson", "buyertel", "s_winner", "winnertel", "infoformat", "detail"]

CONTENT_TYPES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>"""
ROOT_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>"""
WORKBOOK = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>"""
WORKBOOK_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>"""


def col_name(i):
    name = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        name = chr(ord("A") + r) + name
    return name


REFS = [col_name(i) for i in range(len(COLUMNS))]
AREAS = ["北京", "上海", "广东", "浙江", "江苏", "四川", "湖北", "山东"]


def row_values(rng, r):
    """Cell values of data row r: (is_text, value) per column."""
    rid = "%024x" % (0x5f0000000000000000000000 + r)
    return [
        (True, rid),
        (True, f"某某单位{r}号项目设备采购招标公告"),
        (True, rng.choice(AREAS)), (True, rng.choice(AREAS) + "市"),
        (True, f"采购单位{r % 5000}"), (True, f"代理机构{r % 300}"),
        (False, f"{rng.randint(1, 10**7) / 100:.2f}"), (False, str(rng.randint(1, 10**6))),
        (False, str(1600000000 + r)), (False, str(1700000000 + r)),
        (True, f"项目{r}"), (True, f"ZB-{r:08d}"), (True, "招标"), (True, "招标公告"),
        (True, "张三"), (True, f"010-{r % 10**8:08d}"), (True, f"中标单位{r % 7000}"),
        (True, "13800000000"), (False, "1"),
        (True, f"<p>第{r}条公告正文 & 说明</p>"),
    ]


def write_workbook(path, rows, shared):
    rng = random.Random(7)
    strings, index = [], {}

    def sst(text):
        i = index.get(text)
        if i is None:
            i = index[text] = len(strings)
            strings.append(text)
        return i

    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", WORKBOOK)
        z.writestr("xl/_rels/workbook.xml.rels", WORKBOOK_RELS)
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as out:
            out.write(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                      b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/'
                      b'main"><sheetData>')
            chunk = []
            for r in range(rows + 1):
                values = ([(True, c) for c in COLUMNS] if r == 0 else row_values(rng, r))
                n = r + 1
                cells = []
                for ref, (is_text, v) in zip(REFS, values):
                    if not is_text:
                        cells.append(f'<c r="{ref}{n}"><v>{v}</v></c>')
                    elif shared:
                        cells.append(f'<c r="{ref}{n}" t="s"><v>{sst(v)}</v></c>')
                    else:
                        cells.append(f'<c r="{ref}{n}" t="inlineStr"><is><t>{escape(v)}</t>'
                                     f'</is></c>')
                chunk.append(f'<row r="{n}">{"".join(cells)}</row>')
                if len(chunk) >= 2000:
                    out.write("".join(chunk).encode())
                    chunk = []
            out.write("".join(chunk).encode())
            out.write(b"</sheetData></worksheet>")
        items = "".join(f"<si><t>{escape(s)}</t></si>" for s in strings)
        z.writestr("xl/sharedStrings.xml",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<sst xmlns="http://'
                   'schemas.openxmlformats.org/spreadsheetml/2006/main" count="%d" '
                   'uniqueCount="%d">%s</sst>' % (len(strings), len(strings), items))


OPENPYXL_READER = r"""
import json, re, sys, time
import openpyxl
start, cpu = time.monotonic(), time.process_time()
book = openpyxl.load_workbook(sys.argv[1], read_only=True)
rows = fields = 0
it = book.worksheets[0].iter_rows(values_only=True)
header = next(it)
for values in it:
    rows += 1
    fields += sum(1 for v in values if v is not None)
book.close()
hwm = int(re.search(r"VmHWM:\s+(\d+)", open("/proc/self/status").read()).group(1))
print(json.dumps({"rows": rows, "fields": fields, "seconds": round(time.monotonic() - start, 3),
                  "cpu_seconds": round(time.process_time() - cpu, 3),
                  "peak_rss_mb": round(hwm / 1024, 1)}))
"""


def run(command):
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"bench: {command[0]} failed: {done.stdout}{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--scale", default="25000,200000")
    args = parser.parse_args()

    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DBO_BENCH=ON", "-DBO_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "xlsx_read", "--", "-j2"],
                   check=True, stdout=subprocess.DEVNULL)
    reader = str(BUILD / "xlsx_read")

    with tempfile.TemporaryDirectory(prefix="bo-xlsx-bench-") as work:
        print(f"{args.rows} rows x {len(COLUMNS)} columns")
        print(f"{'variant':8} {'reader':16} {'seconds':>8} {'cpu s':>8} {'peak MB':>8} "
              f"{'rows':>8} {'file MB':>8}")
        for variant, shared in (("shared", True), ("inline", False)):
            path = os.path.join(work, f"{variant}.xlsx")
            t = time.monotonic()
            write_workbook(path, args.rows, shared)
            size = os.path.getsize(path) / 2**20
            print(f"# generated {variant} in {time.monotonic() - t:.1f}s")
            results = {
                "ours (file)": run([reader, path, "file"]),
                "ours (memory)": run([reader, path, "memory"]),
                "openpyxl": run([sys.executable, "-c", OPENPYXL_READER, path]),
            }
            for name, r in results.items():
                print(f"{variant:8} {name:16} {r['seconds']:8.2f} {r['cpu_seconds']:8.2f} "
                      f"{r['peak_rss_mb']:8.1f} {r['rows']:8} {size:8.1f}")
            ratio = results["openpyxl"]["seconds"] / results["ours (file)"]["seconds"]
            cpu_ratio = results["openpyxl"]["cpu_seconds"] / results["ours (file)"]["cpu_seconds"]
            print(f"{variant:8} openpyxl / ours: {ratio:.1f}x wall, {cpu_ratio:.1f}x cpu")
            os.remove(path)
        for rows in [int(x) for x in args.scale.split(",") if x]:
            path = os.path.join(work, f"scale{rows}.xlsx")
            write_workbook(path, rows, False)
            r = run([reader, path, "file"])
            print(f"scale    ours (file) {rows:>7} rows: {r['seconds']:.2f}s "
                  f"({r['cpu_seconds']:.2f}s cpu), peak {r['peak_rss_mb']:.1f} MB")
            os.remove(path)


if __name__ == "__main__":
    main()
