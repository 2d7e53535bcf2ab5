"""One interval of profile log 1: the import values of elements A and B.

The values are the meter's register readings as the meter reports them, no scaling.
"""


class EmopProfileLog1Record:
    def __init__(self, import_a=None, import_b=None):
        self.import_a = import_a
        self.import_b = import_b

    def __repr__(self):
        return f"EmopProfileLog1Record(import_a={self.import_a!r}, import_b={self.import_b!r})"
