"""Serial ports for Python."""

from . import _tambrelon
from ._tambrelon import *  # noqa: F401,F403

__all__ = list(getattr(_tambrelon, "__all__", ()))
