"""Functions that read their own arguments (the tools a model drives, the
ones that take keys) as help() and inspect show them: a built-in function
of their own module with its real name, parameters and words, never a
method of pybind11's function record; and methods bound that way still
bind, check their receiver and keep secrets out of their errors."""

import inspect
import pickle
import pydoc

import pytest

import taskloom.agents.tools.git_tool as git_tool
import taskloom.agents.tools.gitlab_tool as gitlab_tool
from core.crypto.lattice_crypto_service import LatticeCryptoService

TOOLS = [
    (git_tool, "git_operations", ["operation", "repo_path", "ref", "path", "max_count", "timeout_s"]),
    (gitlab_tool, "gitlab_read_api", ["path", "params", "base_url", "token", "timeout_s"]),
    (gitlab_tool, "gitlab_merge_request_api", None),
    (gitlab_tool, "gitlab_issue_write_api", None),
]


@pytest.mark.parametrize("module,name,params", TOOLS, ids=[t[1] for t in TOOLS])
def test_tool_functions_show_their_own_name_parameters_and_words(module, name, params):
    fn = getattr(module, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, module.__name__)
    sig = inspect.signature(fn)
    assert fn.__text_signature__ == str(sig) and str(sig) != "(*args, **kwargs)"
    assert all(p.kind is p.KEYWORD_ONLY for p in sig.parameters.values())
    if params is not None:
        assert list(sig.parameters) == params
    # The docstring: the typed line, then the binding's own words.
    assert fn.__doc__.startswith(name + "(*, ") and "-> dict[str, Any]" in fn.__doc__.splitlines()[0]
    shown = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    assert f"built-in function {name} in module {module.__name__}" in shown
    assert f"{name}{sig}\n" in shown
    assert "PyCapsule" not in shown and "method of" not in shown
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_the_tool_still_runs_and_refuses_a_bad_call_in_pythons_words(tmp_path):
    import subprocess
    subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)
    assert git_tool.git_operations(operation="status", repo_path=tmp_path)["ok"] is True
    with pytest.raises(TypeError, match=r"^git_operations\(\) got an unexpected keyword argument 'argv'$"):
        git_tool.git_operations(operation="status", argv=["rm"])
    with pytest.raises(TypeError, match=r"^git_operations\(\) takes 0 positional arguments but 1 was given$"):
        git_tool.git_operations("status")


def test_methods_bound_this_way_bind_and_say_what_they_are():
    svc = LatticeCryptoService()
    pair = svc.generate_keypair()
    sealed = svc.encrypt_bytes(b"plain", pair.public_key)
    assert svc.decrypt_bytes(sealed, private_key=pair.private_key) == b"plain"
    assert LatticeCryptoService.decode_base64(LatticeCryptoService.encode_base64(b"\x00\xff")) == b"\x00\xff"
    assert svc.encode_base64(b"x") == LatticeCryptoService.encode_base64(b"x")  # static: no receiver
    bound = svc.encrypt_bytes
    assert bound.__self__ is svc and str(inspect.signature(bound)) == "(data, public_key)"
    assert str(inspect.signature(LatticeCryptoService.encrypt_bytes)) == "(self, data, public_key)"
    assert bound.__name__ == "encrypt_bytes" and bound.__module__ == "core.crypto.lattice_crypto_service"
    listed = pydoc.render_doc(LatticeCryptoService, renderer=pydoc.plaintext)
    assert " |  encode_base64(data)\n" in listed and " |  encrypt_bytes(self, data, public_key)\n" in listed
    static = pydoc.render_doc(LatticeCryptoService.encode_base64, renderer=pydoc.plaintext)
    assert "built-in function encode_base64" in static and "PyCapsule" not in static
    with pytest.raises(TypeError, match="descriptor 'encrypt_bytes' for 'LatticeCryptoService' objects"):
        LatticeCryptoService.encrypt_bytes(object(), b"x", b"k")


def test_a_method_called_without_its_receiver_shows_no_argument():
    # pybind11's own error would list the keyword arguments, a key among them.
    with pytest.raises(TypeError) as err:
        LatticeCryptoService.encrypt_bytes(data=b"top-secret-bytes", public_key=b"k")
    assert str(err.value) == "LatticeCryptoService.encrypt_bytes() missing 1 required positional argument: 'self'"
    assert "top-secret" not in str(err.value)
