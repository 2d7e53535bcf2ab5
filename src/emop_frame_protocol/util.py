"""Helpers shared by the EMOP records and their callers."""


def emop_encode_u3be(value):
    """`value` as three bytes, most significant first (0 to 0xFFFFFF)."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"expected int, got {type(value).__name__}")
    if not 0 <= value <= 0xFFFFFF:
        raise ValueError(f"{value} does not fit in three unsigned bytes")
    return value.to_bytes(3, "big")
