"""The sanitizer run's leak check still reports the module's own leaks.

Its suppressions leave out what the interpreter's allocator hands out; a
rule that also matched the module's native allocations would silence the
check without failing anything, so a child leaks one on purpose and its
report must name it.
"""

import ctypes
import os
import re
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    not hasattr(ctypes.CDLL(None), "__lsan_do_leak_check"),
    reason="needs the leak check loaded into the interpreter (the AddressSanitizer run of scripts/test)",
)

# An odd size, so that the report's line is this leak's and no other.
SIZE = 4093


# Each allocator has its own frame at the top of the stack, which a rule
# could match: one that did would hide that kind alone.
@pytest.mark.parametrize("kind", ["new", "malloc"])
def test_a_native_leak_of_the_module_is_reported(testing, kind):
    script = textwrap.dedent(
        f"""
        import _tambrelon_testing
        _tambrelon_testing.leak({kind!r}, {SIZE})
        """
    )
    # The inherited settings and suppressions, but the report on stderr
    # rather than among the run's own, which any report there fails.
    options = os.environ.get("ASAN_OPTIONS", "") + ":log_path=stderr"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, ASAN_OPTIONS=options))
    leaks = [block for block in done.stderr.split("\n\n") if block.startswith(f"Direct leak of {SIZE} byte(s)")]
    # The frame above the allocator is the function that leaked.
    assert done.returncode != 0 and len(leaks) == 1, done.stderr
    assert re.search(r"#1 0x[0-9a-f]+ in (.*::)?leak\b.* \S*testing_module\.cpp:\d+", leaks[0]), done.stderr
