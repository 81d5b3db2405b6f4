"""Secrets and limits on every HTTP exchange: the Azure clients, the token requests and the
OpenAI-compatible model, against local peers that misbehave."""
import json
import math
import time
import types

import pytest

from core.ai import cloud_model_factory as factory
from core.ai.azure_identity import ClientSecretCredential, ManagedIdentityCredential
from core.ai.azure_openai import AzureChatOpenAI, AzureOpenAIEmbeddings
from core.ai.azure_settings import AzureVendorProfiles
from taskloom.llm.chat_models import OpenAICompatibleChatModel

KEY = "sk-azure-very-secret-0123456789"
COMPLETION = {"id": "c1", "choices": [{"message": {"role": "assistant", "content": "Filed."}}]}


def azure_chat(url, **kw):
    args = dict(azure_endpoint=url, azure_deployment="d", api_version="v", api_key=KEY, max_retries=0)
    args.update(kw)
    return AzureChatOpenAI(**args)


def openai_model(url, **kw):
    args = dict(base_url=url, model_name="m", api_key=KEY)
    args.update(kw)
    return OpenAICompatibleChatModel(**args)


CLIENTS = [pytest.param(azure_chat, id="azure"), pytest.param(openai_model, id="openai-compatible")]


# ------------------------------------------------------------ error texts

@pytest.mark.parametrize("make", CLIENTS)
def test_a_key_straddling_the_cut_is_scrubbed_before_it(http_server, make):
    body = ("x" * 290 + KEY + " was refused").encode()  # the key spans byte 300
    http_server.answer = lambda r: (500, body, None)
    with pytest.raises(RuntimeError) as info:
        make(http_server.url).invoke("hi")
    message = str(info.value)
    assert "HTTP 500" in message and "***" in message
    assert KEY[:6] not in message and "x" * 290 in message


@pytest.mark.parametrize("make", CLIENTS)
@pytest.mark.parametrize("body, tail", [
    (b"a" * 299 + "\u00e9".encode() * 10, "a"),             # the cut falls inside a character
    (b"bad \xff\xfe reply", "bad \ufffd\ufffd reply"),      # not UTF-8 at all
    (json.dumps({"error": {"message": "bad \ud800 key"}}).encode(), "bad \ufffd key"),  # escaped lone surrogate
    (json.dumps({"error": "no \udfff"}).encode(), "no \ufffd"),
], ids=["cut-inside-a-character", "not-utf8", "escaped-surrogate-message", "escaped-surrogate-error"])
def test_error_texts_that_are_not_clean_utf8_give_the_clients_own_error(http_server, make, body, tail):
    http_server.answer = lambda r: (500, body, None)
    with pytest.raises(RuntimeError) as info:
        make(http_server.url).invoke("hi")
    assert not isinstance(info.value, UnicodeError)
    message = str(info.value)
    assert message.endswith(tail)
    assert len(message.split(": ", 1)[1].encode()) <= 300


def test_token_endpoint_error_texts_are_scrubbed_and_valid(http_server):
    secret = "client-secret-value"
    http_server.answer = lambda r: (401, json.dumps({"error_description": f"secret {secret} \udc80"}).encode(), None)
    with pytest.raises(PermissionError) as info:
        ClientSecretCredential("t1", "app", secret, authority=http_server.url).get_token("s")
    assert secret not in str(info.value) and str(info.value).endswith("secret *** \ufffd")


# ------------------------------------------------------- header injection

EVIL = "abc\r\nX-Injected: yes"


@pytest.mark.parametrize("value", [EVIL, "abc\nX-Injected: yes", "abc\rdef", "abc\x00def"])
def test_keys_holding_cr_lf_or_nul_are_refused(http_server, value):
    with pytest.raises(ValueError, match="api_key must not contain") as info:
        azure_chat(http_server.url, api_key=value)
    assert value not in str(info.value)
    with pytest.raises(ValueError, match="api_key must not contain"):
        openai_model(http_server.url, api_key=value)
    with pytest.raises(ValueError, match="api_key must not contain"):
        AzureOpenAIEmbeddings(azure_endpoint=http_server.url, azure_deployment="e", api_version="v", api_key=value)
    assert http_server.requests == []


def test_a_token_from_a_provider_holding_cr_lf_is_never_sent(http_server):
    http_server.answer = lambda r: (200, COMPLETION, None)
    model = azure_chat(http_server.url, api_key=None, azure_ad_token_provider=lambda: EVIL)
    with pytest.raises(ValueError, match="must not contain CR, LF or NUL"):
        model.invoke("hi")
    assert http_server.requests == []


def test_a_token_endpoint_reply_holding_cr_lf_is_refused(http_server):
    def answer(request):
        if request.path.endswith("/token"):
            return 200, {"access_token": EVIL, "expires_in": 3600}, None
        return 200, COMPLETION, None

    http_server.answer = answer
    credential = ClientSecretCredential("t1", "app", "s3cret", authority=http_server.url)
    with pytest.raises(RuntimeError, match="CR, LF or NUL") as info:
        credential.get_token("s/.default")
    assert "X-Injected" not in str(info.value)


def test_managed_identity_header_holding_cr_lf_is_refused(http_server, monkeypatch):
    monkeypatch.setenv("IDENTITY_ENDPOINT", http_server.url + "/msi/token")
    monkeypatch.setenv("IDENTITY_HEADER", EVIL)
    with pytest.raises(ValueError, match="IDENTITY_HEADER must not contain"):
        ManagedIdentityCredential().get_token("https://x/.default")
    assert http_server.requests == []


# --------------------------------------------------------------- protocols

def test_only_http_and_https_are_spoken(tmp_path):
    # A file URL would otherwise be read as the reply.
    (tmp_path / "chat").mkdir()
    (tmp_path / "chat" / "completions").write_text(json.dumps(COMPLETION))
    with pytest.raises(OSError) as info:
        openai_model("file://" + str(tmp_path)).invoke("hi")
    assert "protocol" in str(info.value).lower()
    target = tmp_path / "openai" / "deployments" / "d"
    target.mkdir(parents=True)
    (target / "chat").mkdir()
    (target / "chat" / "completions").write_text(json.dumps(COMPLETION))
    with pytest.raises(OSError) as info:
        azure_chat("file://" + str(tmp_path)).invoke("hi")
    assert "protocol" in str(info.value).lower()


# ------------------------------------------------------------- reply cap

@pytest.mark.parametrize("make", CLIENTS)
def test_reply_bodies_are_capped_by_the_setting(http_server, monkeypatch, make):
    big = dict(COMPLETION, padding="p" * 5000)
    http_server.answer = lambda r: (200, big, None)
    assert make(http_server.url).invoke("hi").content == "Filed."
    monkeypatch.setenv("VT_HTTP_MAX_REPLY_BYTES", "1000")
    with pytest.raises(OSError, match="limit of 1000 bytes"):
        make(http_server.url).invoke("hi")
    monkeypatch.setenv("VT_HTTP_MAX_REPLY_BYTES", "lots")
    with pytest.raises(ValueError, match="VT_HTTP_MAX_REPLY_BYTES"):
        make(http_server.url).invoke("hi")


def test_a_streamed_reply_without_a_length_is_capped_too(monkeypatch):
    import socket
    import threading

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()

    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
            try:
                for _ in range(200):
                    conn.sendall(b" " * 1000)
            except OSError:
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    monkeypatch.setenv("VT_HTTP_MAX_REPLY_BYTES", "4096")
    url = f"http://127.0.0.1:{listener.getsockname()[1]}"
    with pytest.raises(OSError, match="limit of 4096 bytes"):
        azure_chat(url).invoke("hi")
    thread.join(10)
    listener.close()


# --------------------------------------------------------------- time-outs

@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf, 0.0, -1.0, 1e300, 86400.5])
def test_non_finite_or_absurd_time_outs_are_refused(bad):
    with pytest.raises(ValueError, match="timeout"):
        azure_chat("http://127.0.0.1:9", timeout=bad)
    with pytest.raises(ValueError, match="timeout"):
        openai_model("http://127.0.0.1:9", timeout_s=bad)
    with pytest.raises(ValueError, match="timeout"):
        ClientSecretCredential("t1", "app", "s", timeout=bad)
    with pytest.raises(ValueError, match="timeout"):
        ManagedIdentityCredential(timeout=bad)


def test_token_requests_use_the_configured_time_out(http_server, monkeypatch):
    def slow(request):
        time.sleep(3)
        return 200, {"access_token": "t", "expires_in": 3600}, None

    http_server.answer = slow
    monkeypatch.setenv("AZURE_CLIENT_SECRET", "s3cret")
    azure = AzureVendorProfiles(endpoint=http_server.url, chat_deployment="d", auth_mode="client_secret",
                                tenant_id="t1", client_id="app", aad_authority_host=http_server.url,
                                timeout_seconds=0.3, max_retries=0)
    provider = factory._bearer_token_provider(azure)
    with pytest.raises(TimeoutError):
        provider()
    monkeypatch.setenv("IDENTITY_ENDPOINT", http_server.url + "/msi/token")
    monkeypatch.setenv("IDENTITY_HEADER", "h")
    mi = factory._bearer_token_provider(AzureVendorProfiles(
        endpoint=http_server.url, chat_deployment="d", auth_mode="managed_identity", timeout_seconds=0.3))
    with pytest.raises(TimeoutError):
        mi()
    assert factory.build_azure_chat(types.SimpleNamespace(azure_openai=azure)).timeout == 0.3


@pytest.mark.parametrize("expires_in", [1e300, -1e300, 2**70, 1.5e19])
def test_any_stated_lifetime_gives_the_whole_expiry_python_would(http_server, expires_in):
    http_server.answer = lambda request: (200, {"access_token": "t", "expires_in": expires_in}, None)
    before = time.time()
    token = ClientSecretCredential("t1", "app", "s3cret", authority=http_server.url).get_token("s/.default")
    assert type(token.expires_on) is int
    # The sum is a float (now + lifetime) and its int() is exact: no wrap, no clamp to 64 bits.
    assert abs(token.expires_on - int(before + expires_in)) <= max(5, abs(expires_in) * 1e-15)
    assert repr(token) == f"AccessToken(token='***', expires_on={token.expires_on})"
