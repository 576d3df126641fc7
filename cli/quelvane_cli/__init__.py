"""Command-line tool of quelvane: `quelvane integrate` and `quelvane calibrate`."""

__version__ = "0.1.0"
