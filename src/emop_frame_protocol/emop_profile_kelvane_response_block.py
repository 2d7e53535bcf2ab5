"""One block of a three-phase meter's interval profile, as one read returns it.

A block has a header (`BlockHeader`: the start time of its first interval, the
interval length in minutes and the channel ids it measures) and its intervals
(`Interval`: one value per channel, in the header's channel order, and the
interval's `Status` flags). Channel ids are three-byte ids, given as integers
or as bytes.
"""


class EmopProfileKelvaneResponseBlock:
    class BlockHeader:
        def __init__(self, block_start_time=None, interval_duration=None, channel_ids=None):
            self.block_start_time = block_start_time
            self.interval_duration = interval_duration
            self.channel_ids = list(channel_ids) if channel_ids is not None else []
            self.num_channel_ids = len(self.channel_ids)

        def __repr__(self):
            return (
                f"BlockHeader(block_start_time={self.block_start_time!r}, "
                f"interval_duration={self.interval_duration!r}, channel_ids={self.channel_ids!r})"
            )

    class Status:
        FLAGS = (
            "valid_data",
            "power_fail",
            "phase_1_voltage_failure",
            "phase_2_voltage_failure",
            "phase_3_voltage_failure",
            "security_access",
            "md_reset",
            "time_update",
            "log_reset",
        )

        def __init__(self, **flags):
            unknown = set(flags) - set(self.FLAGS)
            if unknown:
                raise TypeError(f"unknown status flags: {', '.join(sorted(unknown))}")
            for name in self.FLAGS:
                setattr(self, name, bool(flags.get(name, False)))

        def __repr__(self):
            return "Status(" + ", ".join(f"{name}={getattr(self, name)!r}" for name in self.FLAGS) + ")"

    class Interval:
        def __init__(self, channel_data=None, status=None):
            self.channel_data = list(channel_data) if channel_data is not None else []
            self.status = status if status is not None else EmopProfileKelvaneResponseBlock.Status()

        def __repr__(self):
            return f"Interval(channel_data={self.channel_data!r}, status={self.status!r})"

    def __init__(self, block_header=None, intervals=None):
        self.block_header = block_header if block_header is not None else self.BlockHeader()
        self.intervals = list(intervals) if intervals is not None else []

    def __repr__(self):
        return f"EmopProfileKelvaneResponseBlock(block_header={self.block_header!r}, intervals={self.intervals!r})"
