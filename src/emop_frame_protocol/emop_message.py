"""The enumerations that meter messages carry, gathered on `EmopMessage`."""

import enum


class EmopMessage:
    class ThreePhaseMeterType(enum.IntEnum):
        """How a three-phase meter measures: whole current (P1.ax) or through current transformers (P1.cx)."""

        unknown = 0
        ax_whole_current = 1
        cx_ct_operated = 2
