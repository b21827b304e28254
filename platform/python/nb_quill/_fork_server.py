"""Loaded by the server process that local Dask workers are forked from (and
by nothing else): it imports Dask once for every worker, and leaves without
the interpreter's teardown when the batch command is done with it. That
teardown (Dask, Tornado and NumPy's modules) takes longer than the server's
whole useful life in a short job, and the command's caller waits for it, as
the server holds the command's standard error until it has exited."""

import atexit
import os

import distributed  # noqa: F401  (loaded here so that every worker starts with it)

_server = os.getpid()


def _leave() -> None:
    # Forked workers inherit this hook but leave through os._exit; the check
    # keeps it to the server all the same.
    if os.getpid() == _server:
        os._exit(0)


atexit.register(_leave)
