"""Every function that takes secret material reads its own arguments: a wrong call raises Python's own
TypeError and never shows the key, token or password it was handed."""
import base64
import inspect

import pytest

from core.ai.azure_identity import ClientSecretCredential, ManagedIdentityCredential
from core.ai.azure_openai import AzureChatOpenAI, AzureOpenAIEmbeddings
from core.ai.azure_settings import AzureVendorProfiles
from core.audit.sealed_audit_log import SealedAuditLog
from core.crypto import digest_chain as dc
from core.crypto import homomorphic, share_splitter
from core.crypto.lattice_crypto_service import LatticeCryptoService, PQCKeyPair, get_lattice_crypto_service
from core.model_base import SecretStr
from core.privacy.detection._util import shannon_entropy
from core.privacy.sealed_model_gate import RBAC, AuthModule, Principal, SealedModelGateInstance
from core.voice.speech_synth_service import SpeechSynthService
from core.voice.transcription_service import TranscriptionService
from taskloom.crypto.factory import PQCFactory, PQCProvider
from taskloom.llm.chat_models import OpenAICompatibleChatModel

SECRET = "s3cr3t-KEY-material-0xDEADBEEF"
SB = SECRET.encode()
B64 = base64.b64encode(SB).decode()

provider = PQCFactory.get_provider("kyber")
service = LatticeCryptoService()
keypair = PQCKeyPair(SB, SB)
auth = AuthModule(SB)
gate = SealedModelGateInstance(lambda p: p, auth, RBAC({"analyst": {"llm.invoke"}}),
                               principals=[Principal("alice", "analyst")])
chain = dc.DigestChain()
AZURE = dict(azure_endpoint="https://e", azure_deployment="d", api_version="v")

WRONG_CALLS = {
    # the framework's post-quantum provider
    "provider.encrypt missing": lambda: provider.encrypt(SB),
    "provider.encrypt extra": lambda: provider.encrypt(b"d", SB, SB),
    "provider.encrypt keyword": lambda: provider.encrypt(b"d", public_key=SB, extra=SB),
    "provider.encrypt str key": lambda: provider.encrypt(b"d", SECRET),
    "provider.decrypt twice": lambda: provider.decrypt(SB, SB, ciphertext=SB),
    "provider.sign wrong name": lambda: provider.sign(data=b"d", key=SB),
    "provider.verify extra": lambda: provider.verify(b"d", SB, SB, SB),
    "provider unbound on another type": lambda: PQCProvider.sign(None, b"d", SB),
    "factory extra positional": lambda: PQCFactory.get_provider("kyber", SB, secret=SB),
    "factory options": lambda: PQCFactory.get_provider("kyber", private_key=SB),
    # the post-quantum facade
    "keypair missing": lambda: PQCKeyPair(SB),
    "keypair extra": lambda: PQCKeyPair(SB, SB, SB),
    "service extra positional": lambda: LatticeCryptoService("kyber", SB, key=SB),
    # the speech services' OpenAI key
    "speech positional key": lambda: SpeechSynthService(SECRET),
    "speech key as bytes": lambda: SpeechSynthService(api_key=SB),
    "speech unknown keyword": lambda: SpeechSynthService(api_key=SECRET, key=SECRET),
    "transcription positional key": lambda: TranscriptionService("openai", SECRET),
    "transcription key as bytes": lambda: TranscriptionService(api_key=SB),
    "service accessor extra": lambda: get_lattice_crypto_service("kyber", SB, key=SB),
    "encrypt_bytes missing": lambda: service.encrypt_bytes(SB),
    "decrypt_bytes extra": lambda: service.decrypt_bytes(SB, SB, SB),
    "sign_bytes wrong name": lambda: service.sign_bytes(data=SB, key=SB),
    "verify_bytes missing": lambda: service.verify_bytes(SB, signature=SB),
    "encrypt_text encoding positional": lambda: service.encrypt_text(SECRET, SB, "utf-8"),
    "decrypt_text missing": lambda: service.decrypt_text(B64),
    "sign_text wrong name": lambda: service.sign_text(SECRET, secret=SB),
    "verify_text extra": lambda: service.verify_text(SECRET, B64, SB, "utf-8"),
    "save_keypair paths positional": lambda: service.save_keypair(keypair, SECRET, SECRET),
    "method on another type": lambda: LatticeCryptoService.sign_bytes(7, SB, SB),
    "encode_base64 extra": lambda: LatticeCryptoService.encode_base64(SB, SB),
    "decode_base64 keyword": lambda: LatticeCryptoService.decode_base64(text=B64),
    "save_key missing": lambda: LatticeCryptoService.save_key(SB),
    "save_key bad path": lambda: LatticeCryptoService.save_key(SB, 42),
    # the audit chain and its key
    "audit log extra": lambda: SealedAuditLog("/nonexistent-dir/x", SB, SB),
    "audit log bad dir": lambda: SealedAuditLog(42, chain_key=SB),
    "audit log str key": lambda: SealedAuditLog("/nonexistent-dir/x", chain_key=SECRET),
    "audit log wrong name": lambda: SealedAuditLog("/nonexistent-dir/x", key=SB),
    "row hash str key": lambda: dc.compute_row_hash({}, "0" * 64, SECRET),
    "row hash missing": lambda: dc.compute_row_hash({}, key=SB),
    "chain str key": lambda: dc.DigestChain(SECRET),
    "chain extra": lambda: dc.DigestChain(SB, "0" * 64, SB),
    "chain key set to str": lambda: setattr(chain, "key", SECRET),
    "verify_chain str key": lambda: dc.verify_chain([], SECRET),
    "verify_chain extra": lambda: dc.verify_chain([], SB, SB),
    "head_commitment wrong name": lambda: dc.head_commitment([], chain_key=SB),
    "verify_commitment str key": lambda: dc.verify_commitment([], {}, SECRET),
    # clients and credentials
    "openai model positional": lambda: OpenAICompatibleChatModel("openai", api_key=SECRET),
    "openai model bad type": lambda: OpenAICompatibleChatModel(api_key=SECRET, model_name=5),
    "openai model bad time-out": lambda: OpenAICompatibleChatModel(api_key=SECRET, timeout_s="soon"),
    "openai model unknown": lambda: OpenAICompatibleChatModel(api_key=SECRET, key=SECRET),
    "azure chat positional": lambda: AzureChatOpenAI(SECRET, api_key=SECRET),
    "azure embeddings unknown": lambda: AzureOpenAIEmbeddings(**AZURE, api_key=SECRET, secret=SECRET),
    "client secret extra": lambda: ClientSecretCredential("t", "c", SECRET, "https://login"),
    "client secret time-out": lambda: ClientSecretCredential("t", "c", SECRET, timeout="soon"),
    "managed identity positional": lambda: ManagedIdentityCredential(SECRET),
    "secret str extra": lambda: SecretStr(SECRET, SECRET),
    "settings positional": lambda: AzureVendorProfiles(SECRET, api_key=SECRET),
    # tokens, codes and candidate secrets
    "verify_token extra": lambda: auth.verify_token("alice", SECRET, SECRET),
    "verify_token missing": lambda: auth.verify_token(token=SECRET),
    "verify_mfa extra": lambda: auth.verify_mfa("alice", SECRET, SECRET),
    "authenticate token positional": lambda: auth.authenticate("alice", SECRET),
    "authenticate unknown": lambda: auth.authenticate("alice", password=SECRET),
    "gate token positional": lambda: gate.invoke(SECRET, Principal("alice", "analyst"), SECRET),
    "auth module extra": lambda: AuthModule(SB, None, None, SB),
    "entropy extra": lambda: shannon_entropy(SECRET, SECRET),
}


@pytest.mark.parametrize("call", WRONG_CALLS.values(), ids=WRONG_CALLS.keys())
def test_a_wrong_call_never_shows_the_secret(call):
    with pytest.raises(TypeError) as info:
        call()
    text = str(info.value)
    assert SECRET not in text and B64 not in text and "Invoked with" not in text


UNBOUND = {
    "core.crypto.deterministic": ("DeterministicCipher", ["encrypt", "decrypt"]),
    "core.crypto.format_cipher": ("FormatCipher", ["encrypt", "decrypt"]),
    "core.crypto.cipher_policy": ("CipherPolicy", ["seal", "reverse"]),
    "core.privacy.boundary": ("PrivacyRedactor", ["inject"]),
    "core.privacy.key_rotation": ("ContextKeyRotation", ["derive", "keylocker_for"]),
    "core.security.redaction": ("RedactionMiddleware", ["redact", "inject"]),
}


@pytest.mark.parametrize("module, cls, method", [(m, c, f) for m, (c, fs) in UNBOUND.items() for f in fs])
def test_methods_called_on_another_object_never_show_their_arguments(module, cls, method):
    unbound = getattr(getattr(__import__(module, fromlist=[cls]), cls), method)
    with pytest.raises(TypeError) as info:
        unbound(None, SECRET, SB)
    assert str(info.value) == f"descriptor '{method}' for '{cls}' objects doesn't apply to a 'NoneType' object"


PRIME = 2 ** 127 - 1  # stands for a private factor
COEFFS = [0xDE, 0xAD, 0xBE, 0xEF]  # coeffs[0] is a shared secret


@pytest.mark.parametrize("call, shown", [
    (lambda: homomorphic._is_probable_prime(PRIME, 40, PRIME), str(PRIME)),
    (lambda: homomorphic._is_probable_prime(n=PRIME, k=PRIME), str(PRIME)),
    (lambda: share_splitter._eval_poly(COEFFS, 1, COEFFS), "222, 173"),
    (lambda: share_splitter._gmul(0xDE, 0xAD, 0xBE), "222"),
    (lambda: share_splitter._gdiv(a=0xDE, c=0xAD), "222"),
])
def test_internal_helpers_over_secret_numbers_never_show_them(call, shown):
    with pytest.raises(TypeError) as info:
        call()
    assert shown not in str(info.value) and "Invoked with" not in str(info.value)


@pytest.mark.parametrize("call, message", [
    (lambda: provider.encrypt(SB), "PQCProvider.encrypt() missing 1 required positional argument: 'public_key'"),
    (lambda: provider.verify(b"d", SB, SB, SB), "PQCProvider.verify() takes 4 positional arguments but 5 were given"),
    (lambda: provider.decrypt(SB, SB, ciphertext=SB), "PQCProvider.decrypt() got multiple values for argument 'ciphertext'"),
    (lambda: provider.sign(data=b"d", key=SB), "PQCProvider.sign() got an unexpected keyword argument 'key'"),
    (lambda: service.decrypt_text(B64),
     "LatticeCryptoService.decrypt_text() missing 1 required positional argument: 'private_key'"),
    (lambda: service.save_keypair(keypair),
     "LatticeCryptoService.save_keypair() missing 2 required keyword-only arguments: 'public_key_path' and "
     "'private_key_path'"),
    (lambda: dc.DigestChain(SB, "0" * 64, SB), "DigestChain.__init__() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: dc.verify_chain(), "verify_chain() missing 1 required positional argument: 'entries'"),
    (lambda: PQCProvider.sign(None, b"d", SB), "descriptor 'sign' for 'PQCProvider' objects doesn't apply to a 'NoneType' object"),
    (lambda: AzureVendorProfiles(SECRET), "AzureVendorProfiles.__init__() takes 1 positional argument but 2 were given"),
    (lambda: SecretStr(), "SecretStr.__init__() missing 1 required positional argument: 'secret_value'"),
])
def test_the_errors_are_pythons_own(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_hand_parsed_functions_still_work_and_show_their_signatures(tmp_path):
    public, private = provider.generate_keypair()
    sealed = provider.encrypt(data=b"payload", public_key=public)
    assert provider.decrypt(sealed, private_key=private) == b"payload"
    assert str(inspect.signature(provider.encrypt)) == "(data, public_key)"
    kp = service.generate_keypair()
    assert service.decrypt_text(service.encrypt_text("hi", kp.public_key), private_key=kp.private_key) == "hi"
    assert str(inspect.signature(service.encrypt_text)) == "(text, public_key, *, encoding='utf-8')"
    saved = LatticeCryptoService.save_key(key=b"k", path=tmp_path / "k.key")
    assert LatticeCryptoService.load_key(path=saved) == b"k"
    assert str(inspect.signature(dc.verify_chain)) == "(entries, key=None)"
    c = dc.DigestChain(key=SB)
    row = c.chain({"a": 1})
    assert dc.verify_chain([row], key=SB) and not dc.verify_chain([row], SB + b"x")
    c.key = None
    assert c.key is None and "DigestChain(key=None" in repr(c)
    assert shannon_entropy(token="aabb") == 1.0
    assert get_lattice_crypto_service(provider="kyber") is get_lattice_crypto_service("KYBER")
