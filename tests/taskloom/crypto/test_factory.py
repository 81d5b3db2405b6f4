import pytest

from taskloom.crypto.factory import KyberProvider, PQCFactory


def test_factory_is_used_on_the_class():
    assert PQCFactory.available_providers() == ["kyber"]
    for name in ["kyber", "Kyber", "KYBER"]:
        provider = PQCFactory.get_provider(name)
        assert isinstance(provider, KyberProvider) and provider.name == "kyber"
    with pytest.raises(TypeError):
        PQCFactory()
    with pytest.raises(ValueError, match=r"^Unknown PQC provider: 'nope' \(available: kyber\)$"):
        PQCFactory.get_provider("nope")
    with pytest.raises(TypeError, match="takes no options"):
        PQCFactory.get_provider("kyber", level=3)


def test_signing_says_it_stands_in():
    doc = KyberProvider.__doc__
    assert "Ed25519" in doc and "stands in" in doc


def test_provider_takes_bytes_like_and_refuses_text():
    p = PQCFactory.get_provider("kyber")
    pk, sk = p.generate_keypair()
    assert type(pk) is bytes and type(sk) is bytes
    ct = p.encrypt(bytearray(b"data"), memoryview(pk))
    assert p.decrypt(ct, bytearray(sk)) == b"data"
    with pytest.raises(TypeError, match="bytes-like"):
        p.encrypt("data", pk)
    spk, ssk = p.generate_signing_keypair()
    assert p.verify(b"m", p.sign(b"m", ssk), spk) is True
