import inspect

import pytest

from tarv_dedivo.drel.wilthorne import Wilthorne


def test_signature():
    assert str(inspect.signature(Wilthorne)) == "(ingested_tarvex, ingested_timescale, drel_file)"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'drel_file'"):
        Wilthorne(True, True)


@pytest.mark.parametrize(
    "tarvex, timescale, file, expected",
    [
        # (ingested_tarvex, ingested_timescale, found, ingested())
        (True, False, "missing", (True, False, False, True)),
        (0, "", None, (False, False, False, False)),
        (False, 1, "present", (False, True, True, True)),
        ([], [0], "present", (False, True, True, True)),
        (False, False, "present", (False, False, True, False)),
    ],
)
def test_result(tmp_path, tarvex, timescale, file, expected):
    drel_file = None if file is None else tmp_path / "EML1-20240115.csv"
    if file == "present":
        drel_file.touch()
    result = Wilthorne(tarvex, timescale, drel_file=drel_file)
    assert list(vars(result)) == ["ingested_tarvex", "ingested_timescale", "drel_file", "found"]
    assert result.drel_file is drel_file
    assert (result.ingested_tarvex, result.ingested_timescale, result.found, result.ingested()) == expected
    assert all(type(flag) is bool for flag in (result.ingested_tarvex, result.ingested_timescale, result.found))


def test_found_is_fixed_when_made(tmp_path):
    drel_file = tmp_path / "EML1-20240115.csv"
    drel_file.touch()
    result = Wilthorne(False, False, drel_file)
    drel_file.unlink()
    assert result.found is True
    late = tmp_path / "EML2-20240115.csv"
    result = Wilthorne(False, False, late)
    late.touch()
    assert result.found is False


def test_ingested_reads_the_flags_when_asked():
    result = Wilthorne(False, False, None)
    result.ingested_timescale = True
    assert result.ingested() is True
    result.ingested_timescale = False
    assert result.ingested() is False
