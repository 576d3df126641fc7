"""Calibrants: `.D` d-spacing files, explicit lists and Bragg angles."""

import inspect
import math

import pytest

import quelvane


@pytest.fixture
def write(tmp_path):
    def write(content, name="cal.D"):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
        return str(path)

    return write


SAMPLE = "4.0\n# a comment line\n   3.1355  1 1 1   # (111)\n\n-1\n"


@pytest.mark.parametrize(
    "content, expected",
    [
        (SAMPLE, [4.0, 3.1355]),
        (SAMPLE.replace("\n", "\r\n"), [4.0, 3.1355]),
        ("1.0\n2.0", [2.0, 1.0]),
        ("2.0\t7 8\n1.5\u00a0x y\n\u20030.5\u2003\n", [2.0, 1.5, 0.5]),
        ("0\n-2.5\nnan\n1e0\n+2.\n.5\n", [2.0, 1.0, 0.5]),
        ("inf\n1\nInfinity\n", [math.inf, math.inf, 1.0]),
        ("3#comment right after\n2.0e-0#x\n", [3.0, 2.0]),
        ("\ufeff", None),
    ],
    ids=["comments-and-columns", "crlf", "no-final-newline", "unicode-whitespace", "non-positive-skipped",
         "infinity-kept", "comment-glued", "bom-only-is-unparsable"],
)
def test_file_contents(content, expected, write):
    path = write(content)
    if expected is None:
        with pytest.raises(OSError, match="^could not parse d-spacing on line 1: \ufeff$"):
            quelvane.Calibrant.from_file(path)
        return
    cal = quelvane.Calibrant.from_file(path)
    assert cal.d_spacings == expected
    assert cal.n_rings() == len(expected)


@pytest.mark.parametrize(
    "content, message",
    [
        ("4.0\n3.0\nabc\n", "could not parse d-spacing on line 3: abc"),
        ("4.0\r\n  x1 # note\r\n", "could not parse d-spacing on line 2:   x1 # note"),
        ("1,5\n", "could not parse d-spacing on line 1: 1,5"),
        ("# only\n\n   \n# comments\n", "no d-spacing entries found in file"),
        ("", "no d-spacing entries found in file"),
        ("0\n-1\nnan\n", "no d-spacing entries found in file"),
        (b"4.0\n\xff\xfe\n", "I/O error: stream did not contain valid UTF-8"),
        (b"abc\n\xc3\n", "I/O error: stream did not contain valid UTF-8"),
    ],
    ids=["word", "line-text-kept-whole", "decimal-comma", "only-comments", "empty-file", "nothing-positive",
         "invalid-utf8", "utf8-checked-before-parsing"],
)
def test_file_errors(content, message, write):
    with pytest.raises(OSError) as info:
        quelvane.Calibrant.from_file(write(content))
    assert str(info.value) == message


def test_unreadable_paths(tmp_path):
    with pytest.raises(OSError) as info:
        quelvane.Calibrant.from_file(str(tmp_path / "missing.D"))
    assert str(info.value) == "I/O error: No such file or directory (os error 2)"
    with pytest.raises(OSError) as info:
        quelvane.Calibrant.from_file(str(tmp_path))
    assert str(info.value) == "I/O error: Is a directory (os error 21)"


@pytest.mark.parametrize(
    "subpath, name",
    [("LaB6.D", "LaB6"), ("a/b/cal.v2.D", "cal.v2"), (".D", ".D"), ("CeO2", "CeO2"), ("x.", "x"), ("..D", "."),
     ("Ni ü.txt", "Ni ü")],
)
def test_name_is_file_stem(subpath, name, tmp_path):
    path = tmp_path / subpath
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("2.0\n")
    assert quelvane.Calibrant.from_file(str(path)).name == name


def test_from_d_spacings_sorts():
    cal = quelvane.Calibrant.from_d_spacings("x", [1.0, 3.0, 2.0, 3.0, math.inf])
    assert cal.d_spacings == [math.inf, 3.0, 3.0, 2.0, 1.0]
    assert cal.name == "x"
    many = [float(v) for v in range(1, 41)]
    assert quelvane.Calibrant.from_d_spacings("many", many).d_spacings == many[::-1]
    empty = quelvane.Calibrant.from_d_spacings("x", [])
    assert empty.n_rings() == 0
    assert empty.two_theta_rad(1e-10) == []


@pytest.mark.parametrize(
    "values, message",
    [([1.0, math.nan, 2.0], "item 1 is nan"), ([1.0, 0.0], "item 1 is 0.0"), ([-1.0], "item 0 is -1.0"),
     ([2.0, -math.inf], "item 1 is -inf")],
    ids=["nan", "zero", "negative", "minus-infinity"],
)
def test_from_d_spacings_refuses_what_the_file_reader_skips(values, message, tmp_path):
    # Such values are no ring: the file reader skips them, the explicit list refuses them.
    with pytest.raises(ValueError, match=f"^d_spacings must be positive numbers \\(Å\\): {message}$"):
        quelvane.Calibrant.from_d_spacings("x", values)
    path = tmp_path / "x.D"
    path.write_text("".join(f"{v}\n" for v in values + [5.0]))
    assert quelvane.Calibrant.from_file(str(path)).d_spacings == sorted((v for v in values + [5.0] if v > 0),
                                                                        reverse=True)


@pytest.mark.parametrize(
    "args, exc",
    [(("x", "123"), TypeError), (("x", [1.0, "a"]), TypeError), ((b"x", [1.0]), TypeError), (("x", 1.0), TypeError)],
    ids=["str-sequence", "str-item", "bytes-name", "not-a-sequence"],
)
def test_from_d_spacings_argument_errors(args, exc):
    with pytest.raises(exc, match="^argument '(name|d_spacings)': "):
        quelvane.Calibrant.from_d_spacings(*args)


def test_from_file_requires_str():
    with pytest.raises(TypeError, match="^argument 'path': "):
        quelvane.Calibrant.from_file(b"cal.D")


def test_two_theta_follows_bragg_law():
    cal = quelvane.Calibrant.from_d_spacings("x", [1.0, 0.5, 2.0])
    angles = cal.two_theta_rad(1.54e-10)
    assert angles[0] == 2 * math.asin(1.54 / 4)
    assert angles[1] == 2 * math.asin(0.77)
    assert cal.two_theta_rad(wavelength_m=1.2e-10) == [2 * math.asin(0.3), 2 * math.asin(0.6), None]
    # Exactly at the limit the ring still has an angle (π).
    assert quelvane.Calibrant.from_d_spacings("x", [0.5]).two_theta_rad(1e-10) == [math.pi]
    assert cal.two_theta_rad(math.nan) == [None, None, None]


@pytest.mark.parametrize(
    "name, text",
    [
        ("Si", 'Calibrant(name="Si", n_rings=3)'),
        ('a"b\\c', 'Calibrant(name="a\\"b\\\\c", n_rings=3)'),
        ("tab\there\nnl", 'Calibrant(name="tab\\there\\nnl", n_rings=3)'),
        ("é ü", 'Calibrant(name="é ü", n_rings=3)'),
    ],
    ids=["plain", "quote-backslash", "control", "non-ascii"],
)
def test_repr_quotes_name(name, text):
    assert repr(quelvane.Calibrant.from_d_spacings(name, [1.0, 2.0, 3.0])) == text


def test_class_surface():
    assert quelvane.Calibrant.__module__ == "builtins"
    with pytest.raises(TypeError):
        quelvane.Calibrant()
    assert str(inspect.signature(quelvane.Calibrant.from_file)) == "(path)"
    assert str(inspect.signature(quelvane.Calibrant.from_d_spacings)) == "(name, d_spacings)"
    assert quelvane.Calibrant.from_d_spacings.__doc__.startswith("Build from an explicit list of d-spacings (Å).")
    cal = quelvane.Calibrant.from_d_spacings("x", [1.0])
    assert str(inspect.signature(cal.two_theta_rad)) == "(wavelength_m)"
    with pytest.raises(AttributeError):
        cal.name = "y"
    values = cal.d_spacings
    values.append(5.0)
    assert cal.d_spacings == [1.0]
