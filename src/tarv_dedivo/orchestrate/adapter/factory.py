"""The container adapter factory.

`get_instance(**keywords)` gives the adapter of the deployment. Which one is a
setting, `TARV_DEDIVO_ADAPTER`, read at each call:

- "fly" (default): `FlyAdapter` on the mediator application of the Fly Machines
  service. The application's name comes from `build_app_name` of
  `tarv_dedivo.orchestrate.adapter.tolbrook` with the keywords
  `is_single_meter_app`, `serial`, `esco` and `env`; while that module is not
  installed, from `FLY_APP_NAME`. The region is the keyword `region`, else `FLY_REGION`.
- "docker": `Lumbrek` on the host's Docker engine, running the image
  `TARV_DEDIVO_IMAGE` (default "tarv-dedivo"). Imported only when chosen.
"""

import importlib
import os

from tarv_dedivo.orchestrate.adapter.fly_adapter import FlyAdapter

ADAPTER_SETTING = "TARV_DEDIVO_ADAPTER"
DEFAULT_IMAGE = "tarv-dedivo"
_KEYWORDS = frozenset({"is_single_meter_app", "esco", "serial", "region", "env"})


def _fly_app_name(is_single_meter_app, serial, esco, env):
    try:
        tolbrook = importlib.import_module("tarv_dedivo.orchestrate.adapter.tolbrook")
    except ModuleNotFoundError as error:
        if error.name != "tarv_dedivo.orchestrate.adapter.tolbrook":
            raise
        name = os.environ.get("FLY_APP_NAME")
        if not name:
            raise RuntimeError("FLY_APP_NAME must name the Fly mediator application") from None
        return name.lower()
    return tolbrook.build_app_name(is_single_meter_app, serial, esco, env)


def get_instance(**keywords):
    """The container adapter of this deployment."""
    unknown = sorted(set(keywords) - _KEYWORDS)
    if unknown:
        raise TypeError(f"get_instance() got unexpected keyword arguments: {', '.join(unknown)}")
    kind = (os.environ.get(ADAPTER_SETTING) or "fly").strip().lower()
    if kind == "docker":
        from tarv_dedivo.orchestrate.adapter.lumbrek import Lumbrek

        return Lumbrek(os.environ.get("TARV_DEDIVO_IMAGE") or DEFAULT_IMAGE)
    if kind == "fly":
        app = _fly_app_name(
            bool(keywords.get("is_single_meter_app", False)),
            keywords.get("serial"),
            keywords.get("esco"),
            keywords.get("env"),
        )
        region = keywords.get("region") or os.environ.get("FLY_REGION")
        return FlyAdapter(app, region=region)
    raise ValueError(f"{ADAPTER_SETTING} must be 'fly' or 'docker', not {kind!r}")
