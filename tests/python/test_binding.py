import threading

import pytest

ABSENT = ...


def call(testing, name, *args, **kwargs):
    return getattr(testing, name)(*args, **kwargs)


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("three", (1, 2), {}, "Thing.three() missing 1 required positional argument: 'c'"),
        ("three", (1,), {}, "Thing.three() missing 2 required positional arguments: 'b' and 'c'"),
        ("three", (), {}, "Thing.three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        ("three", (), {"b": 1}, "Thing.three() missing 2 required positional arguments: 'a' and 'c'"),
        ("three", (1, 2, 3, 4), {}, "Thing.three() takes 3 positional arguments but 4 were given"),
        ("nothing", (1,), {}, "Thing.nothing() takes 0 positional arguments but 1 was given"),
        ("optional", (1, 2, 3), {}, "Thing.optional() takes from 1 to 2 positional arguments but 3 were given"),
        ("optional", (1,), {"z": 2}, "Thing.optional() got an unexpected keyword argument 'z'"),
        ("optional", (1,), {"x": 2}, "Thing.optional() got multiple values for argument 'x'"),
        ("mixed", (1, 2, 3), {"f": 1}, "mixed() missing 1 required keyword argument: 'e'"),
        ("mixed", (1, 2, 3), {}, "mixed() missing 2 required keyword arguments: 'e' and 'f'"),
        ("mixed", (1,), {"b": 2, "c": 3, "e": 4, "f": 5},
         "mixed() got some positional-only arguments passed as keyword arguments: 'b'"),
        ("mixed", (), {"a": 1, "b": 2, "c": 3, "e": 4, "f": 5},
         "mixed() got some positional-only arguments passed as keyword arguments: 'a' and 'b'"),
        # Too many positional arguments is noticed before anything else.
        ("mixed", (1, 2, 3, 4, 5), {"zz": 1}, "mixed() takes from 3 to 4 positional arguments but 5 were given"),
        # A keyword error stops parsing before the missing-argument check.
        ("mixed", (1, 2), {"zz": 1}, "mixed() got an unexpected keyword argument 'zz'"),
        ("only", (), {"fn": 1}, "only() got some positional-only arguments passed as keyword arguments: 'fn'"),
        ("only", (1, 2), {}, "only() takes 1 positional arguments but 2 were given"),
        ("rest", (), {"do_not_open": True}, "rest() missing 1 required positional argument: 'url'"),
    ],
)
def test_argument_errors(testing, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(testing, name, *args, **kwargs)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def test_arguments_land_in_their_slots(testing):
    assert testing.mixed(1, 2, 3, e=4, f=5) == (1, 2, 3, ABSENT, 4, 5, ABSENT, None, None)
    assert testing.mixed(1, 2, d=4, c=3, g=7, f=6, e=5) == (1, 2, 3, 4, 5, 6, 7, None, None)
    assert testing.three(c=3, a=1, b=2) == (1, 2, 3, None, None)
    assert testing.only(len, context=None) == (len, None, None, None)


def test_varargs_and_varkw_collect_the_rest(testing):
    assert testing.rest("u") == ("u", ABSENT, (), None)
    assert testing.rest("u", 1, 2, do_not_open=True, x=3) == ("u", True, (1, 2), {"x": 3})
    assert testing.rest(url="u", x=3) == ("u", ABSENT, (), {"x": 3})
    with pytest.raises(TypeError, match="multiple values for argument 'url'"):
        testing.rest("u", url="v")


def test_tuple_and_dict_calls_parse_alike(testing):
    made = testing.Made
    assert made(1) == (1, ABSENT, ABSENT, None, None)
    assert made(1, b=2, c=3, a=4, z=5) == (1, 2, 3, None, {"a": 4, "z": 5})
    kwargs = {"c": 3}
    assert made(1, 2, **kwargs) == (1, 2, 3, None, None)
    for args, kwargs, message in [
        ((), {}, "Made.__new__() missing 1 required positional argument: 'a'"),
        ((1, 2, 3), {}, "Made.__new__() takes from 1 to 2 positional arguments but 3 were given"),
        ((1, 2), {"b": 3}, "Made.__new__() got multiple values for argument 'b'"),
    ]:
        with pytest.raises(TypeError) as info:
            made(*args, **kwargs)
        assert str(info.value) == message


def test_text_signatures(testing):
    assert testing.mixed.__text_signature__ == "(a, b, /, c, d=None, *, e, f, g=None)"
    assert testing.mixed.__doc__ is None
    assert testing.mixed.__module__ == "_tambrelon_testing"
    assert testing.probe().cell.__text_signature__ == "($self, make)"


INT_CASES = [
    # (function, value, result or (exception, message))
    ("to_u16", 65535, 65535),
    ("to_u16", 65536, (OverflowError, "out of range integral type conversion attempted")),
    ("to_u16", -1, (OverflowError, "out of range integral type conversion attempted")),
    ("to_u16", 2**64, (OverflowError, "out of range integral type conversion attempted")),
    ("to_i8", -128, -128),
    ("to_i8", 128, (OverflowError, "out of range integral type conversion attempted")),
    ("to_i8", 2**70, (OverflowError, None)),
    ("to_u64", 2**64 - 1, 2**64 - 1),
    ("to_u64", -1, (OverflowError, None)),
    ("to_i64", True, 1),
    ("to_i64", 1.5, (TypeError, None)),
    ("to_double", 3, 3.0),
    ("to_double", "1", (TypeError, None)),
    ("truth", [], False),
    ("to_bool", True, True),
    ("to_bool", 1, (TypeError, "'int' object is not an instance of 'bool'")),
    ("to_string", None, (TypeError, "'None' is not an instance of 'str'")),
    ("to_string", "é", "é"),
]


@pytest.mark.parametrize("name, value, expected", INT_CASES)
def test_native_conversions(testing, name, value, expected):
    if isinstance(expected, tuple):
        error, message = expected
        with pytest.raises(error) as info:
            getattr(testing, name)(value)
        if message is not None:
            assert str(info.value) == message
        assert info.value.__notes__ == ["while processing 'value'"]
    else:
        got = getattr(testing, name)(value)
        assert got == expected and type(got) is type(expected)


def test_wrong_native_class_names_the_qualified_type(testing):
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError) as info:
        testing.is_probe(Outer.Inner())
    assert str(info.value) == (
        "'test_wrong_native_class_names_the_qualified_type.<locals>.Outer.Inner' "
        "object is not an instance of 'Probe | Other'"
    )
    p = testing.probe()
    assert testing.is_probe(p) is p


def test_native_class_is_sealed(testing):
    with pytest.raises(TypeError):
        testing.Probe()
    with pytest.raises(TypeError):
        type("Sub", (testing.Probe,), {})
    p = testing.probe()
    assert not hasattr(p, "__dict__")
    with pytest.raises(AttributeError):
        p.other = 1


def test_properties(testing):
    p = testing.probe()
    p.value = 12
    assert p.value == 12
    with pytest.raises(AttributeError) as info:
        del p.value
    assert str(info.value) == "property has no deleter"
    with pytest.raises(OverflowError) as info:
        p.value = 70000
    assert info.value.__notes__ == ["while processing 'value'"]
    assert p.value == 12
    with pytest.raises(AttributeError):
        p.fixed = 1


def test_cpp_exception_becomes_internal_error(testing):
    kind = testing.internal_error()
    assert issubclass(kind, BaseException) and not issubclass(kind, Exception)
    with pytest.raises(kind) as info:
        testing.throws("it broke")
    assert str(info.value) == "it broke"


@pytest.mark.parametrize(
    "value, expected, message",
    [
        (ValueError("x"), ValueError, "x"),
        (KeyError, KeyError, None),
        (3, TypeError, "exceptions must derive from BaseException"),
        (int, TypeError, "exceptions must derive from BaseException"),
    ],
)
def test_raise_object(testing, value, expected, message):
    with pytest.raises(expected) as info:
        testing.raise_object(value)
    if message is not None:
        assert str(info.value) == message
    if isinstance(value, BaseException):
        assert info.value is value


def test_once_cell_makes_one_value_for_racing_threads(testing):
    p = testing.probe()
    made = []
    entered = threading.Event()
    release = threading.Event()

    def make():
        made.append(1)
        entered.set()
        release.wait(5)  # waits detached, so the others can queue
        return object()

    results = []
    threads = [threading.Thread(target=lambda: results.append(p.cell(make))) for _ in range(8)]
    for t in threads:
        t.start()
    entered.wait(5)
    release.set()
    for t in threads:
        t.join()
    assert len(made) == 1
    assert len(results) == 8 and all(r is results[0] for r in results)
    assert p.cell(lambda: 1 / 0) is results[0]


def test_once_cell_failure_stores_nothing(testing):
    p = testing.probe()
    with pytest.raises(ZeroDivisionError):
        p.cell(lambda: 1 / 0)
    assert p.cell(lambda: "second") == "second"


def test_once_cell_maker_asking_its_own_cell(testing):
    p = testing.probe()
    with pytest.raises(RecursionError):
        p.cell(lambda: p.cell(object))
    assert p.cell(lambda: "after") == "after"
