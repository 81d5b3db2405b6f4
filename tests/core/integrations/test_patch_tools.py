import pytest

from core.integrations.patch_tools import (analyze_backward_compatibility, analyze_graphql_compatibility,
                                           analyze_openapi_compatibility, analyze_sql_compatibility, dict_diff)

EMPTY = {"added": {}, "removed": {}, "modified": {}}


def test_dict_diff():
    assert dict_diff({}, {}) == EMPTY
    assert dict_diff({"a": 1, "b": {"x": 1, "y": 2}, "n": None}, {"b": {"y": 2, "x": 1.0}, "a": 1.0, "n": None}) == EMPTY
    d = dict_diff({"keep": 1, "gone": None, "m": {"k": [1, 2]}, "deep": {"a": {"b": 1, "c": 2}}, "t": True},
                  {"keep": 1, "m": [1, 2], "deep": {"a": {"b": 1, "c": 3}}, "new": [2, 1], "t": 1})
    assert d == {"added": {"new": [2, 1]}, "removed": {"gone": None},
                 "modified": {"m": {"old": {"k": [1, 2]}, "new": [1, 2]},
                              "deep": {"added": {}, "removed": {}, "modified": {"a": {"added": {}, "removed": {},
                                                                                      "modified": {"c": {"old": 2, "new": 3}}}}},
                              "t": {"old": True, "new": 1}}}
    assert dict_diff({"l": [1, 2]}, {"l": [2, 1]})["modified"] == {"l": {"old": [1, 2], "new": [2, 1]}}
    assert list(dict_diff({"b": 1, "a": 1}, {"b": 2, "a": 2})["modified"]) == ["b", "a"]
    with pytest.raises(TypeError):
        dict_diff([], {})


@pytest.mark.parametrize("kind", ["openapi", "graphql", "sql", "other"])
def test_equal_documents_are_compatible(kind):
    doc = {"paths": {"/a": {"get": {}}}, "types": {"T": {}}, "tables": {"t": {}}}
    assert analyze_backward_compatibility(doc, doc, kind) == {"is_compatible": True, "breaking_reasons": [], "details": EMPTY}


def test_generic_rule_and_format_names():
    assert analyze_backward_compatibility({"a": None, "b": 1}, {"b": 2, "c": 3}, "avro")["breaking_reasons"] == [
        "Removed existing fields from the schema."]
    assert analyze_backward_compatibility({"b": {"x": 1}}, {"b": {}, "c": 3}, "avro")["is_compatible"]
    old, new = {"tables": {"t": {"columns": {"c": {}}}}}, {"tables": {"t": {"columns": {}}}}
    assert analyze_backward_compatibility(old, new, "SQL")["breaking_reasons"] == ["Removed columns from table t."]
    assert analyze_backward_compatibility(old, new, " sql")["breaking_reasons"] == []  # generic rule
    with pytest.raises(TypeError):
        analyze_backward_compatibility({}, {}, 3)


def openapi(old, new):
    return analyze_backward_compatibility({"paths": old}, {"paths": new})["breaking_reasons"]


def test_openapi_rules():
    pets = {"/pets": {"get": {"responses": {"200": {}, "404": {"d": 1}}}, "delete": {}}}
    assert openapi(pets, {}) == ["Removed HTTP method(s) from path /pets."]
    assert openapi(pets, {"/pets": {"get": pets["/pets"]["get"]}}) == ["Removed HTTP method(s) from path /pets."]
    assert analyze_backward_compatibility({"paths": {}}, {})["is_compatible"]
    assert analyze_backward_compatibility({"paths": pets}, {})["breaking_reasons"] == ["Removed existing API paths."]
    two_required = [{"name": "a", "required": True}, {"name": "b", "required": True}, {"name": "c", "required": "yes"}]
    assert openapi({"/p": {"get": {}, "x": 1}}, {"/p": {"get": {"parameters": two_required}, "x": 1}}) == [
        "Added required parameter to get /p."] * 2
    assert openapi({"/p": {"get": {"parameters": [{"name": "a"}]}}},
                   {"/p": {"get": {"parameters": [{"name": "a"}, {"name": "b", "required": True}]}}}) == []
    assert openapi({"/p": {"get": {"parameters": {"a": {"in": "q"}, "b": {}}}}},
                   {"/p": {"get": {"parameters": {"a": {"in": "h"}, "c": {}}}}}) == [
        "Removed parameters from get /p.", "Modified parameters in get /p in a potentially breaking way."]
    assert openapi({"/p": {"get": {"parameters": [1]}}}, {"/p": {"get": {}}}) == ["Removed parameters from get /p."]
    assert openapi(pets, {"/pets": {"get": {"responses": {"200": {}, "404": {"d": 2}}}, "delete": {}}}) == []
    assert openapi(pets, {"/pets": {"get": {"responses": {"200": {}}}, "delete": {}}}) == [
        "Removed response codes from get /pets."]
    assert openapi({"/p": {"get": {}, "summary": "a"}}, {"/p": {"get": "gone", "summary": "b"}}) == [
        "Method get at path /p was completely redefined.", "Method summary at path /p was completely redefined."]
    assert openapi({"/p": {"get": {}, "summary": "a"}}, {"/p": {"get": {}}}) == ["Removed HTTP method(s) from path /p."]


def test_graphql_rules():
    g = lambda old, new: analyze_backward_compatibility({"types": old}, {"types": new}, "graphql")["breaking_reasons"]
    assert analyze_backward_compatibility({"types": {"A": {}}}, {}, "GraphQL")["breaking_reasons"] == ["Removed GraphQL types."]
    assert g({"A": {}, "B": {}}, {"A": {}}) == ["Removed GraphQL type B."]
    assert g({"A": {"fields": {"x": "Int", "y": "Int"}}}, {"A": {"fields": {"x": "String"}}}) == [
        "Removed fields from type A.", "Modified fields in type A in a potentially breaking way."]
    assert g({"A": {"fields": {"x": "Int"}}}, {"A": {"fields": {"x": "Int", "z": "Int"}, "doc": "d"}, "B": {}}) == []


def test_sql_rules():
    s = lambda old, new: analyze_backward_compatibility({"tables": old}, {"tables": new}, "sql")["breaking_reasons"]
    base = {"t": {"columns": {"id": {"type": "int", "required": True}}}}
    assert s(base, {"t": {"columns": {"id": {"type": "int", "required": True}, "n": {"required": True, "default": 0}}}}) == [
        "Added required column n without default to table t."]
    assert s(base, {"t": {"columns": {"id": {"type": "int", "required": True}, "n": {"required": True, "default": 5}}}}) == []
    assert s(base, {"t": {"columns": {"id": {"type": "bigint", "required": False}, "o": {"type": "x"}}}}) == [
        "Modified column types or constraints in table t."]
    assert s({"t": {}}, {"t": {"columns": {"a": {"required": 1}, "b": {"required": "yes", "default": None}}}}) == [
        "Added required column a without default to table t.", "Added required column b without default to table t."]
    assert s(base, {}) == ["Removed SQL table t."]
    assert s(base, {"t": {}}) == ["Removed columns from table t."]
    assert analyze_backward_compatibility({"tables": base}, {}, "sql")["breaking_reasons"] == ["Removed SQL tables."]


def test_analysers_ignore_the_documents():
    diff = dict_diff({"tables": {"t": {}}}, {})
    for fn in (analyze_sql_compatibility, analyze_openapi_compatibility, analyze_graphql_compatibility):
        assert fn(diff, {"x": 1}, None) == fn(diff, {}, {})
    assert analyze_sql_compatibility(diff, None, None) == (False, ["Removed SQL tables."])
    with pytest.raises(TypeError):
        analyze_sql_compatibility({"removed": [], "modified": {}, "added": {}}, {}, {})
