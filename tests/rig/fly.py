"""Local fake of the Fly Machines API, on 127.0.0.1 only.

Serves what the Fly adapter calls, per application:

- `GET    /v1/apps/<app>/machines`              the machines (destroyed ones left out)
- `POST   /v1/apps/<app>/machines`              create: {"name", "region", "config"}
- `GET    /v1/apps/<app>/machines/<id>`         one machine
- `DELETE /v1/apps/<app>/machines/<id>?force=`  destroy: {"ok": true}
- `POST   /v1/apps/<app>/machines/<id>/start`   state "started"
- `POST   /v1/apps/<app>/machines/<id>/stop`    state "stopped"

Every machine has the private address 127.0.0.1, so a machine whose service's
internal port is the simulated mediator's port makes the adapter's
`mediator_address` give that mediator's "127.0.0.1:PORT". A machine that is
not started or stopped may be destroyed only with force (409 otherwise), as on Fly.

`FakeFly(token=None)` starts on a free port; `.url` is the API's base address
(the adapter's `FLY_API_HOSTNAME`); with a token, requests without
"Authorization: Bearer <token>" get 401. `.add_machine(...)` seeds a machine,
`.machines(app)` reads them back, `.requests` records (method, path) of each
request, and `.fail` maps (method, app) to an HTTP status to answer instead.
`.script(method, app, machine_id, (status, payload), ...)` queues answers that the
next such requests get, one each, before the API answers as usual again
(`machine_id` None for the application's machine list and create). A queued
`LOST_ANSWER` lets the request do what it asks and then drops the connection
without an answer, as a reply lost on the way back looks to the client.

Run as a program for the local default: `python -m tests.rig.fly --port 4280
--machines machines.json`, the file mapping application names to lists of
`add_machine` keyword maps.
"""

import argparse
import itertools
import json
import threading
import time
import uuid
from urllib.parse import parse_qs, urlsplit

from tests.rig.jsonhttp import JsonHandler, LocalServer, serve_until_interrupted

PRIVATE_IP = "127.0.0.1"
MEDIATOR_PORT = 50051
_STABLE_STATES = frozenset({"started", "stopped"})
LOST_ANSWER = "lost answer"


class FakeFly(LocalServer):
    def __init__(self, port=0, token=None):
        self.token = token
        self.apps = {}
        self.requests = []
        self.fail = {}
        self.scripted = {}
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        fake = self

        class Handler(JsonHandler):
            def do_GET(self):
                self._handle("GET")

            def do_POST(self):
                self._handle("POST")

            def do_DELETE(self):
                self._handle("DELETE")

            def _handle(self, method):
                raw = self.read_body()
                url = urlsplit(self.path)
                with fake._lock:
                    fake.requests.append((method, url.path))
                if fake.token is not None and self.headers.get("Authorization") != f"Bearer {fake.token}":
                    self.send_json(401, {"error": "unauthorized"})
                    return
                try:
                    body = json.loads(raw) if raw else {}
                except ValueError:
                    self.send_json(400, {"error": "body is not JSON"})
                    return
                answer = fake._route(method, url.path, parse_qs(url.query), body)
                if answer is None:  # done, but the client never hears of it
                    self.close_connection = True
                    return
                self.send_json(*answer)


        super().__init__(Handler, "127.0.0.1", port)

    # Seeding and reading back
    def add_machine(self, app, name, state="started", port=MEDIATOR_PORT, metadata=None, image="tarv-dedivo",
                    region="lhr", machine_id=None, services=None):
        """Adds a machine whose mediator listens on `port` (`services` replaces its service list);
        returns its id."""
        if services is None:
            services = [{"protocol": "tcp", "internal_port": int(port), "ports": [{"port": int(port)}]}]
        config = {"image": image, "metadata": dict(metadata or {}), "services": services}
        return self._make(app, {"name": name, "region": region, "config": config}, state, machine_id)

    def script(self, method, app, machine_id, *answers):
        """Queues (status, payload) answers, or `LOST_ANSWER`, for the next requests of `method`
        on the machine."""
        with self._lock:
            self.scripted.setdefault((method, app, machine_id), []).extend(answers)

    def _scripted_answer(self, method, app, machine_id):
        with self._lock:
            answers = self.scripted.get((method, app, machine_id))
            return answers.pop(0) if answers else None

    def machines(self, app):
        with self._lock:
            return [dict(m) for m in self.apps.get(app, {}).values() if m["state"] != "destroyed"]

    def _make(self, app, body, state, machine_id=None):
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        with self._lock:
            machine_id = machine_id or f"{next(self._ids):04x}{uuid.uuid4().hex[:10]}"
            self.apps.setdefault(app, {})[machine_id] = {
                "id": machine_id,
                "name": body.get("name") or machine_id,
                "state": state,
                "region": body.get("region") or "lhr",
                "instance_id": uuid.uuid4().hex[:16].upper(),
                "private_ip": PRIVATE_IP,
                "config": body.get("config") or {},
                "created_at": now,
                "updated_at": now,
            }
        return machine_id

    # The API
    def _route(self, method, path, query, body):
        """(status, payload) of the answer, or None when the answer is to be lost."""
        parts = path.strip("/").split("/")
        if len(parts) < 4 or parts[0] != "v1" or parts[1] != "apps" or parts[3] != "machines":
            return 404, {"error": f"not found: {path}"}
        app = parts[2]
        failure = self.fail.get((method, app))
        if failure:
            return failure, {"error": "scripted failure"}
        rest = parts[4:]
        scripted = self._scripted_answer(method, app, rest[0] if rest else None)
        if scripted == LOST_ANSWER:
            self._serve(method, app, rest, path, query, body)
            return None
        if scripted:
            return scripted
        return self._serve(method, app, rest, path, query, body)

    def _serve(self, method, app, rest, path, query, body):
        if not rest:
            if method == "GET":
                return 200, self.machines(app)
            if method == "POST":
                if not isinstance(body, dict) or not isinstance(body.get("config"), dict):
                    return 400, {"error": "config required"}
                machine_id = self._make(app, body, "started")
                with self._lock:
                    return 200, dict(self.apps[app][machine_id])
            return 405, {"error": "method not allowed"}
        with self._lock:
            machine = self.apps.get(app, {}).get(rest[0])
            if machine is None or machine["state"] == "destroyed":
                return 404, {"error": "machine not found"}
            if len(rest) == 1 and method == "GET":
                return 200, dict(machine)
            if len(rest) == 1 and method == "DELETE":
                force = query.get("force", ["false"])[0] == "true"
                if machine["state"] not in _STABLE_STATES and not force:
                    return 409, {"error": f"machine is {machine['state']}; use force"}
                machine["state"] = "destroyed"
                return 200, {"ok": True}
            if len(rest) == 2 and method == "POST" and rest[1] in ("start", "stop"):
                machine["state"] = "started" if rest[1] == "start" else "stopped"
                return 200, {"ok": True}
        return 404, {"error": f"not found: {path}"}


def main():
    parser = argparse.ArgumentParser(description="Local fake of the Fly Machines API")
    parser.add_argument("--port", type=int, default=4280)
    parser.add_argument("--token", help="bearer token the requests must carry")
    parser.add_argument("--machines", help="JSON file: application name -> list of machine maps")
    options = parser.parse_args()
    fake = FakeFly(options.port, token=options.token)
    if options.machines:
        with open(options.machines) as f:
            for app, machines in json.load(f).items():
                for machine in machines:
                    fake.add_machine(app, **machine)
    serve_until_interrupted(fake, f"fly api listening on {fake.url}")


if __name__ == "__main__":
    main()
