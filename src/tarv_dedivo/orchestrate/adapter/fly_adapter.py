"""Container adapter on the Fly Machines service.

Talks to the Fly Machines REST API (`/v1/apps/<app>/machines`) through httpx.
Settings, read when an adapter is made:

- `FLY_API_HOSTNAME`: the API's base address (default "https://api.machines.dev");
  the test rig points it at its local fake.
- `FLY_API_TOKEN`: sent as a bearer token when set.
- `TARV_DEDIVO_IMAGE`: the image of the mediator machines that `create` makes.

A meter's mediator is the machine named "mediator-<serial>" in the adapter's
application; it is reached on its private address at its service's internal port.
"""

import os
import shlex
from urllib.parse import quote

import httpx

from tarv_dedivo.orchestrate.adapter.base_adapter import MEDIATOR_PORT, BaseAdapter
from tarv_dedivo.orchestrate.adapter.container import Container, ContainerEnvironment, ContainerState
from tarv_dedivo.util.logging import get_logger

logger = get_logger(__name__, __file__)

DEFAULT_API_HOSTNAME = "https://api.machines.dev"
REQUEST_TIMEOUT = 30.0

FLY_STATUS = {
    ContainerState.CREATED: "created",
    ContainerState.STARTED: "started",
    ContainerState.STARTING: "starting",
    ContainerState.STOPPED: "stopped",
    ContainerState.STOPPING: "stopping",
    ContainerState.REMOVING: "destroying",
    ContainerState.FAILED: "failed",
}
CONTAINER_STATUS = {text: state for state, text in FLY_STATUS.items()}

# Machines in these states no longer serve a meter.
GONE_STATES = frozenset({"destroying", "destroyed"})

MEDIATOR_PREFIX = "mediator-"


class FlyMachinesApi:
    """The few calls of the Machines API that the adapter makes."""

    def __init__(self, hostname=None, token=None):
        self.hostname = (hostname or os.environ.get("FLY_API_HOSTNAME") or DEFAULT_API_HOSTNAME).rstrip("/")
        token = token if token is not None else os.environ.get("FLY_API_TOKEN")
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        self._http = httpx.Client(base_url=self.hostname, headers=headers, timeout=REQUEST_TIMEOUT)

    def _path(self, app, *rest):
        return "/".join(["/v1/apps", _segment(app), "machines", *map(_segment, rest)])

    def _json(self, method, path, **kwargs):
        response = self._http.request(method, path, **kwargs)
        response.raise_for_status()
        return response.json()

    def list(self, app):
        """The application's machines, as the API returns them (a list of maps)."""
        return self._json("GET", self._path(app))

    def get(self, app, machine_id):
        return self._json("GET", self._path(app, machine_id))

    def create(self, app, body):
        return self._json("POST", self._path(app), json=body)

    def start(self, app, machine_id):
        return self._json("POST", self._path(app, machine_id) + "/start")

    def stop(self, app, machine_id):
        return self._json("POST", self._path(app, machine_id) + "/stop")

    def destroy(self, app, machine_id, force=True):
        params = {"force": "true" if force else "false"}
        return self._http.delete(self._path(app, machine_id), params=params)


def _segment(value):
    """One URL path segment: application names and machine ids may come from outside input."""
    return quote(str(value), safe="")


def _first(items):
    return items[0] if isinstance(items, list) and items else {}


def _internal_port(machine):
    service = _first((machine.get("config") or {}).get("services"))
    port = service.get("internal_port") if isinstance(service, dict) else None
    return port if isinstance(port, int) else MEDIATOR_PORT


class FlyAdapter(BaseAdapter):
    """Mediator machines of one Fly application."""

    def __init__(self, app, region=None, image=None, api=None):
        super().__init__()
        if not isinstance(app, str) or not app:
            raise ValueError("FlyAdapter needs the name of its Fly application")
        self.fly_app = app
        self.region = region
        self.image = image if image is not None else os.environ.get("TARV_DEDIVO_IMAGE")
        self.api = api if api is not None else FlyMachinesApi()

    def list(self, metadata_filter=None, status_filter=None):
        if metadata_filter is not None:
            if not isinstance(metadata_filter, tuple) or len(metadata_filter) < 2:
                raise ValueError("metadata_filter must be a pair (label, value)")
            key, value = str(metadata_filter[0]), str(metadata_filter[1])
        wanted = FLY_STATUS[status_filter] if status_filter is not None else None
        containers = []
        for machine in self.api.list(app=self.fly_app):
            config = machine.get("config") or {}
            metadata = config.get("metadata") or {}
            if metadata_filter is not None and str(metadata.get(key)) != value:
                continue
            if wanted is not None and machine.get("state") != wanted:
                continue
            containers.append(
                Container(
                    id=machine.get("id"),
                    name=machine.get("name"),
                    image=config.get("image"),
                    port=_internal_port(machine),
                    status=CONTAINER_STATUS.get(machine.get("state")),
                    container_environment=ContainerEnvironment.FLY,
                    metadata=metadata,
                )
            )
        return containers

    def create(self, cmd, meter_id, serial, ip_address, port=None, additional_internal_port=None,
               skip_confirm=False, use_cert_auth=False):
        """Makes the meter's mediator machine; its id, or None when none was made."""
        port = MEDIATOR_PORT if port is None else int(port)
        services = [{"protocol": "tcp", "internal_port": port, "ports": [{"port": port}]}]
        if additional_internal_port is not None:
            extra = int(additional_internal_port)
            services.append({"protocol": "tcp", "internal_port": extra, "ports": [{"port": extra}]})
        body = {
            "name": MEDIATOR_PREFIX + serial,
            "config": {
                "image": self.image,
                "init": {"cmd": shlex.split(cmd)},
                "env": self._env_vars(ip_address, use_cert_auth=use_cert_auth),
                "metadata": self._metadata(meter_id, ip_address),
                "restart": {"policy": "always"},
                "services": services,
            },
        }
        if self.region:
            body["region"] = self.region
        try:
            machine = self.api.create(self.fly_app, body)
        except httpx.HTTPError as error:
            logger.warning("Fly machine not created", app=self.fly_app, serial=serial, error=str(error))
            return None
        machine_id = machine.get("id") if isinstance(machine, dict) else None
        return machine_id if isinstance(machine_id, str) else None

    def start(self, id):
        self.api.start(self.fly_app, id)

    def stop(self, id):
        self.api.stop(self.fly_app, id)

    def destroy(self, id, force=True):
        """The API's answer as a map ({"ok": True} when destroyed), or None without an answer.

        A machine the API no longer knows (404) counts as destroyed: callers destroy
        machines they have just listed, so the likeliest cause is an earlier destroy
        whose answer was lost on the way back.
        """
        try:
            response = self.api.destroy(self.fly_app, id, force=bool(force))
        except httpx.HTTPError as error:
            logger.warning("Fly machine not destroyed", app=self.fly_app, machine_id=id, error=str(error))
            return None
        if response.status_code == httpx.codes.NOT_FOUND:
            logger.info("Fly machine already gone", app=self.fly_app, machine_id=id)
            return {"ok": True}
        try:
            body = response.json()
        except ValueError:
            body = None
        if not isinstance(body, dict):
            body = {}
        if response.is_success:
            body.setdefault("ok", True)
        else:
            body["ok"] = False
        return body

    def mediator_address(self, meter_id, serial):
        """"host:port" of the meter's mediator machine, or None when it has none."""
        name = MEDIATOR_PREFIX + serial
        for machine in self.api.list(app=self.fly_app):
            if machine.get("name") != name or machine.get("state") in GONE_STATES:
                continue
            host = machine.get("private_ip")
            if not host:
                continue
            if ":" in host:
                host = f"[{host}]"
            return f"{host}:{_internal_port(machine)}"
        return None
