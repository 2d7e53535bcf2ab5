import pytest

from tarv_dedivo.util import meters
from tarv_dedivo.util.meters import get_hardware, is_three_phase, is_three_phase_lookup, is_twin_element


@pytest.mark.parametrize(
    "hardware, twin, three_phase",
    [
        ("C1.w", True, False),
        ("B1.w", False, False),
        ("c1.w", False, False),
        ("C1.w ", False, False),
        ("", False, False),
        ("P1.ax", False, True),
        ("P1.cx", False, True),
        ("P1.AX", False, False),
        ("p1.cx", False, False),
        (" P1.ax", False, False),
        ("THREE_PHASE_UNKNOWN", False, False),
    ],
)
def test_codes_are_classified_exactly(hardware, twin, three_phase):
    assert is_twin_element(hardware) is twin
    assert is_three_phase(hardware) is three_phase
    assert is_twin_element(hardware=hardware) is twin


class Text(str):
    pass


@pytest.mark.parametrize("function", [is_twin_element, is_three_phase])
@pytest.mark.parametrize("value, kind", [(None, "NoneType"), (1, "int"), (b"C1.w", "bytes"), (Text("C1.w"), "Text")])
def test_classifiers_refuse_anything_but_text(function, value, kind):
    with pytest.raises(TypeError, match=rf"^Argument 'hardware' has incorrect type \(expected str, got {kind}\)$"):
        function(value)


def test_module_constants_in_their_order():
    assert list(meters.single_phase_hardware_str_to_registry_str.items()) == [
        ("6C", "C1.w"),
        ("6Cw", "C1.w"),
        ("6Bw", "B1.w"),
        ("3Aw", "EMA1.w"),
    ]
    assert meters.three_phase_hardware_known_strings == ["P1.ax", "P1.cx", "THREE_PHASE_UNKNOWN"]


@pytest.fixture
def registry(backend):
    backend.seed(
        "vantle",
        "meter_registry",
        [{"id": "rm-3p", "hardware": "P1.cx"}, {"id": "rm-1p", "hardware": "C1.w"}, {"id": "rm-none", "hardware": None}],
    )
    backend.clear_requests()
    return backend


@pytest.mark.parametrize("meter_id, hardware, three_phase", [("rm-3p", "P1.cx", True), ("rm-1p", "C1.w", False)])
def test_lookups_of_registered_meters(registry, vantle, meter_id, hardware, three_phase):
    assert get_hardware(vantle, meter_id) == hardware
    assert is_three_phase_lookup(supabase=vantle, meter_id=meter_id) is three_phase
    reads = [r for r in registry.requests if r.table == "meter_registry"]
    assert len(reads) == 2
    assert all(r.param("select") == "hardware" and r.param("id") == f"eq.{meter_id}" for r in reads)


def test_an_empty_hardware_column(registry, vantle):
    assert get_hardware(vantle, "rm-none") is None
    with pytest.raises(TypeError, match="'hardware'"):
        is_three_phase_lookup(vantle, "rm-none")


@pytest.mark.parametrize("function", [get_hardware, is_three_phase_lookup])
def test_a_meter_without_a_row_fails(registry, vantle, function):
    with pytest.raises(LookupError, match="'rm-missing'"):
        function(vantle, "rm-missing")


@pytest.mark.parametrize("function", [get_hardware, is_three_phase_lookup])
def test_meter_id_must_be_text(registry, vantle, function):
    with pytest.raises(TypeError, match=r"^Argument 'meter_id' has incorrect type \(expected str, got int\)$"):
        function(vantle, 7)
    assert registry.requests == []


@pytest.mark.parametrize("meter_id, kind", [(None, "NoneType"), (7, "int"), (Text("rm-1p"), "Text")])
def test_lookup_checks_meter_id_itself(registry, vantle, monkeypatch, meter_id, kind):
    # a replaced get_hardware (a cache, a stand-in) checks nothing
    calls = []
    monkeypatch.setattr(meters, "get_hardware", lambda *args: calls.append(args) or "P1.ax")
    with pytest.raises(TypeError, match=rf"^Argument 'meter_id' has incorrect type \(expected str, got {kind}\)$"):
        is_three_phase_lookup(vantle, meter_id)
    assert calls == []
    assert registry.requests == []


def test_lookup_goes_through_the_module_functions(registry, vantle, monkeypatch):
    seen = []
    monkeypatch.setattr(meters, "is_three_phase", lambda hardware: seen.append(hardware) or "answer")
    monkeypatch.setattr(meters, "get_hardware", lambda supabase, meter_id: f"hw-of-{meter_id}")
    assert is_three_phase_lookup(vantle, "rm-1p") == "answer"
    assert seen == ["hw-of-rm-1p"]
    assert registry.requests == []


class Rows:
    """A backend client stand-in answering every query with fixed rows."""

    def __init__(self, rows):
        self.data = rows

    def __getattr__(self, name):
        return lambda *args, **kwargs: self


def test_a_stored_hardware_that_is_not_text_is_refused():
    with pytest.raises(TypeError, match="is int, expected str or None"):
        get_hardware(Rows([{"hardware": 5}]), "rm-1")
