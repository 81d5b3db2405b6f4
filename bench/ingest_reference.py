"""The product's chunking, claim and requirement extraction written with Python's `re`,
timed on the text given on stdin. Prints JSON: MB/s or items/s per figure.
Run by ingest_bench as a child process; not part of the product."""
import json
import re
import sys
import time

PARA = re.compile("\n\\s*\n")
NAICS = re.compile(r"\b(\d{6})\b")
SOL = re.compile(r"\b(RFP|RFI|RFQ|IFB)\s*#?\s*([A-Z0-9\-_/]+)\b", re.I)
DATE = re.compile(r"\b(?:\d{1,2}[/-]\d{1,2}[/-]\d{2,4}|(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\s+\d{1,2},\s*\d{4})\b", re.I)
CERT = re.compile(r"\b(ISO\s?9001|ISO\s?27001|SOC\s?2|CMMI\s?\d)\b", re.I)
AMT = r"(?P<value>\$\s*[\d,]+(?:\.\d+)?(?:\s*(?:million|M|billion|B|thousand|K))?)"
TOTAL = re.compile(r"(?:total\s+(?:contract\s+)?(?:value|amount|price|cost)|not[- ]to[- ]exceed|ceiling(?:\s+amount)?|maximum\s+(?:contract\s+)?value|total\s+estimated\s+(?:value|cost|price)|IDIQ\s+ceiling|grand\s+total|total\s+obligated\s+amount|new\s+total\s+(?:contract\s+)?(?:value|amount))\s*(?:of|is|:)?\s*" + AMT, re.I)
BASE = re.compile(r"(?:base\s+(?:period|year)\s*(?:value|amount|price|cost)?)\s*(?:of|is|:)?\s*" + AMT, re.I)
OPT = re.compile(r"(?:option\s+(?:period|year)\s*(?:\d+|[IVX]+)?)\s*(?:of|is|:)?\s*" + AMT, re.I)
CLIN = re.compile(r"(?:CLIN|SLIN|Sub-?CLIN)\s*(?P<clin>[A-Z0-9]{4,10}).*?(?P<value>\$\s*[\d,]+(?:\.\d+)?(?:\s*[MBK])?)", re.I)
MOD = re.compile(r"(?:(?:this\s+)?modification\s+(?:amount|value|increases?|decreases?)|amount\s+(?:of\s+)?(?:this\s+)?modification|mod(?:ification)?\s+(?:is\s+)?(?:funded|obligated)\s+(?:by|for|at))\s*(?:of|is|by|:)?\s*" + AMT, re.I)
CUR = re.compile(r"\$\s?\d{1,3}(?:,\d{3})*(?:\.\d+)?(?:\s?[MBK])?", re.I)
HEADING = re.compile(r"^\s{0,3}(?:#{1,6}\s+.+|[A-Z][A-Za-z0-9 /()_-]{2,}:?)\s*$")
REQ_ID = re.compile(r"^\s*(?P<id>[A-Z]{2,}(?:[-_][A-Z0-9]+)+|\bREQ[-_][A-Z0-9-]+)\s*[:.-]\s*(?P<body>.+?)\s*$")
LIST = re.compile(r"^\s*(?:[-*+]|(?:\d+)[.)])\s+(?P<body>.+?)\s*$")
SIGNAL = re.compile(r"\b(must|shall|should|will|required|needs to|supports?)\b", re.I)
WS = re.compile(r"\s+")


def uniq(xs):
    seen, out = set(), []
    for x in xs:
        if x not in seen:
            seen.add(x)
            out.append(x)
    return out


def claims(text):
    out = [("has_naics", c) for c in uniq(NAICS.findall(text))]
    seen, found = set(), False
    for pat in (TOTAL, BASE, OPT, CLIN, MOD):
        for m in pat.finditer(text):
            v = m.group("value").strip()
            k = f"clin:{m.group('clin')}:{v}" if pat is CLIN else v
            if k not in seen:
                seen.add(k)
                out.append(("v", v))
                found = True
    if not found:
        vals = uniq(CUR.findall(text))
        if vals:
            out.append(("v", vals[0]))
    out += [("sol", f"{a.upper()} {b}") for a, b in SOL.findall(text)]
    out += [("date", d) for d in uniq(DATE.findall(text))]
    out += [("cert", c.upper()) for c in uniq(CERT.findall(text))]
    return out


def chunks(text, size=1200, overlap=150):
    pieces, buf = [], ""
    for p in [p.strip() for p in PARA.split(text) if p.strip()]:
        if len(p) > size:
            if buf:
                pieces.append(buf)
                buf = ""
            s = 0
            while s < len(p):
                pieces.append(p[s:s + size])
                if s + size >= len(p):
                    break
                s += size - overlap
            continue
        cand = buf + "\n\n" + p if buf else p
        if len(cand) <= size:
            buf = cand
        else:
            pieces.append(buf)
            t = buf[-overlap:]
            i = t.find(" ")
            t = t[i + 1:] if 0 <= i < len(t) - 1 else t
            buf = t + "\n\n" + p
    if buf:
        pieces.append(buf)
    return pieces


def clean(lines):
    return " ".join(c for c in (WS.sub(" ", l.strip()) for l in lines) if c).strip()


def requirements(text):
    out, pending, heading = [], [], ""

    def flush():
        if pending:
            body = clean(pending)
            pending.clear()
            if body:
                out.append((body.split(".", 1)[0][:96], WS.sub(" ", body).strip()[:240], body))

    for line in text.splitlines():
        s = line.strip()
        if not s:
            flush()
        elif HEADING.match(s):
            flush()
            heading = s.lstrip("#").strip().strip(":")
        elif (m := REQ_ID.match(s)):
            flush()
            pending[:] = [m.group("body")]
        elif (m := LIST.match(s)) and (("requirement" in heading.lower()) or SIGNAL.search(m.group("body"))):
            flush()
            pending[:] = [m.group("body")]
            flush()
        elif pending:
            pending.append(s)
        elif SIGNAL.search(s):
            pending[:] = [s]
            flush()
    flush()
    return out


def rate(fn, arg, seconds):
    fn(arg)
    n, start = 0, time.perf_counter()
    while True:
        fn(arg)
        n += 1
        el = time.perf_counter() - start
        if el >= seconds:
            return n / el


if __name__ == "__main__":
    seconds = float(sys.argv[1])
    corpus, sow = sys.stdin.read().split("\x00")
    mb = len(corpus.encode()) / 1e6
    print(json.dumps({
        "chunking_mb_s": rate(chunks, corpus, seconds) * mb,
        "claims_mb_s": rate(claims, corpus, seconds) * mb,
        "requirements_docs_s": rate(requirements, sow, seconds),
    }))
