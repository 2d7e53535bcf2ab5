"""tarv_dedivo: operations toolkit for a fleet of smart prepayment electricity meters.

The program modules are extension modules. The interpreter's module runner
(`python -m tarv_dedivo.jobs.galvorn`) asks a module's loader for a code object,
which an extension module's loader cannot give; the finder below gives those six
modules a loader that imports them as usual and, for the runner, a code object
that imports the module and calls its `_main()`.

The runner leaves the module's file (the `.so`) in `sys.argv[0]`, which argparse would
show as the program's name; the code object names the command as it was typed,
"python -m tarv_dedivo.jobs.galvorn", as newer interpreters do for `-m`.
"""

import importlib.abc
import importlib.machinery
import sys

PROGRAMS = frozenset(
    {
        "tarv_dedivo.jobs.galvorn",
        "tarv_dedivo.jobs.dravelin",
        "tarv_dedivo.jobs.quenth",
        "tarv_dedivo.jobs.ostrane",
        "tarv_dedivo.cli.moxlen",
        "tarv_dedivo.cli.yardle",
    }
)


class _ProgramLoader(importlib.abc.Loader):
    """Loads a program module with its own loader and gives the runner a code object."""

    def __init__(self, loader):
        self._loader = loader

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        return self._loader.exec_module(module)

    def is_package(self, fullname):
        return False

    def get_code(self, fullname):
        source = (
            "import importlib, sys\n"
            f"sys.argv[0] = {'python -m ' + fullname!r}\n"
            f"importlib.import_module({fullname!r})._main()\n"
        )
        return compile(source, f"<program {fullname}>", "exec")


class _ProgramFinder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path, target=None):
        if fullname not in PROGRAMS:
            return None
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        if spec is None or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            return spec
        spec.loader = _ProgramLoader(spec.loader)
        return spec


if not any(isinstance(finder, _ProgramFinder) for finder in sys.meta_path):
    sys.meta_path.insert(0, _ProgramFinder())
