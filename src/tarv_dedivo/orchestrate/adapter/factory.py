"""The container adapter factory.

`get_instance(**keywords)` gives the adapter of the deployment. Which one is a
setting, `TARV_DEDIVO_ADAPTER`, read at each call:

- "fly" (default): `FlyAdapter` on the mediator application of the Fly Machines
  service. The application's name is `build_app_name(is_single_meter_app, serial,
  esco, env)` of the keywords received (`FLY_APP_NAME` when neither a single-meter
  application nor `env` is given). The region is the keyword `region`, else `FLY_REGION`.
- "docker": `Lumbrek` on the host's Docker engine, running the image
  `TARV_DEDIVO_IMAGE` (default "tarv-dedivo"). Imported only when chosen.
"""

import os

from tarv_dedivo.orchestrate.adapter.fly_adapter import FlyAdapter
from tarv_dedivo.orchestrate.adapter.tolbrook import build_app_name

ADAPTER_SETTING = "TARV_DEDIVO_ADAPTER"
DEFAULT_IMAGE = "tarv-dedivo"
_KEYWORDS = frozenset({"is_single_meter_app", "esco", "serial", "region", "env"})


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
        app = build_app_name(
            keywords.get("is_single_meter_app", False),
            keywords.get("serial"),
            keywords.get("esco"),
            keywords.get("env"),
        )
        region = keywords.get("region") or os.environ.get("FLY_REGION")
        return FlyAdapter(app, region=region)
    raise ValueError(f"{ADAPTER_SETTING} must be 'fly' or 'docker', not {kind!r}")
