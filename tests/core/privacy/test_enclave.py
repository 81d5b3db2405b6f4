import inspect
import sys
import types

import pytest

from core.crypto.cipher_policy import CipherPolicy, NotReversibleError
from core.crypto.key_locker import ClientKeyLocker
from core.privacy.enclave import SecureEnclave, SGXEnclave, SoftwareEnclave, get_enclave
from core.privacy.models import EncryptionPolicy, SensitiveKind, Technique

UNAVAILABLE = "SGX enclave is not available on this host"


@pytest.fixture
def no_sgx(monkeypatch):
    monkeypatch.setitem(sys.modules, "sgx", None)  # import sgx raises ImportError


@pytest.fixture
def sgx(monkeypatch):
    monkeypatch.setitem(sys.modules, "sgx", types.ModuleType("sgx"))


@pytest.fixture
def engine():
    return CipherPolicy(ClientKeyLocker.from_master(b"e" * 32))


class Engine:
    def __init__(self):
        self.calls = []

    def reverse(self, sealed):
        self.calls.append(sealed)
        return ("opened", sealed)


def test_without_the_binding_software_is_chosen(no_sgx):
    chosen = get_enclave()
    assert type(chosen) is SoftwareEnclave and chosen.boundary() == "<enclave:software>"
    assert get_enclave() is not chosen


def test_with_the_binding_sgx_is_chosen_when_preferred(sgx):
    chosen = get_enclave()
    assert type(chosen) is SGXEnclave and chosen.boundary() == "<enclave:sgx>"
    assert type(get_enclave(prefer_hardware=False)) is SoftwareEnclave
    assert type(get_enclave(False)) is SoftwareEnclave


def test_a_binding_that_fails_to_initialise_counts_as_absent(monkeypatch, tmp_path):
    monkeypatch.delitem(sys.modules, "sgx", raising=False)
    (tmp_path / "sgx.py").write_text("raise OSError('no enclave device')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    assert SGXEnclave().available() is False
    assert type(get_enclave()) is SoftwareEnclave


def test_an_interrupt_while_importing_passes(monkeypatch, tmp_path):
    monkeypatch.delitem(sys.modules, "sgx", raising=False)
    (tmp_path / "sgx.py").write_text("raise KeyboardInterrupt\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(KeyboardInterrupt):
        SGXEnclave().available()


def test_sgx_without_the_binding_refuses_before_reverse(no_sgx):
    enclave, engine = SGXEnclave(), Engine()
    assert enclave.available() is False
    with pytest.raises(RuntimeError, match=f"^{UNAVAILABLE}$"):
        enclave.decrypt({"t": "deterministic"}, engine)
    assert engine.calls == []


def test_both_back_ends_return_what_reverse_returns(sgx, engine):
    sealed = engine.seal("Zoë", SensitiveKind.PII)
    assert SoftwareEnclave().decrypt(sealed, engine) == "Zoë"
    assert SGXEnclave().decrypt(sealed, engine) == "Zoë"
    fake = Engine()
    marker = {"t": "x"}
    assert SoftwareEnclave().decrypt(marker, fake) == ("opened", marker)
    assert fake.calls[0] is marker


def test_one_way_tokens_reach_the_caller(sgx):
    class HmacPolicy(EncryptionPolicy):
        def technique_for(self, kind):
            return Technique.HMAC_TOKENIZATION

    engine = CipherPolicy(ClientKeyLocker.from_master(b"e" * 32), HmacPolicy())
    sealed = engine.seal("secret", SensitiveKind.CREDENTIAL)
    for enclave in (SoftwareEnclave(), SGXEnclave()):
        with pytest.raises(NotReversibleError):
            enclave.decrypt(sealed, engine)


def test_software_is_always_available(no_sgx):
    assert SoftwareEnclave().available() is True


def test_the_base_is_abstract_and_subclasses_keep_boundary():
    assert inspect.isabstract(SecureEnclave)
    assert SecureEnclave.name == "abstract" and SGXEnclave.name == "sgx" and SoftwareEnclave.name == "software"
    with pytest.raises(TypeError):
        SecureEnclave()

    class Half(SecureEnclave):
        def available(self):
            return True

    with pytest.raises(TypeError):
        Half()

    class Vault(SecureEnclave):
        name = "hsm"

        def available(self):
            return True

        def decrypt(self, sealed, engine):
            return engine.reverse(sealed)

    assert Vault().boundary() == "<enclave:hsm>"
    assert isinstance(SGXEnclave(), SecureEnclave) and isinstance(SoftwareEnclave(), SecureEnclave)
    assert SGXEnclave.__doc__ == "Intel SGX / TEE backend. Decryption would execute inside the enclave."
    assert SoftwareEnclave.__doc__.splitlines() == [
        "Software-isolation fallback: decryption is confined to this component.", "NOT hardware-isolated."]
