import logging
import threading

import pytest

from core.memory.recall_access_rules import (
    _DENY,
    MemoryAccessDenied,
    MemoryScope,
    RecallAccessRules,
    ScopePermission,
)

LOGGER = "core.memory.recall_access_rules"
ALL = list(MemoryScope)


def denials(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_scope_vocabulary():
    assert [(s.name, s.value) for s in MemoryScope] == [
        ("THREAD", "thread"), ("USER", "user"), ("PROJECT", "project"),
        ("ORG", "org"), ("GLOBAL", "global"), ("AUDIT", "audit")]
    assert MemoryScope("user") is MemoryScope.USER and MemoryScope(MemoryScope.ORG) is MemoryScope.ORG
    assert MemoryScope.USER == "user" and hash(MemoryScope.USER) == hash("user")
    for value in ("session", "inter-agency", "User", ""):
        with pytest.raises(ValueError):
            MemoryScope(value)


def test_scope_permission_record():
    p = ScopePermission(True)
    assert (p.read, p.write) == (True, False)
    assert ScopePermission(write=True, read=False) == ScopePermission(False, True)
    assert hash(ScopePermission(True, True)) == hash(ScopePermission(read=True, write=True))
    assert ScopePermission() == _DENY and (_DENY.read, _DENY.write) == (False, False)
    with pytest.raises(AttributeError):
        p.read = False
    both = ScopePermission(True, True)
    assert [both.allows(op) for op in ("read", "write", "READ", "Write", "", "delete", " read", None)] == \
        [True, True, False, False, False, False, False, False]
    assert ScopePermission(read=True).allows("write") is False


def test_empty_grants_deny_everything():
    rules = RecallAccessRules({})
    for scope in ALL:
        for op in ("read", "write"):
            assert rules.can("admin", scope, op) is False
        assert rules.permission("admin", scope) is _DENY


def test_read_only_user_grant():
    rules = RecallAccessRules({"clerk": {MemoryScope.USER: ScopePermission(read=True)}})
    assert rules.can("clerk", MemoryScope.USER, "read") is True
    refused = [("clerk", MemoryScope.USER, "write"), ("clerk", MemoryScope.ORG, "read"),
               ("clerk", MemoryScope.USER, "READ"), ("clerk", MemoryScope.USER, "delete"),
               ("Clerk", MemoryScope.USER, "read"), ("clerk ", MemoryScope.USER, "read"),
               ("auditor", MemoryScope.USER, "read")]
    for role, scope, op in refused:
        assert rules.can(role, scope, op) is False, (role, scope, op)


def test_permission_returns_the_granted_object_or_the_shared_deny():
    grant = ScopePermission(read=True)
    rules = RecallAccessRules({"clerk": {MemoryScope.USER: grant}})
    assert rules.permission("clerk", MemoryScope.USER) is grant
    assert rules.permission("clerk", MemoryScope.ORG) is _DENY
    assert rules.permission("nobody", MemoryScope.USER) is _DENY


def test_audit_scope_is_granted_like_any_other():
    rules = RecallAccessRules({"archivist": {MemoryScope.AUDIT: ScopePermission(write=True)}})
    assert rules.can("archivist", MemoryScope.AUDIT, "write") is True
    assert rules.can("archivist", MemoryScope.AUDIT, "read") is False


def test_value_string_keys_name_the_same_scope():
    by_value = RecallAccessRules({"r": {"user": ScopePermission(True, True)}})
    by_member = RecallAccessRules({"r": {MemoryScope.USER: ScopePermission(True, True)}})
    for scope in ALL:
        for op in ("read", "write"):
            assert by_value.can("r", scope, op) == by_member.can("r", scope, op)
    # Keys that are not scopes are never asked for.
    odd = RecallAccessRules({"r": {"session": ScopePermission(True, True), 7: ScopePermission(True)}})
    assert not any(odd.can("r", s, op) for s in ALL for op in ("read", "write"))


def test_later_changes_to_the_callers_maps_do_not_reach_the_rules():
    inner = {MemoryScope.USER: ScopePermission(read=True)}
    grants = {"clerk": inner}
    rules = RecallAccessRules(grants)
    inner[MemoryScope.ORG] = ScopePermission(True, True)
    inner.pop(MemoryScope.USER)
    grants["admin"] = {MemoryScope.ORG: ScopePermission(True, True)}
    grants.clear()
    assert rules.can("clerk", MemoryScope.USER, "read") is True
    assert rules.can("clerk", MemoryScope.ORG, "read") is False
    assert rules.can("admin", MemoryScope.ORG, "read") is False
    # Nor do changes made through what the rules hand out.
    rules._grants["clerk"][MemoryScope.ORG] = ScopePermission(True, True)
    assert rules.can("clerk", MemoryScope.ORG, "write") is False


def test_from_grants_is_the_constructor_and_keeps_the_subclass():
    grants = {"a": {MemoryScope.USER: ScopePermission(True)}, "b": {MemoryScope.ORG: ScopePermission(write=True)}}
    built, made = RecallAccessRules(grants), RecallAccessRules.from_grants(grants)
    assert type(made) is RecallAccessRules
    for role in ("a", "b", "c"):
        for scope in ALL:
            for op in ("read", "write"):
                assert built.can(role, scope, op) == made.can(role, scope, op)

    class Tenanted(RecallAccessRules):
        pass

    assert type(Tenanted.from_grants(grants)) is Tenanted


def test_each_refusal_logs_one_debug_line_and_allows_log_nothing(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    rules = RecallAccessRules({"clerk": {MemoryScope.USER: ScopePermission(read=True)}})
    assert rules.can("clerk", MemoryScope.USER, "read")
    assert denials(caplog) == []
    rules.can("clerk", MemoryScope.ORG, "write")
    rules.can("ghost", MemoryScope.AUDIT, "read")
    assert denials(caplog) == ["memory access denied: role=clerk scope=org op=write",
                               "memory access denied: role=ghost scope=audit op=read"]
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == LOGGER)


def test_can_never_raises_for_unknown_roles_or_operations():
    rules = RecallAccessRules({"clerk": {MemoryScope.USER: ScopePermission(True, True)}})
    for op in ("", "delete", "READ", None, 1):
        assert rules.can("clerk", MemoryScope.USER, op) is False
    assert rules.can(None, MemoryScope.USER, "read") is False


def test_construction_refuses_what_is_not_a_mapping():
    with pytest.raises(AttributeError):
        RecallAccessRules([("clerk", {})])
    with pytest.raises((TypeError, ValueError)):
        RecallAccessRules({"clerk": 5})


def test_a_grant_that_is_not_a_permission_fails_only_when_asked_for():
    rules = RecallAccessRules({"clerk": {MemoryScope.USER: "rw", MemoryScope.ORG: ScopePermission(True)}})
    assert rules.can("clerk", MemoryScope.ORG, "read") is True
    assert rules.permission("clerk", MemoryScope.USER) == "rw"
    with pytest.raises(AttributeError, match="'str' object has no attribute 'allows'"):
        rules.can("clerk", MemoryScope.USER, "read")


def test_memory_access_denied():
    e = MemoryAccessDenied("clerk", MemoryScope.ORG, "write")
    assert isinstance(e, PermissionError)
    assert str(e) == "role 'clerk' denied write on memory scope 'org'" and e.args == (str(e),)
    assert (e.role, e.scope, e.op) == ("clerk", MemoryScope.ORG, "write") and e.scope is MemoryScope.ORG
    with pytest.raises(PermissionError):
        raise e
    with pytest.raises(TypeError):
        MemoryAccessDenied("clerk", MemoryScope.ORG)


def test_one_rules_object_shared_by_threads():
    rules = RecallAccessRules({f"r{i}": {MemoryScope.USER: ScopePermission(read=i % 2 == 0)} for i in range(16)})
    errors = []

    def ask(i):
        for _ in range(2000):
            if rules.can(f"r{i}", MemoryScope.USER, "read") != (i % 2 == 0):
                errors.append(i)

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
