"""Days of the daily CSV files in a replica folder tree.

A daily file is named after its meter and day, the day as eight digits just before
".csv": EML4602913358-A-20210915.csv (serial, optional element letter, YYYYMMDD).
A replica root folder holds plot folders (Plot-01.C, ...), each holding the daily
files of its meters.
"""

import os
import re
from datetime import date, timedelta

# "-YYYYMMDD.csv" at the end of a name; ASCII digits only.
_DAY_SUFFIX = re.compile(r"-([0-9]{4})([0-9]{2})([0-9]{2})\.csv\Z")


def extract_date_from_filename(filename):
    """The day a daily file name carries, or None when it carries none.

    The day is the "-YYYYMMDD" just before a final ".csv" (lower case); eight digits
    that are no calendar day (20210231) count as no day.
    """
    match = _DAY_SUFFIX.search(filename)
    if match is None:
        return None
    try:
        return date(int(match[1]), int(match[2]), int(match[3]))
    except ValueError:
        return None


def check_missing_files(root_path, start_date, end_date):
    """For each plot folder under `root_path`, the days from `start_date` to `end_date`
    (both included) for which it holds no daily file.

    The plot folders are the directories directly under the root (a link to a directory
    counts), in name order; a day is present when any ".csv" file of the folder carries
    it. The result maps each folder's path (the root joined with its name, as text) to
    its missing days in ascending order, and holds only folders with a missing day: an
    empty map means nothing is missing. A start after the end is an empty range.
    A root or plot folder that cannot be listed raises its OSError.
    """
    days = [start_date + timedelta(days=n) for n in range((end_date - start_date).days + 1)]
    missing = {}
    with os.scandir(root_path) as entries:
        folders = sorted(entry.name for entry in entries if entry.is_dir())
    for name in folders:
        folder = os.path.join(root_path, name)
        present = {
            extract_date_from_filename(filename) for filename in os.listdir(folder) if filename.endswith(".csv")
        }
        gaps = [day for day in days if day not in present]
        if gaps:
            missing[folder] = gaps
    return missing
