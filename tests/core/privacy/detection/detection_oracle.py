"""Plain-Python forms of the detection lanes, written from their rules with
Python's own `re`, used as the reference the native lanes must agree with on
generated texts. Hits are compared as tuples:
(value, kind value, rule_id, confidence, start, end, lane)."""

import math
import random
import re
from collections import Counter


def entropy(token):
    n = len(token)
    return -sum((c / n) * math.log2(c / n) for c in Counter(token).values())


def _hit(m, group, kind, rule_id, conf, lane):
    return (m.group(group), kind, rule_id, conf, m.start(group), m.end(group), lane)


_AWS = re.compile(r"\b(AKIA|ASIA)[A-Z0-9]{16}\b")
_SSN = re.compile(r"\b\d{3}-\d{2}-\d{4}\b")
_PAN = re.compile(r"\b(?:\d[ -]?){13,19}\b")
_SSN_CONTEXT = re.compile(r"(?i)\b(?:ssn|social\s+security)\D{0,12}(\d{3}[\s-]?\d{2}[\s-]?\d{4})\b")
_MARKINGS = [
    (re.compile(r"\b(?:TOP\s+SECRET|SECRET|CONFIDENTIAL)\s*//[A-Z][A-Z0-9/, -]*"), 0.97, "regex.classification_banner"),
    (re.compile(r"\bCUI\s*//[A-Z][A-Z0-9/, -]*"), 0.95, "regex.cui_banner"),
    (re.compile(r"\((?:U|C|S|TS)//[A-Z/,-]+\)"), 0.9, "regex.portion_marking"),
    (re.compile(r"\b(?:CUI|FOUO|NOFORN|SBU|LES)\b"), 0.7, "regex.cui_keyword"),
]
_PII = [
    (re.compile(r"\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b"), "identifier", 0.9, "regex.email"),
    (re.compile(r"\b(?:\+?1[\s.-]?)?\(?\d{3}\)?[\s.-]\d{3}[\s.-]\d{4}\b"), "pii", 0.7, "regex.phone_us"),
    (re.compile(r"\b(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)\b"), "identifier", 0.6, "regex.ipv4"),
]


def luhn_ok(digits):
    nums = [int(ch) for ch in digits if ch.isdecimal()]
    if not 13 <= len(nums) <= 19:
        return False
    parity = len(nums) % 2
    total = 0
    for i, d in enumerate(nums):
        if i % 2 == parity:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return total % 10 == 0


def pattern_lane(text):
    out = [_hit(m, 0, "credential", "regex.aws_key", 0.99, "regex") for m in _AWS.finditer(text)]
    out += [_hit(m, 0, "ssn", "regex.ssn", 0.95, "regex") for m in _SSN.finditer(text)]
    out += [_hit(m, 0, "pan", "regex.pan_luhn", 0.97, "regex") for m in _PAN.finditer(text) if luhn_ok(m.group(0))]
    for pat, conf, rid in _MARKINGS:
        out += [_hit(m, 0, "marking", rid, conf, "regex") for m in pat.finditer(text)]
    for pat, kind, conf, rid in _PII:
        out += [_hit(m, 0, kind, rid, conf, "regex") for m in pat.finditer(text)]
    out += [_hit(m, 1, "ssn", "regex.ssn_context", 0.85, "regex") for m in _SSN_CONTEXT.finditer(text)]
    return out


_BEARER = re.compile(r"(?i)\bBearer\s+([A-Za-z0-9._\-]{8,})")
_AUTH = re.compile(r"(?i)\bAuthorization\s*[:=]\s*([^\s,]{8,})")
_SECRET_KV = re.compile(r"(?i)\b(password|passwd|pwd|secret|api[_-]?key|token)\b\s*[:=]\s*\"?([^\s\",]+)")
_OPAQUE = re.compile(r"\b[A-Za-z0-9+/=_\-]{20,}\b")
_IDENTIFIER = re.compile(r"[a-z]+(?:[_\-][a-z]+)+")
_URL_PASSWORD = re.compile(r"(?i)\b[a-z][a-z0-9+.\-]*://[^\s/?#@:]*:([^\s/?#]+)@")
_DSN_PASSWORD = re.compile(r"""(?i)(?<![\w.\-])(?:password|pwd)\s*=\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"|\{((?:[^}]|\}\})*)\})""")


def credential_spotter(text):
    out = [_hit(m, 1, "credential", "secrets.bearer", 0.95, "secrets") for m in _BEARER.finditer(text)]
    out += [_hit(m, 1, "credential", "secrets.authorization", 0.9, "secrets") for m in _AUTH.finditer(text)]
    out += [_hit(m, 2, "credential", "secrets.assignment", 0.9, "secrets") for m in _SECRET_KV.finditer(text)]
    out += [_hit(m, 0, "credential", "secrets.high_entropy", 0.6, "secrets")
            for m in _OPAQUE.finditer(text) if not _IDENTIFIER.fullmatch(m.group(0)) and entropy(m.group(0)) >= 3.5]
    out += [_hit(m, 1, "credential", "secrets.url_password", 0.9, "secrets") for m in _URL_PASSWORD.finditer(text)]
    out += [_hit(m, next(g for g in (1, 2, 3) if m.group(g)), "credential", "secrets.dsn_password", 0.9, "secrets")
            for m in _DSN_PASSWORD.finditer(text) if any(m.group(g) for g in (1, 2, 3))]
    return out


_EMAIL = re.compile(r"\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b")
_DOB = re.compile(r"\b(?:\d{1,2}[/-]\d{1,2}[/-]\d{2,4}|\d{4}-\d{2}-\d{2})\b")
_ADDR = re.compile(r"\b\d{1,5}\s+[A-Z][A-Za-z]+(?:\s+[A-Z][A-Za-z]+)*\s+"
                   r"(?:Street|St|Avenue|Ave|Road|Rd|Boulevard|Blvd|Lane|Ln|Drive|Dr|Court|Ct)\b")


def entity_fallback(text, threshold=0.5, names=()):
    out = [_hit(m, 0, "identifier", "ner.email", 0.9, "ner") for m in _EMAIL.finditer(text)]
    out += [_hit(m, 0, "pii", "ner.date", 0.6, "ner") for m in _DOB.finditer(text)]
    out += [_hit(m, 0, "pii", "ner.address", 0.6, "ner") for m in _ADDR.finditer(text)]
    for name in names:
        if name:
            out += [(name, "pii", "ner.gazetteer", 0.8, m.start(), m.end(), "ner")
                    for m in re.finditer(re.escape(name), text)]
    return [h for h in out if h[3] >= threshold]


_TOKEN = re.compile(r"\S+")
_KV = re.compile(r'([A-Za-z_][\w ]*?)\s*[:=]\s*"?([^\s",]+)"?')


def rule_matcher(rules, text):
    out = []
    for rule in rules:
        kind = rule.get("kind", "other")
        rid = f"rules.{rule.get('id', 'rule')}"
        if "regex" in rule:
            out += [_hit(m, 0, kind, rid, 0.9, "rules") for m in re.finditer(rule["regex"], text)]
        if "columns" in rule:
            cols = {c.lower() for c in rule["columns"]}
            out += [_hit(m, 2, kind, rid, 0.85, "rules") for m in _KV.finditer(text)
                    if m.group(1).strip().lower() in cols]
        if "min_entropy" in rule:
            min_len = int(rule.get("min_len", 16))
            thr = float(rule["min_entropy"])
            out += [_hit(m, 0, kind, rid, 0.7, "rules") for m in _TOKEN.finditer(text)
                    if len(m.group(0)) >= min_len and entropy(m.group(0)) >= thr]
    return out


def as_tuples(hits):
    return [(h.value, h.kind.value, h.rule_id, h.confidence, h.start, h.end, h.lane) for h in hits]


# Pieces that exercise every rule's edges, including digits of other scripts,
# no-break and other Unicode spaces, case variants and near misses.
FRAGMENTS = [
    "123-45-6789", "SSN: 123-45-6789", "ssn 123 45 6789", "Social  Security no. 123456789", "social security:1234567890",
    "4111 1111 1111 1111", "4111-1111-1111-1111", "4111111111111111", "4111  1111 1111 1111", "4111 1111 1111 1112",
    "\u0664\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661\u0661",
    "378282246310005", "6011111111111117 123", "12345678901234567890",
    "TOP SECRET//SI//NOFORN", "SECRET//REL TO USA, FVEY", "CONFIDENTIAL //X", "top secret//si", "CUI//SP-PRVCY",
    "CUI", "FOUO", "(U//FOUO)", "(TS//SI/TK)", "(U // FOUO)", "(S/NF)", "NOFORNS", "LES",
    "bob@example.com", "a.b+c@mail.example.org.", "x@y.z", "jos\u00e9@example.com", "USER_1@EXAMPLE.IO",
    "(202) 555-0100", "+1 202.555.0100", "1-800-555-0199", "2025550100", "(202)555-0100", "202\u00a0555\u00a00100",
    "10.0.0.1", "256.1.1.1", "192.168.001.1", "192.168.01.1", "1.2.3.4.5",
    "AKIAABCDEFGHIJKLMNOP", "ASIA1234567890ABCDEF", "akiaABCDEFGHIJKLMNOP", "AKIAABCDEFGHIJKLMNOPQ", "-AKIAABCDEFGHIJKLMNOP.",
    "Authorization: Bearer abcdEFGH1234.-_x", "authorization=tok_0123456789", "Authorization: Basic dXNlcjpwYXNz",
    "BEARER   zzzzzzzz", "bearer short", "password=hunter2", 'api_key: "s3cr3t value"', "Api-Key=abc,def",
    "client_secret=nope", "token_id=nope", "PWD : 'quoted'", "secret=\u00e9l\u00e8ve",
    "aB3dE5gH7jK9mN1pQ3sT", "aaaaaaaaaaaaaaaaaaaa", "internationalization", "QUJDREVGR0hJSktMTU5PUFFSU1RVVg==",
    "2024-01-31", "1/2/24", "12-31-2024", "3/4/1990.", "2024/01/31", "2024-1-31", "31.12.2024", "1/2/2",
    "\u0662\u0660\u0662\u0664-\u0660\u0661-\u0663\u0661",
    "12 Oak Street", "48 Maple Ct", "7 Elm Ave.", "5 oak street", "123456 Oak Street", "7 O Street", "7 Oak Lanes",
    "1 Martin Luther King Blvd", "9\u00a0Pine\u00a0Road",
    "date of birth: 1990-02-03", "Account Number = 12345", 'user "id": "u-77"', "Send the account: 99",
    "Ann", "Anna", "Annual", "ann", "Dr. Who", "\u017fsn 123-45-6789", "\u212a",
    # run edges: neighbours that are word characters of other scripts, text ends
    "\u00e9CUI", "CUI\u00e9", "\u6771\u4eac4111111111111111", "4111111111111111\u6771", "x" * 25 + "\u00e9",
    "\u00e9aB3dE5gH7jK9mN1pQ3sT", "aB3dE5gH7jK9mN1pQ3sT\u00e9", "\u00e9bob@example.com\u00e9",
    "\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", "12\u00a034\u200a5678\u30009012",
    # passwords in URLs and connection strings; identifiers
    "https://svc:hunter2@portal.example/v1", "postgres://app:Tr0ub4dor&3@db/x", "ftp://:t@h", "http://h:80/p?a=b@c",
    "password='a b c'", 'PWD="x \\" y"', "Pwd={p;w}}d}", "password=''", "\u212aey://u:p@h",
    "formatting_requirements", "knowledge-graph-query", "a__b_c_d_e_f_g_h_i_j_k",
]
SEPARATORS = [" ", "  ", "\n", "\t", ", ", ". ", ": ", "=", "\u00a0", "\u2003", "\u001c", "\u0085", "", "/", "-", "x"]


def corpus(seed=7, count=400):
    rng = random.Random(seed)
    texts = ["", " ", "no sensitive content here."]
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(1, 8)):
            parts.append(rng.choice(FRAGMENTS))
            parts.append(rng.choice(SEPARATORS))
        texts.append("".join(parts))
    return texts
