import logging
import subprocess
import sys
import textwrap
import types

import pytest

from core.ai import cloud_model_factory as factory
from core.ai.azure_identity import BearerTokenProvider, ClientSecretCredential, ManagedIdentityCredential
from core.ai.azure_openai import AzureChatOpenAI, AzureOpenAIEmbeddings
from core.ai.azure_settings import (
    AzureAuthMode,
    AzureProviderError,
    AzureVendorProfiles,
    ProviderFallbackViolation,
    assert_provider_allowed,
)
from core.ai.cloud_model_factory import (
    AzureProviderNotConfiguredError,
    build_azure_chat,
    build_azure_embeddings,
    resolve_azure_config,
)
from core.config import VTConfig

API_KEY = "sk-azure-very-secret-0123456789"
CLIENT_SECRET = "client-secret-~!@ shh"
TOKEN = "eyJ0eXAi.token-value.sig"
NOT_CONFIGURED = ("Azure is the selected provider but [azure_openai] is not configured; refusing to fall back to "
                  "another provider (fail closed)")
NOT_VALID = "azure_openai is present but is not a valid AzureVendorProfiles"
NO_EMBEDDINGS = "Azure embeddings requested but embedding_deployment is not configured"
CLIENT_ARGS = ["azure_endpoint", "azure_deployment", "api_version", "timeout", "max_retries"]


def settings(**overrides):
    values = dict(endpoint="https://acme.openai.azure.us", chat_deployment="gpt-4o-gov", api_key=API_KEY,
                  embedding_deployment="embed-3", timeout_seconds=42.5, max_retries=1)
    values.update(overrides)
    return AzureVendorProfiles(**values)


def config(azure):
    return types.SimpleNamespace(azure_openai=azure)


class Recorder:
    """A client type that keeps what it was built with."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Recorder.built.append(kwargs)


@pytest.fixture(autouse=True)
def _clean(monkeypatch):
    Recorder.built = []
    for name in ("AZURE_CLIENT_SECRET", "IDENTITY_ENDPOINT", "IDENTITY_HEADER"):
        monkeypatch.delenv(name, raising=False)


# ----------------------------------------------------------- fail closed

@pytest.mark.parametrize("cfg, message", [
    (object(), NOT_CONFIGURED),
    (config(None), NOT_CONFIGURED),
    (VTConfig(), NOT_CONFIGURED),
    (config({"endpoint": "https://x", "chat_deployment": "d", "api_key": "k"}), NOT_VALID),
    (config(types.SimpleNamespace(endpoint="https://x", chat_deployment="d")), NOT_VALID),
])
def test_refuses_without_approved_settings(cfg, message):
    for call in (resolve_azure_config, build_azure_chat, build_azure_embeddings):
        with pytest.raises(AzureProviderNotConfiguredError) as info:
            call(cfg) if call is resolve_azure_config else call(cfg, client_cls=Recorder)
        assert str(info.value) == message
        assert isinstance(info.value, AzureProviderError) and isinstance(info.value, RuntimeError)
    assert Recorder.built == []


def test_resolve_returns_the_settings_themselves():
    azure = settings()
    assert resolve_azure_config(config(azure)) is azure
    vt = VTConfig.model_validate({"azure_openai": {"endpoint": "https://e", "chat_deployment": "d"}})
    assert resolve_azure_config(vt) is vt.azure_openai


@pytest.mark.parametrize("requested", ["openai", "anthropic", "", None, "azure openai"])
def test_another_provider_is_refused_before_anything_is_built(requested):
    for build in (build_azure_chat, build_azure_embeddings):
        with pytest.raises(ProviderFallbackViolation) as info:
            build(config(settings(embedding_deployment=None)), requested_provider=requested, client_cls=Recorder)
        assert "no fallback to another provider is authorized (fail closed)" in str(info.value)
    assert Recorder.built == []
    with pytest.raises(ProviderFallbackViolation):
        assert_provider_allowed(settings(), requested)


@pytest.mark.parametrize("requested", ["azure", "Azure", " azure_openai ", "AZURE-OPENAI"])
def test_azure_names_are_allowed(requested):
    assert_provider_allowed(settings(), requested)
    assert build_azure_chat(config(settings()), requested_provider=requested, client_cls=Recorder)


def test_embeddings_need_their_own_deployment():
    for missing in (None, ""):
        with pytest.raises(AzureProviderNotConfiguredError) as info:
            build_azure_embeddings(config(settings(embedding_deployment=missing)), client_cls=Recorder)
        assert str(info.value) == NO_EMBEDDINGS
    # The chat builder never looks at the embedding deployment.
    assert build_azure_chat(config(settings(embedding_deployment=None)), client_cls=Recorder)


def test_the_client_type_may_fail_and_nothing_else_is_tried():
    def broken(**kwargs):
        raise ConnectionError("deployment unreachable")

    with pytest.raises(ConnectionError, match="deployment unreachable"):
        build_azure_chat(config(settings()), client_cls=broken)


# ------------------------------------------------------- client arguments

def test_key_authentication_arguments():
    azure = settings()
    client = build_azure_chat(config(azure), client_cls=Recorder)
    assert list(client.kwargs) == CLIENT_ARGS + ["api_key"]
    assert client.kwargs["azure_endpoint"] == "https://acme.openai.azure.us"
    assert client.kwargs["azure_deployment"] == "gpt-4o-gov" and client.kwargs["api_version"] == azure.api_version
    assert client.kwargs["timeout"] == 42.5 and client.kwargs["max_retries"] == 1
    assert client.kwargs["api_key"] is azure.api_key and API_KEY not in repr(client.kwargs)
    emb = build_azure_embeddings(config(azure), client_cls=Recorder)
    assert emb.kwargs["azure_deployment"] == "embed-3" and "azure_ad_token_provider" not in emb.kwargs


@pytest.mark.parametrize("mode, credential_type", [("managed_identity", ManagedIdentityCredential),
                                                    ("client_secret", ClientSecretCredential)])
def test_token_authentication_arguments(mode, credential_type):
    azure = settings(auth_mode=mode, tenant_id="contoso-gov", client_id="app-123")
    assert azure.auth_mode is AzureAuthMode(mode)
    client = build_azure_chat(config(azure), client_cls=Recorder)
    assert list(client.kwargs) == CLIENT_ARGS + ["azure_ad_token_provider"]
    provider = client.kwargs["azure_ad_token_provider"]
    assert isinstance(provider, BearerTokenProvider) and callable(provider)
    assert credential_type.__name__ + "(" in repr(provider) and "app-123" in repr(provider)
    assert "scope='https://cognitiveservices.azure.com/.default'" in repr(provider)


# --------------------------------------------------------- token requests

def token_reply(request):
    return 200, {"token_type": "Bearer", "expires_in": 3599, "access_token": TOKEN}, None


def test_client_secret_token_request(http_server, monkeypatch):
    http_server.answer = token_reply
    monkeypatch.setenv("AZURE_CLIENT_SECRET", CLIENT_SECRET)
    azure = settings(auth_mode="client_secret", tenant_id="contoso-gov", client_id="app-123",
                     aad_authority_host=http_server.url + "/", token_scope="https://cognitiveservices.azure.us/.default")
    provider = factory._bearer_token_provider(azure)
    assert provider() == TOKEN and provider() == TOKEN  # the second comes from the cache
    (req,) = http_server.requests
    assert (req.method, req.path) == ("POST", "/contoso-gov/oauth2/v2.0/token")
    assert req.headers["content-type"] == "application/x-www-form-urlencoded"
    assert req.form() == {"grant_type": "client_credentials", "client_id": "app-123", "client_secret": CLIENT_SECRET,
                          "scope": "https://cognitiveservices.azure.us/.default"}


def test_unset_client_secret_is_sent_empty_and_never_falls_back_to_the_key(http_server):
    http_server.answer = lambda r: (401, {"error": "invalid_client",
                                          "error_description": "AADSTS7000215: Invalid client secret provided."}, None)
    azure = settings(auth_mode="client_secret", tenant_id="t1", client_id="app", aad_authority_host=http_server.url)
    client = build_azure_chat(config(azure), client_cls=Recorder)
    assert "api_key" not in client.kwargs
    with pytest.raises(PermissionError, match="HTTP 401: AADSTS7000215"):
        client.kwargs["azure_ad_token_provider"]()
    assert http_server.requests[0].form()["client_secret"] == ""


def test_managed_identity_token_request(http_server, monkeypatch):
    http_server.answer = lambda r: (200, {"access_token": TOKEN, "expires_on": "4102444800",
                                          "resource": r.query["resource"]}, None)
    monkeypatch.setenv("IDENTITY_ENDPOINT", http_server.url + "/msi/token")
    monkeypatch.setenv("IDENTITY_HEADER", "identity-header-secret")
    azure = settings(auth_mode="managed_identity", client_id="mi-client")
    provider = build_azure_chat(config(azure), client_cls=Recorder).kwargs["azure_ad_token_provider"]
    assert provider() == TOKEN
    (req,) = http_server.requests
    assert (req.method, req.path) == ("GET", "/msi/token")
    assert req.query == {"api-version": "2019-08-01", "resource": "https://cognitiveservices.azure.com",
                         "client_id": "mi-client"}
    assert req.headers["x-identity-header"] == "identity-header-secret"
    assert ManagedIdentityCredential().get_token("https://x/.default").expires_on == 4102444800
    assert "client_id" not in http_server.requests[-1].query


def test_token_replies_without_a_token_fail(http_server):
    http_server.answer = lambda r: (200, {"token_type": "Bearer"}, None)
    cred = ClientSecretCredential("t1", "app", CLIENT_SECRET, authority=http_server.url)
    with pytest.raises(RuntimeError, match="sent no access_token"):
        cred.get_token("s/.default")
    with pytest.raises(ValueError):
        ClientSecretCredential("../evil", "app", CLIENT_SECRET)


# ------------------------------------------------------ the real clients

def chat_reply(request):
    if request.path.endswith("/oauth2/v2.0/token"):
        return token_reply(request)
    return 200, {"id": "chatcmpl-1", "choices": [{"message": {"role": "assistant", "content": "Filed."}}]}, None


def test_chat_over_http_with_a_key(http_server):
    http_server.answer = chat_reply
    model = build_azure_chat(config(settings(endpoint=http_server.url + "/", api_version="2024-10-21")))
    assert isinstance(model, AzureChatOpenAI)
    assert (model.azure_deployment, model.timeout, model.max_retries) == ("gpt-4o-gov", 42.5, 1)
    reply = model.invoke([{"role": "system", "content": "Be brief."}, {"role": "user", "content": "File it."}])
    assert reply.content == "Filed."
    (req,) = http_server.requests
    assert (req.method, req.path) == ("POST", "/openai/deployments/gpt-4o-gov/chat/completions")
    assert req.query == {"api-version": "2024-10-21"}
    assert req.headers["api-key"] == API_KEY and "authorization" not in req.headers
    assert req.json()["messages"] == [{"role": "system", "content": "Be brief."},
                                      {"role": "user", "content": "File it."}]


def test_chat_over_http_with_an_entra_token(http_server, monkeypatch):
    http_server.answer = chat_reply
    monkeypatch.setenv("AZURE_CLIENT_SECRET", CLIENT_SECRET)
    azure = settings(endpoint=http_server.url, auth_mode="client_secret", tenant_id="t1", client_id="app",
                     aad_authority_host=http_server.url)
    model = build_azure_chat(config(azure))
    assert model.invoke("hello").content == "Filed." and model.invoke("again").content == "Filed."
    token_requests = [r for r in http_server.requests if r.path.endswith("/token")]
    chat_requests = [r for r in http_server.requests if r.path.endswith("/chat/completions")]
    assert len(token_requests) == 1 and len(chat_requests) == 2
    assert all(r.headers["authorization"] == "Bearer " + TOKEN and "api-key" not in r.headers for r in chat_requests)


def test_embeddings_over_http(http_server):
    def answer(request):
        assert request.json() == {"input": ["alpha", "beta"]}
        return 200, {"data": [{"index": 1, "embedding": [0.0, 1.0]}, {"index": 0, "embedding": [1.0, 0.5]}]}, None

    http_server.answer = answer
    emb = build_azure_embeddings(config(settings(endpoint=http_server.url)))
    assert isinstance(emb, AzureOpenAIEmbeddings)
    assert emb.embed_documents(["alpha", "beta"]) == [[1.0, 0.5], [0.0, 1.0]]
    assert http_server.requests[0].path == "/openai/deployments/embed-3/embeddings"
    assert http_server.requests[0].headers["api-key"] == API_KEY


def test_throttling_is_retried_up_to_max_retries(http_server):
    replies = iter([(429, {"error": {"message": "slow down"}}, {"Retry-After": "0"}),
                    (503, {"error": {"message": "busy"}}, {"Retry-After": "0"})])
    http_server.answer = lambda r: next(replies, None) or chat_reply(r)
    model = AzureChatOpenAI(azure_endpoint=http_server.url, azure_deployment="d", api_version="v", api_key=API_KEY,
                            max_retries=2)
    assert model.invoke("x").content == "Filed." and len(http_server.requests) == 3
    http_server.answer = lambda r: (429, {"error": {"message": "slow down"}}, {"Retry-After": "0"})
    once = AzureChatOpenAI(azure_endpoint=http_server.url, azure_deployment="d", api_version="v", api_key=API_KEY,
                           max_retries=0)
    with pytest.raises(RuntimeError, match="HTTP 429: slow down"):
        once.invoke("x")
    assert len(http_server.requests) == 4


def test_no_secret_in_reprs_errors_or_logs(http_server, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    http_server.answer = lambda r: (401, {"error": {"message": f"key {API_KEY} rejected"}}, None)
    model = build_azure_chat(config(settings(endpoint=http_server.url)))
    with pytest.raises(PermissionError) as info:
        model.invoke("x")
    assert API_KEY not in str(info.value) and "***" in str(info.value)
    assert API_KEY not in repr(model) and API_KEY not in repr(settings())
    with pytest.raises(TypeError) as info:
        ClientSecretCredential("t1", "app", CLIENT_SECRET, bogus=1)
    assert CLIENT_SECRET not in str(info.value)
    with pytest.raises(TypeError) as info:
        AzureChatOpenAI(azure_endpoint="https://e", azure_deployment="d", api_version="v", api_key=API_KEY, extra=1)
    assert API_KEY not in str(info.value)
    with pytest.raises(ValueError):
        AzureChatOpenAI(azure_endpoint="https://e", azure_deployment="d", api_version="v")  # no credential at all
    cred = ClientSecretCredential("t1", "app", CLIENT_SECRET, authority=http_server.url)
    http_server.answer = lambda r: (400, {"error_description": "bad secret " + CLIENT_SECRET}, None)
    with pytest.raises(PermissionError) as info:
        cred.get_token("s")
    assert CLIENT_SECRET not in str(info.value) and CLIENT_SECRET not in repr(cred)
    http_server.answer = token_reply
    token = cred.get_token("s")
    assert token.token == TOKEN and TOKEN not in repr(token)
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert API_KEY not in text and CLIENT_SECRET not in text and TOKEN not in text


def test_key_mode_with_own_client_type_loads_neither_identity_nor_default_clients():
    script = textwrap.dedent("""
        import sys
        from core.ai.cloud_model_factory import build_azure_chat
        from core.ai.azure_settings import AzureVendorProfiles
        class Cfg:
            azure_openai = AzureVendorProfiles(endpoint="https://e", chat_deployment="d", api_key="k")
        kwargs = build_azure_chat(Cfg(), client_cls=lambda **kw: kw)
        print(sorted(kwargs), "core.ai.azure_identity" in sys.modules, "core.ai.azure_openai" in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.strip() == ("['api_key', 'api_version', 'azure_deployment', 'azure_endpoint', 'max_retries', 'timeout'] "
                           "False False")


CTRL_C_WHILE_BACKING_OFF = r"""
import http.server, json, os, signal, threading, time
from core.ai.azure_openai import AzureChatOpenAI

class Throttle(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = json.dumps({"error": {"message": "slow down"}}).encode()
        self.send_response(429)
        self.send_header("Retry-After", "60")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Throttle)
threading.Thread(target=server.serve_forever, daemon=True).start()
model = AzureChatOpenAI(azure_endpoint=f"http://127.0.0.1:{server.server_address[1]}", azure_deployment="d",
                        api_version="v", api_key="k", max_retries=2)
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    model.invoke("x")
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start < 30)
"""


def test_ctrl_c_ends_the_back_off_between_retries():
    # The server asks for a 60 s pause; Ctrl-C ends the wait and the call.
    done = subprocess.run([sys.executable, "-c", CTRL_C_WHILE_BACKING_OFF], capture_output=True, text=True,
                          timeout=200)
    assert done.stdout == "interrupted True\n", done.stderr[-2000:]
