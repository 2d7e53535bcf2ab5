"""Container records shared by the container adapters."""

from dataclasses import dataclass, field
from enum import Enum
from typing import Optional


class ContainerState(Enum):
    """The state of a mediator container (Docker) or machine (Fly)."""

    CREATED = "created"
    STARTED = "started"
    STARTING = "starting"
    STOPPED = "stopped"
    STOPPING = "stopping"
    REMOVING = "removing"
    FAILED = "failed"


class ContainerEnvironment(Enum):
    """Where a mediator runs."""

    DOCKER = "docker"
    FLY = "fly"


@dataclass
class Container:
    """One mediator container or machine as an adapter lists it."""

    id: str
    name: str
    image: Optional[str]
    port: int
    status: Optional[ContainerState]
    container_environment: ContainerEnvironment
    metadata: dict = field(default_factory=dict)
