"""The enumerations that meter messages carry, gathered on `EmopMessage`.

The mediator reports a meter setting as its code; the mediator client hands back
the member of the enumeration below for a known code and the code itself for one
these enumerations do not know.

`BacklightSettingType` (display backlight):

    code  member
    0     normal_sp_or_always_off_3p   normal on a single-phase meter, always off on a three-phase one
    1     always_on
    2     always_off

`LoadSwitchSettingType` (the supply relay):

    code  member
    0     disconnected
    1     connected
    2     armed                        waiting for the customer to reconnect
"""

import enum


class EmopMessage:
    class ThreePhaseMeterType(enum.IntEnum):
        """How a three-phase meter measures: whole current (P1.ax) or through current transformers (P1.cx)."""

        unknown = 0
        ax_whole_current = 1
        cx_ct_operated = 2

    class BacklightSettingType(enum.IntEnum):
        normal_sp_or_always_off_3p = 0
        always_on = 1
        always_off = 2

    class LoadSwitchSettingType(enum.IntEnum):
        disconnected = 0
        connected = 1
        armed = 2
