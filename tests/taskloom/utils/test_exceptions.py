import pytest

from taskloom.utils.exceptions import (
    ApprovalRequired,
    ConfigurationError,
    MemoryAccessDenied,
    OperationCancelled,
    ToolAccessDenied,
)


def test_kinds():
    assert issubclass(ConfigurationError, Exception) and not issubclass(ConfigurationError, (OSError, ValueError))
    assert issubclass(MemoryAccessDenied, PermissionError)
    assert issubclass(OperationCancelled, RuntimeError)
    assert issubclass(ApprovalRequired, ToolAccessDenied) and issubclass(ToolAccessDenied, PermissionError)
    assert ConfigurationError.__module__ == "taskloom.utils.exceptions"


def test_configuration_error_carries_its_cause():
    with pytest.raises(ConfigurationError, match="Invalid TOML in x.toml") as err:
        try:
            raise ValueError("bad key")
        except ValueError as cause:
            raise ConfigurationError("Invalid TOML in x.toml: bad key") from cause
    assert isinstance(err.value.__cause__, ValueError)


def test_memory_access_denied_forms():
    one = MemoryAccessDenied("role 'clerk' may not write scope 'org'")
    assert str(one) == "role 'clerk' may not write scope 'org'"
    assert (one.role, one.scope, one.op) == (None, None, None)

    three = MemoryAccessDenied("clerk", "org", "write")
    assert str(three) == "role 'clerk' denied write on memory scope 'org'"
    assert (three.role, three.scope, three.op) == ("clerk", "org", "write")

    class Scope:  # a vocabulary member shows as its value
        value = "thread"

    scope = Scope()
    member = MemoryAccessDenied("bot", scope, "read")
    assert str(member) == "role 'bot' denied read on memory scope 'thread'" and member.scope is scope
    with pytest.raises(TypeError):
        MemoryAccessDenied("a", "b")
    with pytest.raises(PermissionError):
        raise three
