"""The package's configuration loader.

`load_config()` reads the settings from the environment at each call and
returns them as a map:

| key                     | variable                | when unset |
|-------------------------|-------------------------|------------|
| "supabase_url"          | `SUPABASE_URL`          | None       |
| "supabase_anon_key"     | `SUPABASE_ANON_KEY`     | None       |
| "supabase_access_token" | `SUPABASE_ACCESS_TOKEN` | None       |
| "fly_region"            | `FLY_REGION`            | None       |

`SUPABASE_ACCESS_TOKEN` is the role key that authorises the backend client on
schema `vantle`. An empty `FLY_REGION` counts as unset. The values are given
as found; checking them is the caller's business.
"""

import os

_SETTINGS = (
    ("supabase_url", "SUPABASE_URL"),
    ("supabase_anon_key", "SUPABASE_ANON_KEY"),
    ("supabase_access_token", "SUPABASE_ACCESS_TOKEN"),
    ("fly_region", "FLY_REGION"),
)


def load_config():
    """The settings of this process, read from the environment now."""
    config = {key: os.environ.get(variable) for key, variable in _SETTINGS}
    config["fly_region"] = config["fly_region"] or None
    return config
