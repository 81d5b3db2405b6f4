import random

import pytest

from core.kgraph.claim_extractor import ClaimExtractor, ExtractedFact

X = ClaimExtractor()


def facts(text, **meta):
    return [(f.predicate, f.obj) for f in X.extract(text, metadata=meta or None)]


@pytest.mark.parametrize(
    "text,expected",
    [
        ("", []),
        ("nothing to see", []),
        ("codes 541511 then 541512 then 541511", [("has_naics", "541511"), ("has_naics", "541512")]),
        ("1234567 only", []),
        ("code 541511-1", [("has_naics", "541511")]),
        ("RFP 12 before 541511", [("has_naics", "541511"), ("solicitation_id", "RFP 12")]),
        ("rfq #ABC-123/4", [("solicitation_id", "RFQ ABC-123/4")]),
        ("RFP No. 17", [("solicitation_id", "RFP No")]),
        ("RFPs", [("solicitation_id", "RFP s")]),
        ("RFP: 17", []),
        ("RFI 9 and RFI 9", [("solicitation_id", "RFI 9"), ("solicitation_id", "RFI 9")]),
        ("03/15/2024 1-2-24 Sept 5,2024 JANUARY 15, 2025",
         [("mentions_date", d) for d in ["03/15/2024", "1-2-24", "Sept 5,2024", "JANUARY 15, 2025"]]),
        ("2024-03-15, 15 March 2024, March 15 2024", []),
        ("ISO 9001:2015", [("has_certification", "ISO 9001")]),
        ("iso 9001 and ISO 9001", [("has_certification", "ISO 9001")] * 2),
        ("ISO9001 and ISO 9001", [("has_certification", "ISO9001"), ("has_certification", "ISO 9001")]),
        ("SOC 2 Type II, CMMI 3, CMMI Level 3", [("has_certification", "SOC 2"), ("has_certification", "CMMI 3")]),
        # Contract values.
        ("Total Contract Value: $1,250,000.00", [("contract_value", "$1,250,000.00")]),
        ("ceiling amount of $10 million", [("contract_value", "$10 million")]),
        ("not-to-exceed $5M", [("contract_value", "$5M")]),
        ("Total contract value is approximately $1M", [("contract_value", "$1M")]),
        ("Total contract value: $400,000. Base year: $400,000.", [("contract_value", "$400,000")]),
        ("Option Year 1: $300,000. Option Year 2: $300,000.", [("option_period_value", "$300,000")]),
        ("CLIN 0001 Labor $5,000\nCLIN 0002 Travel $5,000\nCLIN 0001 Labor $5,000",
         [("clin_value", "$5,000"), ("clin_value", "$5,000")]),
        ("CLIN 0001 Labor\n$5,000", [("contract_value", "$5,000")]),
        ("inclination toward $5", [("clin_value", "$5")]),
        ("amount of this modification: $20K", [("modification_amount", "$20K")]),
        ("$1,200 and $3.5M and $950K", [("contract_value", "$3.5M")]),
        ("Paid $500 monthly, max $90,000,000", [("contract_value", "$500 m")]),
        ("Paid $500  monthly, max $90,000", [("contract_value", "$90,000")]),
        ("about $1500000 or $200", [("contract_value", "$200")]),
        ("$5 thousand vs $4", [("contract_value", "$5")]),
        ("$1,000 and $1K", [("contract_value", "$1,000")]),
        ("no dollars 100", []),
    ],
)
def test_extract_cases(text, expected):
    assert facts(text) == expected


def test_value_context_clin_id_and_prior_work():
    (f,) = X.extract("Total Contract Value: $1,250,000.00", metadata={"entity_type": "prior_work", "value_context": "x"})
    assert (f.predicate, f.metadata["value_context"]) == ("prior_work_value", "total")
    (f,) = X.extract("$1,200 and $3.5M", metadata={"entity_type": "prior_work"})
    assert (f.predicate, f.metadata["value_context"]) == ("prior_work_value", "largest_in_document")
    (f,) = X.extract("Base period value: $9", metadata={"entity_type": "prior_work"})
    assert f.predicate == "base_period_value" and "value_context" not in f.metadata
    (f,) = X.extract("inclination toward $5")
    assert f.metadata == {"clin_id": "ation"}


@pytest.mark.parametrize(
    "meta,subject",
    [
        (None, "document"),
        ({"title": "", "filename": "rfq-17.pdf"}, "rfq-17.pdf"),
        ({"title": "T", "entity_name": "E"}, "E"),
        ({"solicitation_id": " S ", "response_id": "R"}, " S "),
        ({"title": None, "response_id": "R"}, "R"),
    ],
)
def test_subject_rule(meta, subject):
    out = X.extract("NAICS 541511", metadata=meta)
    assert out[0].subject == subject
    assert ClaimExtractor._derive_subject(meta or {}) == subject


def test_metadata_is_copied_per_fact():
    meta = {"filename": "a.pdf"}
    out = X.extract("541511 and 541512", metadata=meta)
    out[0].metadata["x"] = 1
    assert meta == {"filename": "a.pdf"} and out[1].metadata == {"filename": "a.pdf"}
    assert out[0] == ExtractedFact("a.pdf", "has_naics", "541511", {"filename": "a.pdf", "x": 1})
    with pytest.raises(TypeError):
        X.extract(b"541511")


@pytest.mark.parametrize(
    "s,value",
    [("$1,234.56 M", 1_234_560_000.0), ("$2.5B", 2_500_000_000.0), ("$950k", 950_000.0),
     ("$ 12 K", 12_000.0), ("$", 0.0), ("$B", 0.0), ("$١٢", 12.0)],
)
def test_parse_dollar_value(s, value):
    assert ClaimExtractor._parse_dollar_value(s) == value


def _reference(text, meta):
    """The extraction written with Python's re over the class's own patterns."""
    C = ClaimExtractor
    meta = dict(meta or {})
    prior = meta.get("entity_type") == "prior_work"
    vp = "prior_work_value" if prior else "contract_value"
    out, seen, found = [], set(), False

    def uniq(xs):
        r = []
        for x in xs:
            if x not in r:
                r.append(x)
        return r

    out += [("has_naics", c) for c in uniq(C._NAICS_RE.findall(text))]
    for pat, pred in [(C._TOTAL_VALUE_RE, vp), (C._BASE_PERIOD_VALUE_RE, "base_period_value"),
                      (C._OPTION_VALUE_RE, "option_period_value"), (C._CLIN_VALUE_RE, "clin_value"),
                      (C._MOD_AMOUNT_RE, "modification_amount")]:
        for m in pat.finditer(text):
            v = m.group("value").strip()
            k = f"clin:{m.group('clin').strip()}:{v}" if pred == "clin_value" else v
            if k not in seen:
                seen.add(k)
                out.append((pred, v))
                found = True
    if not found:
        vals = uniq(C._CURRENCY_RE.findall(text))
        if vals:
            out.append((vp, max(vals, key=C._parse_dollar_value).strip()))
    out += [("solicitation_id", f"{a.upper()} {b}") for a, b in C._SOLICITATION_ID_RE.findall(text)]
    out += [("mentions_date", d) for d in uniq(C._DATE_RE.findall(text))]
    out += [("has_certification", c.upper()) for c in uniq(C._CERT_RE.findall(text))]
    return out


def test_matches_python_re_on_random_text():
    words = ["Total", "contract", "value", "of", "is", ":", "$", "$1,000", "$ 25", "5M", "million", "Base", "year",
             "Option", "Period", "IV", "CLIN", "0001", "SubCLIN", "ABCD12", "modification", "amount", "funded",
             "by", "RFP", "rfq", "#", "A-1/2", "541511", "12/31/2024", "Jan", "5,", "2024", "ISO", "9001",
             "soc2", "CMMI", "\n", "  ", "\u00a0", "\x1c", "٣٤٥٦٧٨", "ß", "k"]
    rng = random.Random(11)
    for _ in range(500):
        text = " ".join(rng.choice(words) for _ in range(rng.randint(0, 25)))
        assert facts(text) == _reference(text, None), text
