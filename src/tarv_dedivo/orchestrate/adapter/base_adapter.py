"""The base of every container adapter.

A mediator learns the meter it serves from its environment; the adapter labels
each container or machine with the meter it serves, so that a listing can be
narrowed to one meter and a failed one recreated with the same settings.
"""

MEDIATOR_PORT = 50051

# Environment of a mediator container.
ENV_DEDIVO_HOST = "DEDIVO_HOST"
ENV_USE_CERT_AUTH = "USE_CERT_AUTH"
ENV_MEDIATOR_PORT = "MEDIATOR_PORT"

# Labels of a mediator container (Docker labels, Fly machine metadata).
LABEL_METER_ID = "meter_id"
LABEL_DEDIVO_HOST = "dedivo_host"


class BaseAdapter:
    """Shared parts of the adapters; the operations are each adapter's own."""

    def __init__(self):
        pass

    def _env_vars(self, ip_address, use_cert_auth=False):
        """The mediator's environment: a map of text to text."""
        return {
            ENV_DEDIVO_HOST: str(ip_address),
            ENV_USE_CERT_AUTH: "true" if use_cert_auth else "false",
            ENV_MEDIATOR_PORT: str(MEDIATOR_PORT),
        }

    def _metadata(self, meter_id, ip_address):
        """The labels of a meter's mediator: a map of text to text."""
        return {LABEL_METER_ID: str(meter_id), LABEL_DEDIVO_HOST: str(ip_address)}

    def list(self, metadata_filter=None, status_filter=None):
        raise NotImplementedError

    def create(self, cmd, meter_id, serial, ip_address, port=None, additional_internal_port=None,
               skip_confirm=False, use_cert_auth=False):
        raise NotImplementedError

    def start(self, id):
        raise NotImplementedError

    def stop(self, id):
        raise NotImplementedError

    def destroy(self, id, force=True):
        raise NotImplementedError

    def mediator_address(self, meter_id, serial):
        raise NotImplementedError
