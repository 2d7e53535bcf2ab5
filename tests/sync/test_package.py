import importlib
import sys

import tarv_dedivo.sync.vintor
from tarv_dedivo.sync import Vintor


def test_an_imported_submodule_is_an_attribute_of_the_package():
    assert tarv_dedivo.sync.vintor.Vintor is Vintor
    assert tarv_dedivo.sync.vintor is sys.modules["tarv_dedivo.sync.vintor"]
    assert importlib.import_module("tarv_dedivo.sync.syncer_base") is tarv_dedivo.sync.syncer_base


def test_a_submodule_can_be_patched_by_its_dotted_path(monkeypatch):
    stand_in = object()
    monkeypatch.setattr("tarv_dedivo.sync.vintor.logger", stand_in)
    assert sys.modules["tarv_dedivo.sync.vintor"].logger is stand_in

