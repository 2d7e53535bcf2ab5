"""Random property maps and random file bytes end in a configuration or in a listed error."""

import random

import javaproperties
import pytest

from tarv_dedivo.profile_logs.fenwold import Fenwold
from tarv_dedivo.profile_logs.wobrey import ConfigException, Wobrey

SEED = 20240131
MAPS = 3000
FILES = 1000

# The loader's error, the decoder's error, bad values, a missing root folder, a refused argument.
EXPECTED_ERRORS = (javaproperties.InvalidUEscapeError, UnicodeDecodeError, ValueError, ConfigException, TypeError)
# A loaded file holds only text, so nothing it contains can be refused as a wrong kind.
FILE_ERRORS = tuple(error for error in EXPECTED_ERRORS if error is not TypeError)

SETTINGS = ["folder", "prefix", "devicetype", "element", "startdate", "enddate", "startdays", "yearadjust",
            "overwrite", "host", "port", "test"]
GROUPS = ["a", "b", "north", "é", "", "x.y", "default", "a.folder"]
VALUES = ["", " ", "\t", "yes", "Yes", "true", "TRUE", "no", "0", "7", " 7 ", "-3", "+12", "1_000", "٣", "1.5",
          "0x10", "2024-01-31", "2024-2-3", "2024-02-30", "0001-01-01", "9999-12-31", "31-01-2024",
          "999999999", "-999999999", "1000000000", "1" * 30, "1" * 5000, "/srv/data", "\x00", "\ud800", "é ü",
          "None"]


def random_text(rng, length=8):
    alphabet = "abc.=:\\ \t#!é\u0000\ud7ff\U0001f600-_0123456789"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, length)))


def random_key(rng):
    roll = rng.random()
    if roll < 0.15:
        return rng.choice(["rootfolder", "sleepseconds", "testmode", "esco"])
    if roll < 0.35:
        return "default." + rng.choice(SETTINGS)
    if roll < 0.9:
        return rng.choice(GROUPS) + "." + rng.choice(SETTINGS)
    return random_text(rng)


def random_value(rng):
    return rng.choice(VALUES) if rng.random() < 0.85 else random_text(rng, 12)


def random_map(rng):
    props = {}
    if rng.random() < 0.8:
        props["rootfolder"] = rng.choice(["/r", "/r", "", "rel/dir", "\x00"])
    for _ in range(rng.randint(0, 3)):
        props[rng.choice(GROUPS) + ".folder"] = random_value(rng)
    for _ in range(rng.randint(0, 12)):
        props[random_key(rng)] = random_value(rng)
    if rng.random() < 0.05:
        props[rng.choice([1, None, b"a.folder", 2.5])] = "x"
    if rng.random() < 0.05:
        props[random_key(rng)] = rng.choice([None, 3, b"yes", ["x"]])
    return props


def random_file(rng):
    lines = []
    if rng.random() < 0.7:
        lines.append("rootfolder=/r")
    for _ in range(rng.randint(0, 3)):
        lines.append(rng.choice(GROUPS) + ".folder=" + random_value(rng))
    for _ in range(rng.randint(0, 15)):
        roll = rng.random()
        if roll < 0.6:
            sep = rng.choice(["=", ":", " ", " = ", "\t"])
            line = random_key(rng) + sep + random_value(rng)
        elif roll < 0.7:
            line = rng.choice(["#", "!"]) + random_text(rng)
        else:
            line = random_text(rng, 20)
        if rng.random() < 0.15:
            line += "\\"  # a continuation, also on the last line
        if rng.random() < 0.1:
            line += rng.choice(["\\u", "\\u12", "\\uZZZZ", "\\u00e9", "\\uD800", "\\"])
        lines.append(line)
    rng.shuffle(lines)
    ending = rng.choice(["\n", "\r\n", "\r"])
    data = ending.join(lines).encode("utf-8", "surrogatepass")
    if rng.random() < 0.3:  # raw bytes, often not UTF-8
        cut = rng.randint(0, len(data))
        data = data[:cut] + bytes(rng.randrange(256) for _ in range(rng.randint(1, 8))) + data[cut:]
    return data


def check_outcome(make, errors=EXPECTED_ERRORS):
    try:
        config = make()
    except errors:
        return "error"
    assert isinstance(config, Wobrey)
    assert isinstance(config.sleep_seconds, int) and isinstance(config.test_mode, bool)
    for name, group in config.groups.items():
        assert isinstance(name, str) and isinstance(group, Fenwold)
        assert len(str(group).split("\n")) >= 13
    return "config"


def test_random_property_maps():
    rng = random.Random(SEED)
    outcomes = [check_outcome(lambda: Wobrey(random_map(rng))) for _ in range(MAPS)]
    assert {"error", "config"} <= set(outcomes)


def test_random_file_bytes(tmp_path):
    rng = random.Random(SEED + 1)
    path = tmp_path / "fuzz.properties"
    outcomes = []
    for _ in range(FILES):
        path.write_bytes(random_file(rng))
        outcomes.append(check_outcome(lambda: Wobrey.get_instance(str(path)), FILE_ERRORS))
    assert {"error", "config"} <= set(outcomes)


@pytest.mark.parametrize("seed", range(3))
def test_random_arguments_to_the_group_helpers(seed):
    """The helpers take any objects; whatever they are given ends in a value or an interpreter error."""
    rng = random.Random(SEED + 10 + seed)
    objects = [None, 0, "", "g", b"g", [], {}, {"g.folder": "/g"}, {"startdays": object()}, object(), 1.5]
    for _ in range(300):
        args = [rng.choice(objects) for _ in range(4)]
        for call in (
            lambda: Fenwold.get_property_or_default(*args),
            lambda: Fenwold.get_instance_from_properties(*args[:3]),
            lambda: Wobrey.groups_from_properties(*args[:2]),
            lambda: Wobrey.group_names_from_properties(args[0]),
            lambda: Wobrey.defaults_from_properties(args[0]),
        ):
            try:
                call()
            except Exception as error:
                # SystemError and RuntimeError here would be a C++ failure leaking out
                assert not isinstance(error, (SystemError, RuntimeError)), error
