"""Small runtime pieces the EMOP records are written against."""
