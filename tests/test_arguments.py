"""Every public function checks its arguments the same way.

One table of bad arguments runs over every public face that takes the
argument: each must be refused with the same error type and a message naming
the argument, before any work (never a converter's signature dump, a NumPy
truth-value error, an OverflowError from a cost model, NaN rows or a silently
ignored argument).  Then the limits themselves: the largest values the checks
let through must work, and give what the ordinary values give.
"""

from __future__ import annotations

import sys

import numpy as np
import pytest

import tovrane
from conftest import K_M_LOSSY as K_M, K_P
from tovrane import FillTable, _checks, filltable

INT_MAX = 2**31 - 1
MEDIA = dict(k_p=K_P, k_m=K_M)
TRIPLE = dict(rho=[0.5, 1.0], z=0.1, zp=-0.1)
# A table's box and a loose tol: a valid build is quick, and a check that is
# missing shows as a failure rather than a long build.
BOX = dict(rho_max=0.1, z_max=0.1, zp_min=-0.1)
TABLE_TOL = 0.1


class Closed:
    """Stands for a distributed.Client that has been closed (made per test run)."""


# ---------------------------------------------------------------------------
# Faces: how to make a valid call with some arguments replaced
# ---------------------------------------------------------------------------
def _six(fn, defaults=None):
    def call(env, **kw):
        a = {**MEDIA, **TRIPLE, **(defaults or {}), **kw}
        return fn(a.pop("k_p"), a.pop("k_m"), a.pop("rho"), a.pop("z"), a.pop("zp"), **a)
    return call


def _dask(name):
    def call(env, **kw):
        from tovrane import distributed as td

        client = kw.pop("client", env["client"])
        fn = getattr(td, name)
        return _six(lambda *a, **k: fn(client, *a, **k))(env, **kw)
    return call


def _build(env, **kw):
    a = {**MEDIA, **BOX, "tol": TABLE_TOL, **kw}
    return FillTable.build(a.pop("k_p"), a.pop("k_m"), **a)


def _lookup(env, **kw):
    a = {**TRIPLE, **kw}
    return env["table"](a.pop("rho"), a.pop("z"), a.pop("zp"), **a)


def _wavenumbers(env, **kw):
    a = {"freq": 1e6, "eps_r": 10.0, "sigma": 0.01, **kw}
    return tovrane.wavenumbers(a.pop("freq"), a.pop("eps_r"), a.pop("sigma"), **a)


def _sweep(env, **kw):
    a = {"freqs": [1e6, 2e6], "eps_r": 10.0, "sigma": 0.01, **TRIPLE, **kw}
    if "freq" in a:  # the rows written for wavenumbers: one frequency
        a["freqs"] = [a.pop("freq")]
    return tovrane.sweep(a.pop("freqs"), a.pop("eps_r"), a.pop("sigma"), a.pop("rho"),
                         a.pop("z"), a.pop("zp"), **a)


MEDIA_ARGS = {"k_p", "k_m"}
TRIPLE_ARGS = {"rho", "z", "zp"}
SIX_ARGS = MEDIA_ARGS | TRIPLE_ARGS | {"tol", "n_threads", "progress", "info"}
DASK_ARGS = (SIX_ARGS - {"info"}) | {"client:required", "retries", "n_tasks"}
# face -> (call, arguments it takes, fixtures it needs)
FACES = {
    "six_batch": (_six(tovrane.six_batch), SIX_ARGS | {"rtol"}, ()),
    "six_columns": (_six(tovrane.six_columns), SIX_ARGS, ()),
    "six_grid": (_six(tovrane.six_grid), SIX_ARGS, ()),
    "fill": (_six(tovrane.fill), (SIX_ARGS - {"info"}) | {"client:optional"}, ()),
    "FillTable.build": (_build, MEDIA_ARGS | {"tol", "n_threads", "progress", "client:optional",
                                              "box"}, ()),
    "FillTable.__call__": (_lookup, TRIPLE_ARGS | {"n_threads"}, ("table",)),
    "wavenumbers": (_wavenumbers, {"freq", "eps_r", "sigma"}, ()),
    "sweep": (_sweep, TRIPLE_ARGS | {"tol", "n_threads", "progress", "info", "client:optional",
                                     "eps_r", "sigma", "freqs"}, ()),
    "distributed.six_batch": (_dask("six_batch"), DASK_ARGS | {"rtol"}, ("client",)),
    "distributed.six_columns": (_dask("six_columns"), DASK_ARGS, ("client",)),
}

# (argument group, bad arguments, exception, text the message must contain)
BAD = [
    # media
    ("k_p", dict(k_p=np.nan), ValueError, "k_p must be finite and > 0, got nan"),
    ("k_p", dict(k_p=1e300), ValueError, "k_p must be in [1e-100, 1e+100] 1/m, got 1e+300"),
    ("k_p", dict(k_p=1e-300), ValueError, "k_p must be in [1e-100, 1e+100] 1/m, got 1e-300"),
    ("k_p", dict(k_p="1"), TypeError, "k_p must be a real number, not str"),
    ("k_m", dict(k_m=3e120 - 1e120j), ValueError, "|k_m| must be in [1e-100, 1e+100] 1/m"),
    ("k_m", dict(k_m=1 + 1j), ValueError, "k_m must have Im k_m <= 0"),
    # triples: as six_batch words them, wherever they are taken
    ("rho", dict(rho=[0.5, np.nan]), ValueError, "rho must be finite and >= 0; rho[1] = nan"),
    ("rho", dict(rho=[np.inf, 1.0]), ValueError, "rho must be finite and >= 0; rho[0] = inf"),
    ("rho", dict(rho=None), TypeError, "rho must be an array of real numbers; rho is None"),
    ("rho", dict(rho=[0.5, None]), TypeError,
     "rho must be an array of real numbers; rho[1] is None"),
    ("rho", dict(rho=[1 + 0j]), TypeError, "rho must be real, not complex"),
    ("z", dict(z=np.inf), ValueError, "z must be finite and >= 0"),
    ("z", dict(z=-0.1), ValueError, "z must be finite and >= 0"),
    ("zp", dict(zp=0.1), ValueError, "zp must be finite and <= 0"),
    ("rho", dict(rho=[0.0], z=0.0, zp=0.0), ValueError, "field and source points coincide"),
    # threads: a C int in the compiled functions
    ("n_threads", dict(n_threads=2**31), ValueError, "n_threads must be <= 2147483647"),
    ("n_threads", dict(n_threads=2**63), ValueError, "n_threads must be <= 2147483647"),
    ("n_threads", dict(n_threads=0), ValueError, "n_threads must be None"),
    ("n_threads", dict(n_threads=1.5), TypeError, "n_threads must be an integer, not float"),
    # accuracy
    ("tol", dict(tol=[1e-6]), TypeError, "tol must be a real number, not list"),
    ("tol", dict(tol="1e-6"), TypeError, "tol must be a real number, not str"),
    ("tol", dict(tol=1e-13), ValueError, "tol must be in [1e-12, 1)"),
    ("rtol", dict(tol=1e-6, rtol=1e-8), ValueError, "tol and rtol cannot both be given"),
    # flags
    ("progress", dict(progress=np.array([1, 2])), TypeError,
     "progress must be True, False or a callable, not ndarray"),
    ("progress", dict(progress="yes"), TypeError,
     "progress must be True, False or a callable, not str"),
    ("info", dict(info=np.array([1, 2])), TypeError, "info must be a scalar"),
    ("info", dict(info="no"), TypeError, "info must be True or False, not str"),
    # clients
    ("client:required", dict(client=None), TypeError,
     "client must be a distributed.Client, not None"),
    ("client:required", dict(client="tcp://127.0.0.1:8786"), TypeError,
     "client must be a distributed.Client, not str"),
    ("client:optional", dict(client="tcp://127.0.0.1:8786"), TypeError,
     "client must be a distributed.Client or None, not str"),
    ("client:required", dict(client=Closed), ValueError,
     "client must be a running distributed.Client; its status is 'closed'"),
    ("client:optional", dict(client=Closed), ValueError,
     "client must be a running distributed.Client; its status is 'closed'"),
    # task counts
    ("retries", dict(retries=-1), ValueError, "retries must be >= 0, got -1"),
    ("n_tasks", dict(n_tasks=0), ValueError, "n_tasks must be >= 1, got 0"),
    ("n_tasks", dict(n_tasks=2.0), TypeError, "n_tasks must be an integer, not float"),
    # a table's box
    ("box", dict(zp_min=0.5), ValueError, "bad zp_min = 0.5"),
    ("box", dict(rho_max=np.nan), ValueError, "bad rho_max = nan"),
    # wavenumbers: each input named, also where the wavenumbers leave the range
    ("freq", dict(freq=5e-324), ValueError, "freq = 5e-324 Hz gives k_p = 0.0 1/m"),
    ("freq", dict(freq=1e-300), ValueError, "freq = 1e-300 Hz gives k_p"),
    ("freq", dict(freq=1e120), ValueError, "freq = 1e+120 Hz gives k_p"),
    ("freq", dict(freq=[1e6]), TypeError, "freq must be a real number, not list"),
    ("sigma", dict(freq=1.0, sigma=1e300), ValueError,
     "freq = 1.0 Hz, eps_r = (10+0j) and sigma = 1e+300 S/m give k_m"),
    ("eps_r", dict(eps_r=np.array([10.0, 5.0])), TypeError, "eps_r must be a scalar"),
    # a sweep's frequencies: the one out of range named by its index
    ("freqs", dict(freqs=[1e6, np.nan]), ValueError,
     "freqs must be finite and > 0 (Hz); freqs[1] = nan"),
    ("freqs", dict(freqs=[2e6, -1e6]), ValueError,
     "freqs must be finite and > 0 (Hz); freqs[1] = -1000000.0"),
    ("freqs", dict(freqs=[]), ValueError, "freqs must be a non-empty 1-D array"),
    ("freqs", dict(freqs=[[1e6, 2e6]]), ValueError, "got shape (1, 2)"),
    ("freqs", dict(freqs=[1e6, 1e120]), ValueError, "freqs[1]: freq = 1e+120 Hz gives k_p"),
    ("freqs", dict(freqs=[1e6 + 0j]), TypeError, "freqs must be real, not complex"),
    ("freqs", dict(freqs=None), TypeError, "freqs must be an array of real numbers"),
]

CASES = [pytest.param(face, kw, exc, text, id=f"{face}-{group}-{i}")
         for i, (group, kw, exc, text) in enumerate(BAD)
         for face, (_, takes, _) in FACES.items() if group in takes]


@pytest.fixture(scope="module")
def table():
    return FillTable.build(K_P, K_M, tol=TABLE_TOL, n_threads=1, **BOX)


@pytest.fixture(scope="module")
def client():
    pytest.importorskip("distributed")
    from distributed import Client, LocalCluster

    # Threads of this process: the checks run on the client side, and a
    # valid call's tasks are small.
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                      dashboard_address=":0", silence_logs=50) as cluster, \
            Client(cluster, set_as_default=False) as c:
        closed = Client(cluster, set_as_default=False)
        closed.close()
        yield c, closed


def _env(request, face, kw):
    env = {}
    needs = set(FACES[face][2]) | ({"client"} if "client" in kw else set())
    if "table" in needs:
        env["table"] = request.getfixturevalue("table")
    if "client" in needs:
        env["client"], closed = request.getfixturevalue("client")
        kw = {k: (closed if v is Closed else v) for k, v in kw.items()}
    return env, kw


@pytest.mark.parametrize("face, kw, exc, text", CASES)
def test_bad_argument_is_refused_naming_it(request, face, kw, exc, text):
    if kw.get("client") is Closed or face.startswith("distributed"):
        pytest.importorskip("distributed")
    env, kw = _env(request, face, kw)
    with pytest.raises(exc) as err:
        FACES[face][0](env, **kw)
    assert text in str(err.value)
    assert "incompatible function arguments" not in str(err.value)


# ---------------------------------------------------------------------------
# The limits themselves
# ---------------------------------------------------------------------------
THREADED = [f for f, (_, takes, _) in FACES.items() if "n_threads" in takes
            and f != "FillTable.build"]


@pytest.mark.parametrize("face", THREADED)
def test_largest_thread_count_gives_the_same_bits(request, face):
    # More threads than the runtime has run as the runtime's count.
    env, _ = _env(request, face, {})
    one = FACES[face][0](env, n_threads=1)
    most = FACES[face][0](env, n_threads=INT_MAX)
    assert np.array_equal(one.view(np.uint64), most.view(np.uint64))


PROGRESSING = ["six_batch", "six_columns", "six_grid", "distributed.six_batch",
               "distributed.six_columns"]


@pytest.mark.parametrize("settings", [{}, dict(gauss=16)], ids=["tol", "expert"])
@pytest.mark.parametrize("face", PROGRESSING)
def test_progress_callable_sees_the_whole_call(request, face, settings):
    env, _ = _env(request, face, {})
    call = FACES[face][0]
    seen = []
    got = call(env, progress=lambda done, total: seen.append((done, total)), **settings)
    plain = call(env, progress=False, **settings)
    assert np.array_equal(got.view(np.uint64), plain.view(np.uint64))
    total = got[..., 0].size
    assert seen and seen[-1] == (total, total)
    assert all(0 <= d <= t == total for d, t in seen)


def test_progress_callable_that_raises_stops_the_call():
    def stop(done, total):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        tovrane.six_batch(K_P, K_M, np.linspace(0.1, 5.0, 50), 0.1, -0.1, progress=stop)


@pytest.mark.parametrize("scale", [_checks.K_MIN, 1e-50, 1e50, _checks.K_MAX / 4])
def test_media_at_the_ends_of_the_range_scale(scale):
    # k -> s k with lengths -> lengths / s multiplies I_c by s**d_c: the ends
    # of the accepted range hold that law (fill: its cost model does not
    # overflow there, and its exact path is held to tol).
    from tovrane._metric import DIM, component_error

    rho, z, zp = np.array([0.0, 0.4, 3.0]), np.array([0.0, 0.2, 0.05]), -0.3
    ref = tovrane.six_batch(K_P, K_M, rho, z, zp, tol=1e-8)
    got = tovrane.fill(scale * K_P, scale * K_M, rho / scale, z / scale, zp / scale, tol=1e-8)
    # both within 1e-8 of the truth
    assert component_error(got / scale ** DIM.astype(float), ref, K_P).max() <= 2e-8


def test_break_even_of_a_box_too_large_to_count_is_never():
    # The box volume in scaled units overflows: no table pays.
    assert filltable.break_even(_checks.K_MAX, _checks.K_MAX, 1e300, 1e300, -1e300) == sys.maxsize
    small = filltable.break_even(K_P, K_M, 1.0, 1.0, -1.0)
    assert 0 < small < filltable.break_even(K_P, K_M, 100.0, 1.0, -1.0) < sys.maxsize


@pytest.mark.parametrize("freq", [1.0001 * _checks.K_MIN * 299_792_458.0 / (2 * np.pi), 50.0,
                                  0.9999 * _checks.K_MAX * 299_792_458.0 / (2 * np.pi)],
                         ids=["lowest", "50Hz", "highest"])
def test_wavenumbers_across_the_frequency_range(freq):
    # identical lossless media: k_p = k_m = omega / c
    k_p, k_m = tovrane.wavenumbers(freq, 1.0, 0.0)
    k0 = 2 * np.pi * freq / 299_792_458.0
    assert k_p == pytest.approx(k0, rel=1e-15) and k_m == pytest.approx(k0, rel=1e-15)
