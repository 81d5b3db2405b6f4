import dataclasses
import hashlib
import hmac
import re
import time

import pytest

from core.errors import VeltraneError
from core.privacy.sealed_model_gate import (
    RBAC,
    AuthError,
    AuthModule,
    AuthzError,
    Principal,
    SealedModelGateInstance,
)

SECRET = b"gate-secret-0123456789"
ALICE_FP = "AB:CD:EF:01"
BOB_FP = "12:34:56:78"


def forged(principal_id, expiry, secret=SECRET):
    mac = hmac.new(secret, principal_id.encode() + b"\0" + str(expiry).encode(), hashlib.sha256).hexdigest()
    return f"{expiry}.{mac}"


class Mfa:
    def __init__(self, good="123456"):
        self.good, self.calls = good, []

    def __call__(self, principal_id, code):
        self.calls.append((principal_id, code))
        return code == self.good


class Model:
    def __init__(self):
        self.prompts = []

    def __call__(self, prompt):
        self.prompts.append(prompt)
        return f"reply to {prompt}"


@pytest.fixture
def auth():
    return AuthModule(SECRET, {"alice": [ALICE_FP], "bob": {BOB_FP}}, Mfa())


def gate(auth, model=None, **kw):
    rbac = RBAC({"analyst": {"llm.invoke"}, "guest": set(), "auditor": ["logs.read"]})
    principals = [Principal("alice", "analyst"), Principal("bob", "guest"), Principal("carol", "auditor")]
    return SealedModelGateInstance(model or Model(), auth, rbac, principals=principals, **kw)


def test_tokens_carry_an_expiry_under_the_mac(auth):
    token = auth.issue_token("alice")
    expiry, mac = token.split(".")
    assert re.fullmatch(r"[0-9a-f]{64}", mac)
    assert 0 < int(expiry) - time.time() <= 86400 + 1
    assert token == forged("alice", int(expiry))
    assert auth.verify_token("alice", token)
    assert not auth.verify_token("bob", token)
    assert not auth.verify_token("alice", None) and not auth.verify_token("alice", "")
    assert not auth.verify_token("alice", forged("alice", int(expiry), secret=b"another-secret-123456"))
    assert not auth.verify_token("alice", f"{int(expiry) + 999}.{mac}")   # expiry cannot be stretched


def test_an_expired_token_is_refused(auth):
    assert auth.verify_token("alice", forged("alice", int(time.time()) + 60))
    past = forged("alice", int(time.time()) - 1)
    assert not auth.verify_token("alice", past)
    with pytest.raises(AuthError, match="^authentication failed for principal 'alice'$"):
        auth.authenticate("alice", token=past)


def test_ttl_setting():
    short = AuthModule(SECRET, token_ttl_s=5)
    assert short.token_ttl_s == 5 and AuthModule(SECRET).token_ttl_s == 86400
    assert int(short.issue_token("x").split(".")[0]) <= time.time() + 6
    for bad in (0, -1, float("inf"), float("nan")):
        with pytest.raises(ValueError):
            AuthModule(SECRET, token_ttl_s=bad)


@pytest.mark.parametrize("secret", [b"", b"short", b"x" * 15])
def test_empty_or_short_secrets_are_refused(secret):
    with pytest.raises(ValueError, match="token_secret must be at least 16 bytes"):
        AuthModule(secret)


def test_certificates_are_bound_to_their_principal(auth):
    assert auth.verify_cert("alice", ALICE_FP)
    assert not auth.verify_cert("alice", BOB_FP)             # bob's certificate is not alice's
    assert not auth.verify_cert("alice", ALICE_FP.lower())   # exact, case-sensitive
    assert not auth.verify_cert("mallory", ALICE_FP)
    with pytest.raises(AuthError):
        auth.authenticate("alice", cert_fp=BOB_FP)


def test_any_one_factor_with_the_default_setting(auth):
    mfa = Mfa()
    module = AuthModule(SECRET, {"alice": [ALICE_FP]}, mfa)
    assert module.authenticate("alice", token="0.bad", cert_fp=ALICE_FP, mfa_code="123456") is True
    assert mfa.calls == []                                   # the certificate was enough
    assert module.authenticate("alice", mfa_code="123456") is True
    assert mfa.calls == [("alice", "123456")]
    with pytest.raises(AuthError, match="^authentication failed for principal 'alice'$"):
        module.authenticate("alice")
    with pytest.raises(AuthError):
        AuthModule(SECRET).authenticate("alice", mfa_code="123456")   # no verifier: MFA never verifies


def test_two_factors_when_configured():
    module = AuthModule(SECRET, {"alice": [ALICE_FP]}, Mfa(), required_factors=2)
    token = module.issue_token("alice")
    with pytest.raises(AuthError):
        module.authenticate("alice", token=token)
    with pytest.raises(AuthError):
        module.authenticate("alice", token=token, mfa_code="000000")
    assert module.authenticate("alice", token=token, mfa_code="123456")
    assert module.authenticate("alice", cert_fp=ALICE_FP, mfa_code="123456")
    with pytest.raises(ValueError):
        AuthModule(SECRET, required_factors=2)               # only tokens are configured
    with pytest.raises(ValueError):
        AuthModule(SECRET, {"a": ["f"]}, Mfa(), required_factors=4)


def test_verifier_errors_pass_unchanged():
    def broken(principal_id, code):
        raise ConnectionError("otp service down")

    with pytest.raises(ConnectionError):
        AuthModule(SECRET, mfa_verifier=broken).authenticate("alice", mfa_code="1")


def test_tables_are_copied_at_construction():
    certs = {"alice": [ALICE_FP]}
    roles = {"analyst": {"llm.invoke"}}
    auth, rbac = AuthModule(SECRET, certs), RBAC(roles)
    certs["alice"].append(BOB_FP)
    certs["bob"] = [BOB_FP]
    roles["analyst"].add("admin")
    roles["guest"] = {"llm.invoke"}
    assert not auth.verify_cert("alice", BOB_FP) and not auth.verify_cert("bob", BOB_FP)
    assert rbac.allowed("analyst", "llm.invoke") and not rbac.allowed("analyst", "admin")
    assert not rbac.allowed("guest", "llm.invoke") and not rbac.allowed("nobody", "llm.invoke")


def test_fingerprints_must_be_bound_to_ids():
    with pytest.raises(TypeError):
        AuthModule(SECRET, [ALICE_FP])
    with pytest.raises(TypeError):
        AuthModule(SECRET, {"alice": ALICE_FP})


def test_invoke_calls_the_model_once_for_an_allowed_principal(auth):
    model = Model()
    g = gate(auth, model)
    assert g.invoke("hello", Principal("alice", "analyst"), token=auth.issue_token("alice")) == "reply to hello"
    assert model.prompts == ["hello"]


def test_a_role_without_the_permission_is_refused_before_the_model(auth):
    model = Model()
    with pytest.raises(AuthzError) as err:
        gate(auth, model).invoke("hi", Principal("bob", "guest"), cert_fp=BOB_FP)
    assert str(err.value) == "role 'guest' lacks 'llm.invoke'"
    assert model.prompts == []


def test_a_forged_role_is_refused(auth):
    model = Model()
    g = gate(auth, model)
    with pytest.raises(AuthzError, match="^role 'analyst' is not granted to principal 'bob'$"):
        g.invoke("hi", Principal("bob", "analyst"), cert_fp=BOB_FP)
    with pytest.raises(AuthzError, match="^principal 'mallory' is not registered$"):
        g.invoke("hi", Principal("mallory", "analyst"), token=auth.issue_token("mallory"))
    assert model.prompts == []


def test_authentication_comes_before_the_role(auth):
    with pytest.raises(AuthError):
        gate(auth).invoke("hi", Principal("mallory", "analyst"), token="1.abc")
    with pytest.raises(AuthError):
        gate(auth).invoke("hi", Principal("alice", "analyst"), cert_fp=BOB_FP)


def test_another_required_permission(auth):
    g = gate(auth, required_permission="logs.read")
    assert g.required_permission == "logs.read"
    assert g.invoke("q", Principal("carol", "auditor"), token=auth.issue_token("carol")) == "reply to q"
    with pytest.raises(AuthzError, match="^role 'analyst' lacks 'logs.read'$"):
        g.invoke("q", Principal("alice", "analyst"), cert_fp=ALICE_FP)


def test_registry_refuses_two_roles_for_one_id(auth):
    with pytest.raises(ValueError):
        SealedModelGateInstance(Model(), auth, RBAC({}), principals=[Principal("a", "x"), Principal("a", "y")])


def test_model_errors_pass_unchanged(auth):
    def model(prompt):
        raise TimeoutError("model busy")

    with pytest.raises(TimeoutError):
        gate(auth, model).invoke("hi", Principal("alice", "analyst"), cert_fp=ALICE_FP)


def test_exception_kinds_and_principal_record():
    assert AuthError.__bases__ == (VeltraneError,) and AuthzError.__bases__ == (VeltraneError,)
    assert VeltraneError.__bases__ == (Exception,)
    assert not issubclass(AuthzError, AuthError)
    assert AuthError.__doc__ == "Authentication failed." and AuthzError.__doc__ == "Authorization (RBAC) denied."
    p = Principal("alice", "analyst")
    assert p == Principal(id="alice", role="analyst") and len({p, Principal("alice", "analyst")}) == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.role = "admin"
    assert "gate-secret" not in repr(AuthModule(SECRET))
