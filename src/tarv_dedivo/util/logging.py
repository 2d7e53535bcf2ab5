"""Structured logger factory.

Every module makes its logger once with `get_logger(__name__, __file__)`. Log
lines go to standard error so that the reports the programs print stay alone on
standard output. Two settings, read when the first logger is made:

- `TARV_DEDIVO_LOG_FORMAT`: "console" (default) or "json" (one JSON object a line).
- `TARV_DEDIVO_LOG_LEVEL`: the lowest level written, "info" by default.

The factory configures structlog only when the host application has not. The time a
line was written is its field `logged_at`: events may carry a `timestamp` of their own
(the start of a profile-log fetch, say), which must reach the log as given.
"""

import logging
import os
import sys

import structlog

_LEVELS = {"debug": 10, "info": 20, "warning": 30, "warn": 30, "error": 40, "critical": 50}


def _drop_below_level(min_level):
    def processor(logger, method_name, event_dict):
        if _LEVELS.get(method_name, 20) < min_level:
            raise structlog.DropEvent
        return event_dict

    return processor


def _join_traceback_lines(logger, method_name, event_dict):
    """Caught exceptions carry their traceback as a list of lines; render it as one text."""
    lines = event_dict.get("exception")
    if isinstance(lines, list):
        event_dict["exception"] = "".join(str(line) for line in lines)
    return event_dict


def _configure():
    level_name = os.environ.get("TARV_DEDIVO_LOG_LEVEL", "info").strip().lower()
    min_level = _LEVELS.get(level_name, logging.INFO)
    if os.environ.get("TARV_DEDIVO_LOG_FORMAT", "console").strip().lower() == "json":
        renderer = structlog.processors.JSONRenderer(default=repr)
    else:
        renderer = structlog.dev.ConsoleRenderer(colors=False, timestamp_key="logged_at")
    structlog.configure(
        processors=[
            _drop_below_level(min_level),
            structlog.processors.add_log_level,
            structlog.processors.TimeStamper(fmt="iso", utc=True, key="logged_at"),
            _join_traceback_lines,
            renderer,
        ],
        logger_factory=structlog.PrintLoggerFactory(file=sys.stderr),
        cache_logger_on_first_use=False,
    )


def get_logger(name, file=None):
    """The module's logger: `bind`, `debug`, `info`, `warn`, `warning` and `error`."""
    if not structlog.is_configured():
        _configure()
    return structlog.get_logger(name).bind(logger=name)
