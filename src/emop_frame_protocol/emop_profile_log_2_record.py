"""One interval of profile log 2: the active export values of elements A and B.

The values are the meter's register readings as the meter reports them, no scaling.
"""


class EmopProfileLog2Record:
    def __init__(self, active_export_a=None, active_export_b=None):
        self.active_export_a = active_export_a
        self.active_export_b = active_export_b

    def __repr__(self):
        return (
            f"EmopProfileLog2Record(active_export_a={self.active_export_a!r}, "
            f"active_export_b={self.active_export_b!r})"
        )
