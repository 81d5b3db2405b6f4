"""The voice catalogue: the ten OpenAI voices, the per-provider lists and the
override check with its exact messages."""

import pytest

from core.voice import voice_catalog as vc

IDS = ["sage", "nova", "alloy", "echo", "fable", "onyx", "shimmer", "ash", "ballad", "coral"]
BOB = ("Unknown voice 'Bob'. Choose one of: alloy, ash, ballad, coral, echo, fable, nova, onyx, sage, shimmer.")


def test_catalogue_records():
    assert [o.id for o in vc.OPENAI_VOICE_CATALOG] == IDS
    first = vc.OPENAI_VOICE_CATALOG[0]
    assert (first.id, first.label, first.description) == ("sage", "Sage", "Warm, confident")
    assert vc.OPENAI_VOICE_CATALOG[-1] == vc.VoiceCatalogOption(id="coral", label="Coral", description="Clear, professional")
    assert repr(first) == "VoiceCatalogOption(id='sage', label='Sage', description='Warm, confident')"
    assert len(set(vc.OPENAI_VOICE_CATALOG)) == 10
    assert {first: 1}[vc.VoiceCatalogOption("sage", "Sage", "Warm, confident")] == 1
    assert vc.OPENAI_VOICE_CATALOG_IDS == frozenset(IDS)
    with pytest.raises(AttributeError):
        first.id = "x"
    with pytest.raises(TypeError):
        vc.OPENAI_VOICE_CATALOG[0] = first


@pytest.mark.parametrize("voice, valid", [("alloy", True), ("Alloy", False), ("alloy ", False), ("", False)])
def test_is_valid_openai_voice(voice, valid):
    assert vc.is_valid_openai_voice(voice) is valid


@pytest.mark.parametrize("provider", ["openai", "OpenAI", "OPENAI"])
def test_openai_lists_every_voice_as_new_maps(provider):
    voices = vc.available_voices_for_provider(provider)
    assert [v["id"] for v in voices] == IDS
    assert list(voices[0].items()) == [("id", "sage"), ("label", "Sage"), ("description", "Warm, confident")]
    voices[0]["id"] = "changed"
    assert vc.available_voices_for_provider(provider)[0]["id"] == "sage"


@pytest.mark.parametrize("provider", ["piper", "bark", "browser", "", None, " openai", "flite"])
def test_other_providers_list_nothing(provider):
    assert vc.available_voices_for_provider(provider) == []


@pytest.mark.parametrize("provider, override, expected", [
    ("openai", None, (None, None)),
    ("openai", "   ", (None, None)),
    ("openai", 5, (None, "voice must be a string.")),
    ("openai", "  nova\t", ("nova", None)),
    ("openai", "Nova", (None, BOB.replace("'Bob'", "'Nova'"))),
    ("OpenAI", "Bob", (None, BOB)),
    ("openai", "it's", (None, BOB.replace("'Bob'", '"it\'s"'))),
    ("openai", "a\nb", (None, BOB.replace("'Bob'", "'a\\nb'"))),
    ("piper", "  MyVoice ", ("MyVoice", None)),
    (None, "Anything", ("Anything", None)),
    ("piper", b"bytes", (None, "voice must be a string.")),
    (" openai", "Bob", ("Bob", None)),
])
def test_validate_voice_override(provider, override, expected):
    assert vc.validate_voice_override(provider, override) == expected
