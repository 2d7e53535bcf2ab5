"""The error the EMOP records raise for bytes or fields that break the format."""


class EmopFormatError(ValueError):
    """A frame or record that does not follow the EMOP layout."""
