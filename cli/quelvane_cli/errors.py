"""The error every command reports as one line."""


class CommandError(Exception):
    """A failure reported as one line, without a traceback."""
