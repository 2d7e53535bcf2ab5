"""A private Docker engine for the test run.

`DockerEngine()` starts `dockerd` with everything of its own under one temporary
folder: data root, exec root, pid file, configuration and the API socket. It uses
the vfs storage driver and touches no network setting of the host (no iptables,
no bridge), so containers run on the host's network only. `.start()` waits until
the engine answers and imports the test image: a busybox root file system
(`busybox-static`) tagged `IMAGE` ("tarv-dedivo"), whose `sh`, `sleep` and `true`
are enough for a stand-in mediator command such as "sleep 600". `.host` is the
value for `DOCKER_HOST`; `.client()` a Docker SDK client on it; `.stop()` ends the
engine, unmounts what it left mounted and removes the folder.

`EngineUnavailable` says why the engine could not start (no `dockerd`, no root,
the engine's own failure with the end of its log).
"""

import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import time

import docker

IMAGE = "tarv-dedivo"
BUSYBOX_APPLETS = ("sh", "sleep", "true")
START_TIMEOUT = 60.0
STOP_TIMEOUT = 30.0
# The engine is not ours to check: when the suite runs under the sanitizers, their
# runtime and settings are not handed to dockerd (nor to the processes it starts).
NOT_HANDED_ON = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def engine_env():
    return {key: value for key, value in os.environ.items() if key not in NOT_HANDED_ON}


class EngineUnavailable(RuntimeError):
    """The private engine cannot run on this machine."""


def busybox_rootfs():
    """A tar archive (bytes) of a root file system holding only a static busybox."""
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not os.path.exists(busybox):
        raise EngineUnavailable("busybox not found (Debian package busybox-static)")
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w") as archive:
        archive.add(busybox, arcname="bin/busybox")
        for applet in BUSYBOX_APPLETS:
            link = tarfile.TarInfo(f"bin/{applet}")
            link.type = tarfile.SYMTYPE
            link.linkname = "busybox"
            archive.addfile(link)
        for folder in ("tmp", "proc", "sys", "dev", "etc"):
            entry = tarfile.TarInfo(folder)
            entry.type = tarfile.DIRTYPE
            entry.mode = 0o755
            archive.addfile(entry)
    return data.getvalue()


class DockerEngine:
    def __init__(self):
        self.root = None
        self.host = None
        self._process = None
        self._log = None

    def start(self):
        dockerd = shutil.which("dockerd") or shutil.which("dockerd", path="/usr/sbin:/sbin")
        if dockerd is None:
            raise EngineUnavailable("dockerd not found (Debian package docker.io)")
        if os.geteuid() != 0:
            raise EngineUnavailable("a private dockerd needs root")
        # short prefix: the socket path must fit the 108 bytes of a unix socket address
        self.root = tempfile.mkdtemp(prefix="tarv-dk-", dir="/tmp")
        config = os.path.join(self.root, "daemon.json")
        with open(config, "w") as file:
            json.dump({}, file)
        self.host = f"unix://{self.root}/docker.sock"
        self._log = open(os.path.join(self.root, "dockerd.log"), "wb")
        self._process = subprocess.Popen(
            [
                dockerd,
                "--config-file", config,
                "--storage-driver", "vfs",
                "--iptables=false",
                "--ip6tables=false",
                "--bridge=none",
                "--data-root", os.path.join(self.root, "data"),
                "--exec-root", os.path.join(self.root, "exec"),
                "--pidfile", os.path.join(self.root, "dockerd.pid"),
                "--host", self.host,
            ],
            stdout=self._log,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            env=engine_env(),
        )
        try:
            self._wait_until_ready()
            self.import_image(IMAGE)
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_until_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self._process.poll() is not None:
                raise EngineUnavailable(f"dockerd ended with status {self._process.returncode}: {self.log_tail()}")
            client = None
            try:
                client = docker.DockerClient(base_url=self.host, version="auto", timeout=5)
                client.ping()
                return
            except docker.errors.DockerException:
                if time.monotonic() > deadline:
                    raise EngineUnavailable(f"dockerd did not answer in {START_TIMEOUT:.0f}s: {self.log_tail()}")
                time.sleep(0.2)
            finally:
                if client is not None:
                    client.close()

    def import_image(self, repository):
        """Imports the busybox root file system as the image REPOSITORY:latest."""
        client = self.client()
        try:
            client.api.import_image_from_data(busybox_rootfs(), repository=repository, tag="latest")
        finally:
            client.close()

    def client(self):
        """A Docker SDK client on this engine; close it after use."""
        return docker.DockerClient(base_url=self.host, version="auto")

    def log_tail(self, lines=15):
        try:
            with open(os.path.join(self.root, "dockerd.log"), errors="replace") as file:
                return "".join(file.readlines()[-lines:])
        except OSError:
            return ""

    def stop(self):
        if self._process is not None and self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process = None
        if self._log is not None:
            self._log.close()
            self._log = None
        if self.root is not None:
            self._unmount_leftovers()
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def _unmount_leftovers(self):
        """The engine leaves its network namespace (and, after a hard stop, more) mounted under its folder."""
        with open("/proc/self/mounts") as file:
            points = [line.split()[1] for line in file]
        prefix = self.root.rstrip("/") + "/"
        for point in sorted((p for p in points if p.startswith(prefix)), key=len, reverse=True):
            subprocess.run(["umount", "-l", point], check=False, capture_output=True, env=engine_env())
