import sys


def test_package_imports_the_compiled_module():
    import tambrelon

    assert tambrelon._tambrelon.__name__ in sys.modules
