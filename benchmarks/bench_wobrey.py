"""Benchmark of loading the profile-log downloader's configuration.

Loads a properties file of 300 download groups 20 times through `Wobrey.get_instance`,
then through a straightforward Python version of the same steps written below (both
load the file with the real `javaproperties.load`), and prints the time of the package
over that of the Python version last. The properties parsing is the same in both and
sets the floor of the ratio; target: at most 0.8.

    .venv/bin/python benchmarks/bench_wobrey.py
"""

from __future__ import annotations

import gc
import random
import tempfile
import time
from collections import OrderedDict
from datetime import date, datetime, timedelta
from pathlib import Path

import javaproperties

from tarv_dedivo.profile_logs.wobrey import Wobrey

GROUPS = 300
LOADS = 20
REPEATS = 15


# ---- The same steps in plain Python ----


class PyConfigException(Exception):
    pass


class PyFenwold:
    UTC = "UTC"
    DATE_FORMAT = "%Y-%m-%d"

    def __init__(self, folder, prefix, devicetype, element, startdate, enddate, yearadjust, overwrite, host, port,
                 test, raw_properties):
        self.folder = Path(folder)
        self.prefix = prefix
        self.devicetype = devicetype
        self.element = element
        self.startdate = startdate
        self.enddate = enddate
        self.yearadjust = yearadjust
        self.overwrite = overwrite
        self.host = host
        self.port = port
        self.test = test
        self.raw_properties = raw_properties

    @staticmethod
    def get_property_or_default(prop_name, group_name, group_props, default_props):
        group_key = f"{group_name}.{prop_name}"
        group_value = group_props[group_key] if group_key in group_props else None
        default_value = default_props.get(prop_name)
        return group_value if group_key in group_props else default_value

    @staticmethod
    def get_instance_from_properties(group_name, props, default_props):
        group_prefix = f"{group_name}."
        startdate_text = PyFenwold.get_property_or_default("startdate", group_name, props, default_props)
        if startdate_text:
            startdate = datetime.strptime(startdate_text, PyFenwold.DATE_FORMAT).date()
        else:
            startdate = date.today() - timedelta(days=int(default_props.get("startdays", "30")))
        enddate_text = PyFenwold.get_property_or_default("enddate", group_name, props, default_props)
        if enddate_text:
            enddate = datetime.strptime(enddate_text, PyFenwold.DATE_FORMAT).date()
        else:
            enddate = date.today()
        yearadjust_text = props.get(group_prefix + "yearadjust")
        yearadjust = int(yearadjust_text) if yearadjust_text else None
        test = props.get(group_prefix + "test") == "yes"
        port_text = PyFenwold.get_property_or_default("port", group_name, props, default_props)
        devicetype = PyFenwold.get_property_or_default("devicetype", group_name, props, default_props)
        prefix = PyFenwold.get_property_or_default("prefix", group_name, props, default_props)
        overwrite_text = PyFenwold.get_property_or_default("overwrite", group_name, props, default_props)
        overwrite = overwrite_text is not None and overwrite_text.lower() == "true"
        return PyFenwold(
            folder=props.get(group_prefix + "folder"),
            prefix=prefix,
            devicetype=devicetype,
            element=props.get(group_prefix + "element"),
            startdate=startdate,
            enddate=enddate,
            yearadjust=yearadjust,
            overwrite=overwrite,
            host=props.get(group_prefix + "host"),
            port=int(port_text) if port_text else 8080,
            test=test,
            raw_properties=props,
        )


class PyWobrey:
    PROPERTY_ROOT_FOLDER = "rootfolder"
    PROPERTY_SLEEPSECONDS = "sleepseconds"
    PROPERTY_TESTMODE = "testmode"
    PROPERTY_ESCO = "esco"

    def __init__(self, properties):
        if type(properties) is not dict or not all(
            type(key) is str and type(value) is str for key, value in properties.items()
        ):
            raise TypeError("Argument 'properties' has incorrect type (expected dict[str, str])")
        root_folder = properties.get(self.PROPERTY_ROOT_FOLDER)
        if not root_folder:
            raise PyConfigException("no rootfolder property set - specify a rootfolder to download the files to")
        default_props = self.defaults_from_properties(properties)
        sleep_seconds = properties.get(self.PROPERTY_SLEEPSECONDS)
        if sleep_seconds is None or not sleep_seconds.strip():
            print("sleepseconds not set - defaulting to 5 seconds")
            sleep_seconds = "5"
        test_mode = properties.get(self.PROPERTY_TESTMODE)
        esco = properties.get(self.PROPERTY_ESCO)
        self.root_folder = Path(root_folder)
        self.sleep_seconds = int(sleep_seconds)
        self.test_mode = test_mode == "yes"
        self.esco = esco
        self.groups = self.groups_from_properties(properties, default_props)

    @staticmethod
    def get_instance(filename):
        if type(filename) is not str:
            raise TypeError("Argument 'filename' has incorrect type (expected str)")
        with open(filename, "r", encoding="utf-8") as file:
            properties = javaproperties.load(file)
        return PyWobrey(properties)

    @staticmethod
    def groups_from_properties(all_props, default_props):
        groups = OrderedDict()
        for name in PyWobrey.group_names_from_properties(all_props):
            groups[name] = PyFenwold.get_instance_from_properties(name, all_props, default_props)
        return groups

    @staticmethod
    def group_names_from_properties(all_props):
        return [key[: -len(".folder")] for key in all_props if key.endswith(".folder")]

    @staticmethod
    def defaults_from_properties(all_props):
        return {key[len("default."):]: value for key, value in all_props.items() if key.startswith("default.")}


# ---- The load ----


def properties_text(rng: random.Random) -> str:
    """A downloader file as an operator writes one: settings, defaults, then one block per group
    naming its folder and meter address, the element of a twin-element meter, and now and then
    a setting of its own."""
    lines = [
        "# profile-log downloader",
        "rootfolder=/srv/profile-logs",
        "sleepseconds=30",
        "testmode=no",
        "esco=NORTH",
        "",
        "# defaults of every group",
        "default.prefix=PL",
        "default.devicetype=EML",
        "default.port=7001",
        "default.startdays=14",
        "default.overwrite=false",
        "",
    ]
    first = date(2024, 1, 1)
    for k in range(GROUPS):
        name = f"meter{k:03d}"
        lines.append(f"{name}.folder=/srv/profile-logs/{name}")
        lines.append(f"{name}.host=10.1.{k // 250}.{k % 250 + 1}")
        if rng.random() < 0.2:  # the twin-element meters
            lines.append(f"{name}.element={rng.choice('AB')}")
        if rng.random() < 0.3:
            lines.append(f"{name}.port={7000 + k}")
        if rng.random() < 0.4:
            start = first + timedelta(days=rng.randrange(200))
            lines.append(f"{name}.startdate={start:%Y-%m-%d}")
            if rng.random() < 0.5:
                lines.append(f"{name}.enddate={start + timedelta(days=rng.randrange(1, 60)):%Y-%m-%d}")
        if rng.random() < 0.1:
            lines.append(f"{name}.yearadjust={rng.choice((-1, 1))}")
        if rng.random() < 0.1:
            lines.append(f"{name}.overwrite={rng.choice(('true', 'True', 'no'))}")
        if rng.random() < 0.1:
            lines.append(f"{name}.prefix=P{k}")
        if rng.random() < 0.1:
            lines.append(f"{name}.test=yes")
    return "\n".join(lines) + "\n"


def load_properties(filename):
    with open(filename, "r", encoding="utf-8") as file:
        return javaproperties.load(file)


def load_all(get_instance, filename):
    for _ in range(LOADS):
        get_instance(filename)


def best_times(*works) -> list[float]:
    """The best processor time of each work over several rounds, the works taking turns in
    each round (processor time, so that other work on a busy machine does not blur the figure)."""
    best = [float("inf")] * len(works)
    gc.disable()  # as timeit does: a collection would land in whichever run it happens to fall
    try:
        for _ in range(REPEATS):
            for k, (work, args) in enumerate(works):
                start = time.process_time()
                work(*args)
                best[k] = min(best[k], time.process_time() - start)
    finally:
        gc.enable()
    return best


def described(config) -> list:
    """What a load gives, for checking that both versions agree."""
    groups = [(name, vars(group)) for name, group in config.groups.items()]
    return [config.root_folder, config.sleep_seconds, config.test_mode, config.esco, groups]


def main() -> None:
    rng = random.Random(20240301)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "downloader.properties"
        path.write_text(properties_text(rng), encoding="utf-8")
        filename = str(path)

        assert described(Wobrey.get_instance(filename)) == described(PyWobrey.get_instance(filename))
        native, python, parse_only = best_times(
            (load_all, (Wobrey.get_instance, filename)),
            (load_all, (PyWobrey.get_instance, filename)),
            (load_all, (load_properties, filename)),
        )

    print(f"{LOADS} loads of {GROUPS} groups: {native:.3f} s (Python {python:.3f} s)")
    print(f"javaproperties.load alone, the floor of both: {parse_only:.3f} s")
    print(f"ratio: {native / python:.2f}")


if __name__ == "__main__":
    main()
