"""The Python surface of tovrane._near_interface_accel: module attributes,
import behaviour, argument conversion and the shape of what comes back."""

import re
import textwrap

import numpy as np
import pytest

import tovrane._near_interface_accel as m
from conftest import MSG_1D, MSG_DIMS, run_isolated

MODULE_DOC = (
    "tovrane#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
    "_near_interface.six_columns. Optional; _near_interface falls back to the numpy walks "
    "without it."
)
BATCH_DOC = (
    "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
    "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE "
    "triples only."
)
COLUMNS_DOC = (
    "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
    "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel "
    "over columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's "
    "grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never "
    "raised above it. No rtol: the fixed rule's resolution is `p` and its extents the "
    "e^{-60} dead range."
)
BATCH_PARAMS = ["k_p", "k_m", "rho", "z", "zp", "rtol", "lam_mult", "depth", "detour", "gx", "gw"]
COLUMNS_PARAMS = ["k_p", "k_m", "rho", "offsets", "z", "zp", "lam_mult", "p", "detour",
                  "n_threads", "gx", "gw"]

GX, GW = np.polynomial.legendre.leggauss(16)


def batch_args(**over):
    args = dict(k_p=1.0, k_m=1.5, rho=np.array([0.5, 1.0, 2.0]),
                z=np.array([0.1, 0.2, 0.0]), zp=np.array([-0.1, -0.3, -0.2]),
                rtol=1e-10, lam_mult=20.0, depth=30, detour=0.5, gx=GX, gw=GW)
    args.update(over)
    return args


def columns_args(**over):
    args = dict(k_p=1.0, k_m=1.5, rho=np.array([0.5, 2.0]), offsets=np.array([0, 2, 5]),
                z=np.array([0.1, 0.2, 0.0, 0.3, 0.05]),
                zp=np.array([-0.1, -0.3, -0.2, -0.1, -0.4]),
                lam_mult=20.0, p=3, detour=0.5, n_threads=0, gx=GX, gw=GW)
    args.update(over)
    return args


FUNCS = {
    "batch": (m.near_interface_six_batch, batch_args, BATCH_PARAMS),
    "columns": (m.near_interface_six_columns, columns_args, COLUMNS_PARAMS),
}


def call(which, **over):
    fn, make, params = FUNCS[which]
    args = make(**over)
    return fn(*[args[p] for p in params])


@pytest.fixture(scope="module")
def reference():
    """Default-argument results of both functions, computed once."""
    return {which: call(which) for which in FUNCS}


# ---------------------------------------------------------------------------
# Module attributes and import


def test_module_doc_and_flags():
    assert m.__doc__ == MODULE_DOC
    assert len(m.__doc__) == 175
    assert m.near_interface_680 is True
    assert m.near_interface_columns_899 is True


def test_module_import_record():
    assert m.__spec__ is not None
    assert m.__spec__.name == "tovrane._near_interface_accel"
    assert m.__spec__.origin == m.__file__


def test_reimport_yields_same_module():
    # Run apart so this process's sys.modules stays untouched.  A module
    # created through the multi-phase slots hands back its one instance; a
    # single-phase extension would come back as a fresh module object.
    code = textwrap.dedent("""
        import importlib.util, sys
        import tovrane._near_interface_accel as a
        del sys.modules["tovrane._near_interface_accel"]
        import tovrane._near_interface_accel as b
        assert a is b, "re-import built a new module object"
        found = importlib.util.find_spec("tovrane._near_interface_accel")
        c = importlib.util.module_from_spec(found)
        found.loader.exec_module(c)
        assert c.near_interface_680 is True
        assert callable(c.near_interface_six_batch)
        print("ok")
    """)
    res = run_isolated(code, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok"


@pytest.mark.parametrize("which, doc", [("batch", BATCH_DOC), ("columns", COLUMNS_DOC)],
                         ids=["batch", "columns"])
def test_function_docstrings(which, doc):
    fn, _, params = FUNCS[which]
    signature, _, text = fn.__doc__.partition("\n")
    assert signature.startswith(fn.__name__ + "(")
    names = re.findall(r"[(,]\s*(\w+):", signature)
    assert names == params
    assert text.strip() == doc


# ---------------------------------------------------------------------------
# Argument conversion


@pytest.mark.parametrize("which", list(FUNCS))
def test_keywords_equal_positional(which, reference):
    fn, make, _ = FUNCS[which]
    np.testing.assert_array_equal(fn(**make()), reference[which])


@pytest.mark.parametrize("which", list(FUNCS))
def test_missing_argument(which):
    fn, make, params = FUNCS[which]
    args = make()
    del args["gw"]
    with pytest.raises(TypeError):
        fn(**args)


INT_PARAMS = [("batch", "depth"), ("columns", "p"), ("columns", "n_threads")]


@pytest.mark.parametrize("which, name", INT_PARAMS, ids=[n for _, n in INT_PARAMS])
@pytest.mark.parametrize("value", [3.0, np.float64(3.0), 2 ** 40],
                         ids=["float", "np_float64", "too_big"])
def test_int_parameters_refuse(which, name, value):
    with pytest.raises(TypeError):
        call(which, **{name: value})


@pytest.mark.parametrize("which, name", INT_PARAMS, ids=[n for _, n in INT_PARAMS])
def test_int_parameters_accept_numpy_int(which, name):
    np.testing.assert_array_equal(call(which, **{name: np.int32(3)}),
                                  call(which, **{name: 3}))


@pytest.mark.parametrize("which", list(FUNCS))
def test_k_p_is_real(which, reference):
    np.testing.assert_array_equal(call(which, k_p=1), reference[which])
    with pytest.raises(TypeError):
        call(which, k_p=1 + 0j)


@pytest.mark.parametrize("which", list(FUNCS))
def test_k_m_real_becomes_complex(which, reference):
    np.testing.assert_array_equal(call(which, k_m=1.5 + 0j), reference[which])
    np.testing.assert_array_equal(call(which, k_m=2.5), call(which, k_m=2.5 + 0j))


def _rho_forms(rho):
    wide = np.zeros(2 * len(rho))
    wide[::2] = rho
    return {
        "list": list(rho),
        "int_array": rho.astype(np.int64),
        "strided": wide[::2],
    }


@pytest.mark.parametrize("form", ["list", "int_array", "strided"])
@pytest.mark.parametrize("which", list(FUNCS))
def test_rho_conversions(which, form):
    # integer-valued rho so the int array form carries the same numbers
    rho = np.array([1.0, 2.0, 3.0]) if which == "batch" else np.array([1.0, 2.0])
    converted = _rho_forms(rho)[form]
    if form == "strided":
        assert not converted.flags.c_contiguous
    np.testing.assert_array_equal(call(which, rho=converted), call(which, rho=rho))


def test_columns_thread_count_does_not_change_values():
    # offsets [0, 1, 5]: with two threads the four-member column exceeds its
    # share and is split over members; the member sums never depend on that.
    ref = call("columns", offsets=np.array([0, 1, 5]), n_threads=1)
    for nt in (2, 0, -3, 64):
        np.testing.assert_array_equal(call("columns", offsets=np.array([0, 1, 5]), n_threads=nt),
                                      ref)


def test_offsets_float_are_truncated():
    # float offsets are cast toward zero, so 2.9 means member 2
    got = call("columns", offsets=np.array([0.0, 2.9, 5.0]))
    np.testing.assert_array_equal(got, call("columns", offsets=np.array([0, 2, 5])))
    # and the split really matters for these members
    assert not np.array_equal(got, call("columns", offsets=np.array([0, 3, 5])))


@pytest.mark.parametrize(
    "rho, ndim",
    [(np.ones((3, 1)), 2), (np.float64(1.0), 0), (1.0, 0)],
    ids=["2d", "np_scalar", "py_scalar"],
)
def test_batch_rho_dimension_error(rho, ndim):
    with pytest.raises(ValueError, match=re.escape(MSG_DIMS.format(ndim))):
        call("batch", rho=rho)


def test_columns_rho_dimension_error():
    with pytest.raises(ValueError, match=f"^{re.escape(MSG_1D)}$"):
        call("columns", rho=np.array([[0.5, 2.0]]))


# ---------------------------------------------------------------------------
# What comes back


def _check_result(out, n):
    assert isinstance(out, np.ndarray)
    assert out.dtype == np.complex128
    assert out.shape == (n, 6)
    assert out.flags.c_contiguous and out.flags.writeable


@pytest.mark.parametrize("which", list(FUNCS))
def test_result_layout(which, reference):
    out = reference[which]
    _check_result(out, 3 if which == "batch" else 5)
    assert np.all(np.isfinite(out))


def test_empty_inputs():
    e = np.empty(0)
    _check_result(call("batch", rho=e, z=e, zp=e), 0)
    _check_result(call("columns", rho=e, offsets=np.array([0]), z=e, zp=e), 0)
