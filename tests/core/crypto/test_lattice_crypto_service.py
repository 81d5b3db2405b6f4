import base64
import binascii
import dataclasses
import itertools
import os
import pathlib
import stat
import sys
import types

import pytest

from core.crypto.lattice_crypto_service import (
    LatticeCryptoService,
    PQCKeyPair,
    _service_singletons,
    get_lattice_crypto_service,
)

FACTORY = "taskloom.crypto.factory"
_names = itertools.count()


def fresh(prefix="fake"):
    return f"{prefix}{next(_names)}"


class FakeProvider:
    def __init__(self, name, options):
        self.name, self.options, self.calls = name, options, []
        self.pair = (b"pub", b"priv")
        self.answer = True

    def generate_keypair(self):
        self.calls.append("generate_keypair")
        return self.pair

    def generate_signing_keypair(self):
        self.calls.append("generate_signing_keypair")
        return [b"spub", b"spriv"]

    def encrypt(self, data, public_key):
        self.calls.append(("encrypt", data, public_key))
        return b"ct:" + data

    def decrypt(self, data, private_key):
        self.calls.append(("decrypt", data, private_key))
        return data[3:]

    def sign(self, data, private_key):
        self.calls.append(("sign", data, private_key))
        return b"sig"

    def verify(self, data, signature, public_key):
        self.calls.append(("verify", data, signature, public_key))
        return self.answer


class FakeFactory:
    calls = []

    @staticmethod
    def get_provider(name, **options):
        FakeFactory.calls.append((name, options))
        if name.startswith("broken"):
            raise ValueError(f"no provider {name}")
        return FakeProvider(name, options)

    @staticmethod
    def available_providers():
        return ("fake", "other")


@pytest.fixture
def fake_factory(monkeypatch):
    module = types.ModuleType(FACTORY)
    module.PQCFactory = FakeFactory
    monkeypatch.setitem(sys.modules, FACTORY, module)
    FakeFactory.calls = []
    return FakeFactory


@pytest.fixture(scope="module")
def svc():
    return LatticeCryptoService()


# --- the real provider ------------------------------------------------------

def test_encryption_round_trips(svc):
    kp = svc.generate_keypair()
    assert isinstance(kp, PQCKeyPair) and (len(kp.public_key), len(kp.private_key)) == (1184, 2400)
    for data in [b"", b"x", os.urandom(5000)]:
        ct = svc.encrypt_bytes(data, kp.public_key)
        assert svc.decrypt_bytes(ct, kp.private_key) == data
        assert len(ct) == 1088 + 12 + len(data) + 16
        assert len(data) < 16 or data[:16] not in ct
    assert svc.encrypt_bytes(b"same", kp.public_key) != svc.encrypt_bytes(b"same", kp.public_key)

    for text, encoding in [("héllo — 😀", "utf-8"), ("héllo — 😀", "utf-16"), ("café", "latin-1"), ("", "utf-8")]:
        token = svc.encrypt_text(text, kp.public_key, encoding=encoding)
        assert token.isascii() and "\n" not in token
        assert svc.decrypt_text(token, kp.private_key, encoding=encoding) == text
    assert svc.decrypt_text(svc.encrypt_text("plain", kp.public_key), kp.private_key) == "plain"


def test_decryption_refuses_wrong_keys_and_tampering(svc):
    kp, other = svc.generate_keypair(), svc.generate_keypair()
    ct = svc.encrypt_bytes(b"secret payload", kp.public_key)
    with pytest.raises(ValueError):
        svc.decrypt_bytes(ct, other.private_key)
    for at in [0, 1087, 1088, 1100, len(ct) - 20, len(ct) - 1]:  # KEM ciphertext, nonce, body, tag
        bad = bytearray(ct)
        bad[at] ^= 1
        with pytest.raises(ValueError):
            svc.decrypt_bytes(bytes(bad), kp.private_key)
    with pytest.raises(ValueError):
        svc.decrypt_bytes(ct[:1100], kp.private_key)
    with pytest.raises(ValueError):
        svc.encrypt_bytes(b"x", kp.public_key[:-1])
    with pytest.raises(TypeError):
        svc.encrypt_bytes("text is not bytes", kp.public_key)


def test_signing(svc):
    kp = svc.generate_signing_keypair()
    assert (len(kp.public_key), len(kp.private_key)) == (32, 32)
    sig = svc.sign_bytes(b"payload", kp.private_key)
    assert len(sig) == 64
    assert svc.verify_bytes(b"payload", sig, kp.public_key) is True
    assert svc.verify_bytes(b"payloaD", sig, kp.public_key) is False
    assert svc.verify_bytes(b"payload", sig, svc.generate_signing_keypair().public_key) is False

    token = svc.sign_text("approve €100", kp.private_key)
    assert base64.b64decode(token, validate=True) == svc.sign_bytes("approve €100".encode(), kp.private_key)
    assert svc.verify_text("approve €100", token, kp.public_key) is True
    assert svc.verify_text("approve €900", token, kp.public_key) is False
    altered = base64.b64encode(bytes([base64.b64decode(token)[0] ^ 1]) + base64.b64decode(token)[1:]).decode()
    assert svc.verify_text("approve €100", altered, kp.public_key) is False
    # A signature text that is not strict base64 raises instead of answering False.
    for bad in [token[:-2], token + "\n", " " + token, token[:10] + "\n" + token[10:], token.replace("=", "") + "!"]:
        with pytest.raises(binascii.Error):
            svc.verify_text("approve €100", bad, kp.public_key)
    with pytest.raises(UnicodeEncodeError):
        svc.verify_text("approve €100", token[:-1] + "é", kp.public_key)


def test_class_level_operations_need_no_service():
    assert LatticeCryptoService.available_providers() == ["kyber"]
    from taskloom.crypto.factory import PQCFactory
    assert LatticeCryptoService._get_factory() is PQCFactory
    data = bytes(range(256))
    assert LatticeCryptoService.encode_base64(data) == base64.b64encode(data).decode("ascii")
    assert LatticeCryptoService.decode_base64(base64.b64encode(data).decode()) == data


@pytest.mark.parametrize("text", ["", "QQ==", "QUI=", "QUJD", "+/+/", "AAAA" * 50])
def test_strict_base64_accepts_what_python_writes(text):
    assert LatticeCryptoService.decode_base64(text) == base64.b64decode(text, validate=True)
    assert LatticeCryptoService.encode_base64(base64.b64decode(text)) == text


@pytest.mark.parametrize("text", ["QQ", "QQ=", "Q===", "=QQ=", "QQ==QQ==", "QQ==\n", " QUJD", "QU JD", "QUJD\nQUJD",
                                  "QU-_", "QUJD=", "===="])
def test_strict_base64_refuses_everything_else(text):
    with pytest.raises(binascii.Error):
        LatticeCryptoService.decode_base64(text)


# --- key files --------------------------------------------------------------

def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_save_and_load_key(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    old = os.umask(0)  # the mode must not depend on the umask
    try:
        saved = LatticeCryptoService.save_key(b"\x00\x01key\xff", "deep/er/tree/k.key")
    finally:
        os.umask(old)
    assert saved == pathlib.Path("deep/er/tree/k.key") and not saved.is_absolute()
    assert (tmp_path / saved).read_bytes() == base64.b64encode(b"\x00\x01key\xff") + b"\n"
    assert mode(saved) == 0o600
    # Directories made for a key are the owner's alone, whatever the umask.
    assert [mode(tmp_path / d) for d in ("deep", "deep/er", "deep/er/tree")] == [0o700] * 3
    assert LatticeCryptoService.load_key(saved) == b"\x00\x01key\xff"

    shared = tmp_path / "shared"
    shared.mkdir(mode=0o755)
    LatticeCryptoService.save_key(b"k", shared / "new" / "k.key")
    assert (mode(shared), mode(shared / "new")) == (0o755, 0o700)  # existing ones keep their mode

    existing = tmp_path / "open.key"
    existing.write_text("old content that is longer than the key\n")
    existing.chmod(0o644)
    LatticeCryptoService.save_key(b"k", existing)
    assert mode(existing) == 0o600 and existing.read_text() == "aw==\n"

    LatticeCryptoService.save_key(b"", tmp_path / "empty.key")
    assert (tmp_path / "empty.key").read_bytes() == b"\n"
    assert LatticeCryptoService.load_key(str(tmp_path / "empty.key")) == b""


def test_load_key_tolerates_surrounding_whitespace_only(tmp_path):
    key = os.urandom(100)
    b64 = base64.b64encode(key).decode()
    path = tmp_path / "k"
    for text in [f"  {b64}  \n", f"{b64}\n\n\n", f"{b64}\r\n", f"\t{b64}"]:
        path.write_text(text, newline="")
        assert LatticeCryptoService.load_key(path) == key
    path.write_bytes(base64.encodebytes(os.urandom(200)))  # wrapped over several lines
    with pytest.raises(binascii.Error):
        LatticeCryptoService.load_key(path)
    path.write_bytes(b"QUJD\xc3\xa9\n")
    with pytest.raises(UnicodeDecodeError) as err:
        LatticeCryptoService.load_key(path)
    assert b"QUJD" not in err.value.object
    with pytest.raises(FileNotFoundError):
        LatticeCryptoService.load_key(tmp_path / "missing")
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        LatticeCryptoService.save_key(b"k", tmp_path / "file" / "k.key")


def test_save_keypair(svc, tmp_path):
    kp = svc.generate_keypair()
    out = svc.save_keypair(kp, public_key_path=tmp_path / "pub.key", private_key_path=str(tmp_path / "priv" / "k"))
    assert list(out) == ["public_key_path", "private_key_path"]
    assert out == {"public_key_path": tmp_path / "pub.key", "private_key_path": tmp_path / "priv" / "k"}
    assert svc.load_key(out["public_key_path"]) == kp.public_key
    assert svc.load_key(out["private_key_path"]) == kp.private_key
    assert mode(out["private_key_path"]) == 0o600

    for kwargs in [{"public_key_path": tmp_path / "a"}, {"private_key_path": tmp_path / "b"}]:
        with pytest.raises(TypeError):
            svc.save_keypair(kp, **kwargs)
    with pytest.raises(TypeError):
        svc.save_keypair(kp, tmp_path / "a", tmp_path / "b")
    assert not (tmp_path / "a").exists() and not (tmp_path / "b").exists()


def test_keypair_record():
    kp = PQCKeyPair(b"public-bytes", b"very-secret-private")
    assert kp == PQCKeyPair(public_key=b"public-bytes", private_key=b"very-secret-private")
    assert kp != PQCKeyPair(b"public-bytes", b"other")
    assert hash(kp) == hash(PQCKeyPair(b"public-bytes", b"very-secret-private"))
    assert kp.public_key_b64() == base64.b64encode(b"public-bytes").decode()
    assert kp.private_key_b64() == base64.b64encode(b"very-secret-private").decode()
    for shown in (repr(kp), str(kp)):
        assert "very-secret" not in shown and kp.private_key_b64() not in shown
    with pytest.raises(dataclasses.FrozenInstanceError):
        kp.private_key = b"x"


# --- the factory seam and the accessor -------------------------------------

def test_service_delegates_to_the_factorys_provider(fake_factory):
    name = fresh("Fake")
    options = {"level": 3, "mode": "fast"}
    svc = LatticeCryptoService(name, **options)
    options["level"] = 99
    assert svc.provider_name == name and svc.provider_kwargs == {"level": 3, "mode": "fast"}
    assert fake_factory.calls == [(name, {"level": 3, "mode": "fast"})]
    provider = svc._provider
    assert provider.name == name
    assert LatticeCryptoService.available_providers() == ("fake", "other")

    assert svc.generate_keypair() == PQCKeyPair(b"pub", b"priv")
    assert svc.generate_signing_keypair() == PQCKeyPair(b"spub", b"spriv")
    for result, size in [((b"a", b"b", b"c"), "too many"), ((b"a",), "not enough")]:
        provider.pair = result
        with pytest.raises(ValueError, match=size):
            svc.generate_keypair()
    provider.pair = 7
    with pytest.raises(TypeError):
        svc.generate_keypair()

    for answer, expected in [(1, True), ("", False), (None, False), ([0], True)]:
        provider.answer = answer
        assert svc.verify_bytes(b"d", b"s", b"k") is expected

    provider.calls.clear()
    with pytest.raises(UnicodeEncodeError):
        svc.encrypt_text("é", b"k", encoding="ascii")
    with pytest.raises(LookupError):
        svc.sign_text("x", b"k", encoding="no-such-codec")
    with pytest.raises(LookupError):
        svc.verify_text("x", "c2ln", b"k", encoding="no-such-codec")
    assert provider.calls == []  # refused before the provider was asked
    with pytest.raises(LookupError):
        svc.decrypt_text(base64.b64encode(b"ct:x").decode(), b"k", encoding="no-such-codec")
    assert provider.calls == [("decrypt", b"ct:x", b"k")]  # decoded after decryption
    with pytest.raises(TypeError):
        svc.encrypt_text("x", b"k", "utf-8")  # encoding is named-only


def test_accessor_caches_by_folded_name_and_option_text(fake_factory):
    name = fresh("Fake")
    first = get_lattice_crypto_service(name)
    assert get_lattice_crypto_service(provider=name.upper()) is first
    assert first.provider_name == name and first.provider_kwargs == {}
    assert _service_singletons[name.lower()] is first

    with_opts = get_lattice_crypto_service(name, b=1, a="x")
    assert with_opts is not first
    assert get_lattice_crypto_service(name.lower(), a="x", b="1") is with_opts  # same text forms
    assert _service_singletons[f"{name.lower()}|a=x,b=1"] is with_opts
    assert with_opts.provider_kwargs == {"b": 1, "a": "x"}
    assert fake_factory.calls == [(name, {}), (name, {"b": 1, "a": "x"})]

    broken = fresh("broken")
    for _ in range(2):  # nothing cached, so the factory is asked again
        with pytest.raises(ValueError, match="no provider"):
            get_lattice_crypto_service(broken)
    assert [c[0] for c in fake_factory.calls].count(broken) == 2 and broken not in _service_singletons
    with pytest.raises(TypeError):
        get_lattice_crypto_service(name, {"a": 1})


def test_default_accessor_uses_the_framework_kyber():
    svc = get_lattice_crypto_service()
    assert get_lattice_crypto_service() is svc and _service_singletons["kyber"] is svc
    assert svc.provider_name == "kyber" and svc.provider_kwargs == {}
    kp = svc.generate_keypair()
    assert svc.decrypt_bytes(svc.encrypt_bytes(b"hi", kp.public_key), kp.private_key) == b"hi"


def test_missing_factory_is_an_import_error_and_is_retried(monkeypatch):
    monkeypatch.setitem(sys.modules, FACTORY, None)
    for call in [LatticeCryptoService, LatticeCryptoService.available_providers,
                 lambda: get_lattice_crypto_service(fresh())]:
        with pytest.raises(ImportError):
            call()
    monkeypatch.setitem(sys.modules, FACTORY, types.ModuleType(FACTORY))
    with pytest.raises(ImportError, match="PQCFactory"):
        LatticeCryptoService()
    monkeypatch.undo()
    assert LatticeCryptoService().provider_name == "kyber"
    # The record and the key helpers never need the factory.
    assert PQCKeyPair(b"a", b"b").public_key_b64() == "YQ=="


def test_unknown_provider_comes_out_of_the_constructor():
    with pytest.raises(ValueError, match="Unknown PQC provider: 'dilithium'"):
        LatticeCryptoService("dilithium")
    with pytest.raises(ValueError):
        get_lattice_crypto_service("dilithium")
    assert "dilithium" not in _service_singletons
    with pytest.raises(TypeError):
        LatticeCryptoService("kyber", security_level=5)
