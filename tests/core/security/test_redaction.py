import re
import threading

import pytest

from core.security.redaction import RedactionMiddleware

TOKEN = re.compile(r"<SECRET_[0-9a-f]{8}>")
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_nature-1"


def tokens(text):
    return TOKEN.findall(text)


@pytest.mark.parametrize("text, label, value", [
    ("api_key=abcdefghijklmnop", "api_key=", "abcdefghijklmnop"),
    ("API-KEY: abcd-efgh_ijkl-mnop-qr", "API-KEY: ", "abcd-efgh_ijkl-mnop-qr"),
    ("ApiKey =  ABCDEFGHIJKLMNOPé", "ApiKey =  ", "ABCDEFGHIJKLMNOPé"),   # \w is Unicode
    ("password=hunter22", "password=", "hunter22"),
    ("PASSWORD is: s3cr3t!!", "PASSWORD is: ", "s3cr3t!!"),
    ("password is:abcdefgh", "password ", "is:abcdefgh"),                # the first alternative wins
    ("secret: 0123456789abcdef", "secret: ", "0123456789abcdef"),
    (f"token={JWT}", "token=", JWT),
    (f"TOKEN: {JWT.upper()}", "TOKEN: ", JWT.upper()),
])
def test_labelled_values_become_tokens_and_labels_stay(text, label, value):
    m = RedactionMiddleware()
    out = m.redact(text)
    assert out.startswith(label) and TOKEN.fullmatch(out[len(label):])
    assert list(m._vault.values()) == [value]
    assert m.inject(out) == text


@pytest.mark.parametrize("text", [
    "api_key=abcdefghijklmno",            # 15 characters
    "password is: s3cr3t!",               # 7 characters
    "secret: 0123456789abcde",
    "token: abc.def.ghi",                 # not a JWT
    "no labels at all",
])
def test_short_or_unlabelled_values_stay(text):
    m = RedactionMiddleware()
    assert m.redact(text) == text and m._vault == {}


def test_empty_text_passes_and_adds_nothing():
    m = RedactionMiddleware()
    assert m.redact("") == "" and m.inject("") == "" and m._vault == {}


def test_a_value_is_replaced_wherever_it_stands():
    m = RedactionMiddleware()
    out = m.redact("password: hunter2222 (yes, hunter2222)")
    [token] = set(tokens(out))
    assert out == f"password: {token} (yes, {token})"


def test_the_same_labelled_value_twice():
    m = RedactionMiddleware()
    out = m.redact("password: hunter2222 and password: hunter2222")
    first, second = m._vault
    assert out == f"password: {first} and password: {first}"
    assert second not in out and m._vault[second] == "hunter2222"


def test_each_call_draws_new_tokens_and_inject_covers_all_calls():
    m = RedactionMiddleware()
    a, b = m.redact("password: hunter2222"), m.redact("password: hunter2222")
    assert tokens(a) != tokens(b)
    assert m.inject(f"{a} / {b}") == "password: hunter2222 / password: hunter2222"
    assert m.inject("nothing here") == "nothing here"
    assert RedactionMiddleware().inject(a) == a


def test_nested_tokens_are_restored_in_full():
    # The api key becomes a token first; the secret pattern then takes the label
    # and that token as its value, and tokenizes both.
    m = RedactionMiddleware()
    text = "secret: api_key=ABCDEFGHIJKLMNOPQRSTUV"
    out = m.redact(text)
    older, newer = m._vault
    assert out == f"secret: {newer}"
    assert m._vault[newer] == f"api_key={older}"
    assert m.inject(out) == text
    assert m.inject(f"echo {newer} / {older}") == "echo api_key=ABCDEFGHIJKLMNOPQRSTUV / ABCDEFGHIJKLMNOPQRSTUV"


def test_non_ascii_round_trip():
    m = RedactionMiddleware()
    text = "Пароль: password: пароль-Ω-🙂-длинный and secret: ключ-0123456789abcdef-東京"
    out = m.redact(text)
    assert "пароль-Ω" not in out and "東京" not in out
    assert m.inject(out) == text


def test_concurrent_use_of_one_instance():
    m = RedactionMiddleware()
    bad = []

    def worker(n):
        for i in range(200):
            text = f"password: pw-{n}-{i}-xyz"
            if m.inject(m.redact(text)) != text:
                bad.append(text)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == [] and len(m._vault) == 1200
    assert len(set(m._vault)) == 1200


def test_secrets_never_show_in_repr():
    m = RedactionMiddleware()
    m.redact("password: hunter2222")
    assert "hunter" not in repr(m)
    assert RedactionMiddleware.__doc__ == "Middleware to tokenize secrets in text and resolve them later."


def test_values_sharing_first_letters_all_go_out_as_tokens():
    m = RedactionMiddleware()
    values = ["zebra-horse-7", "alpha-beta-99", "apple-pie-42"]
    text = " and ".join(f"password: {v}" for v in values)
    out = m.redact(text)
    assert not any(v in out for v in values), out
    assert sorted(m._vault.values()) == sorted(values)
    assert m.inject(out) == text


def test_inject_where_restored_values_meet_token_pieces():
    # Values that hold a token's pieces: restoring them beside the text makes
    # new token-shaped windows, which the restore must treat as the walk does.
    m = RedactionMiddleware()
    text = "password: <SECRET_ab and password: cd12ef34> and password: x<SECRET_00"
    out = m.redact(text)
    assert m.inject(out) == text
    reply = "".join(f"[{t}]" for t in m._vault) * 3 + "tail without brackets " * 50
    expected = "".join(f"[{v}]" for v in m._vault.values()) * 3 + "tail without brackets " * 50
    assert m.inject(reply) == expected
