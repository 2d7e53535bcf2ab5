"""EMOP message records."""
