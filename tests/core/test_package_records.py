"""Value records copy, deep-copy and pickle like dataclasses; records that
hold key material refuse all three without showing the key."""

import copy
import pickle

import pytest

from core.ai.prompts.spec import OutputContract
from core.crypto import homomorphic, key_locker, lattice_crypto_service, vault
from core.resources.vendor_trials import EvalReport, EvalTask
from core.tenancy_scope import ProjectScope
from taskloom.agents.memory.contradictions import ContradictionResolution
from taskloom.registry.tool_registry import ToolPolicy

VALUE_RECORDS = [
    ProjectScope(project_id="p-1", repo_id="r-1", bounded_context=None, environment="prod"),
    OutputContract(kind="json", schema={"type": "object"}, metadata={"tags": ["a", "b"]}),
    ToolPolicy(action_class="write"),
    EvalTask(task_id="t-1", prompt="what is due?", reference="Friday"),
    EvalReport(by_provider={"local": [0.5, 0.75]}, ranking=["local"]),
    ContradictionResolution(proceed=True, superseded_ids=["f-1", "f-2"], action_taken="superseded"),
]
COPIES = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": lambda r: pickle.loads(pickle.dumps(r)),
    "pickle-0": lambda r: pickle.loads(pickle.dumps(r, protocol=0)),
}


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("record", VALUE_RECORDS, ids=lambda r: type(r).__name__)
def test_value_records_round_trip(record, how):
    again = COPIES[how](record)
    assert type(again) is type(record)
    assert again == record and again is not record
    assert repr(again) == repr(record)
    try:
        expected = hash(record)
    except TypeError:  # frozen, but holding a dict: as a frozen dataclass would
        return
    assert hash(again) == expected


def test_deepcopy_shares_no_mutable_field_and_copy_does():
    contract = OutputContract(kind="json", metadata={"tags": ["a"]})
    deep, shallow = copy.deepcopy(contract), copy.copy(contract)
    deep.metadata["tags"].append("deep")
    assert contract.metadata == {"tags": ["a"]}
    assert shallow.metadata is contract.metadata


def test_copies_are_built_by_the_constructor_of_the_records_own_class():
    calls = []

    class CheckedTask(EvalTask):
        def __init__(self, **fields):
            calls.append(fields)
            super().__init__(**fields)

    task = CheckedTask(task_id="t-2", prompt="p")
    again = copy.deepcopy(task)
    assert type(again) is CheckedTask and again == task
    assert calls == [dict(task_id="t-2", prompt="p"), dict(task_id="t-2", prompt="p", reference="")]


SECRET = b"\x07top-secret-key-material-0123456789"


def key_holders():
    _, private = homomorphic.generate_keypair(512)
    return [
        private,
        key_locker.ClientKeyLocker.from_master(SECRET),
        vault.Recipient(public_key=b"p" * 32, private_key=SECRET),
        lattice_crypto_service.PQCKeyPair(public_key=b"p" * 32, private_key=SECRET),
    ]


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"])
def test_key_holders_refuse_copy_and_pickle(how):
    for holder in key_holders():
        with pytest.raises(TypeError) as err:
            how(holder)
        message = str(err.value)
        assert type(holder).__name__ in message and "key material" in message
        assert repr(SECRET) not in message and SECRET.hex() not in message
