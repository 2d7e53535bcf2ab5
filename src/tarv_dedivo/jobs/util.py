"""Helpers shared by the jobs."""

import traceback


def handle_supabase_faliure(logger, error):
    """Reports a failed connection to the backend on the job's logger and returns."""
    logger.error(
        "Supabase connection failure",
        error=error,
        exception=traceback.format_exception(error),
    )
