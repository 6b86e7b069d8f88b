"""The whole text an exception shows: its arguments and formatted traceback,
for it and every exception it was raised from or during."""
import traceback


def exception_text(error):
    parts = []
    while error is not None:
        parts.append(repr(error.args))
        parts.append("".join(traceback.format_exception(type(error), error, error.__traceback__)))
        error = error.__cause__ or error.__context__
    return "\n".join(parts)
