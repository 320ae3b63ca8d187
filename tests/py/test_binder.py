"""Argument binding and conversion of the Engine constructor and methods."""
import ctypes
import inspect

import pytest

import orvan_persist
from orvan_persist import Engine

NEW = "Engine.__new__()"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, NEW + " missing 2 required positional arguments: 'dsn' and 'signing_key_id'"),
        (("d",), {}, NEW + " missing 1 required positional argument: 'signing_key_id'"),
        (tuple("abcdefghi"), {}, NEW + " takes from 2 to 8 positional arguments but 9 were given"),
        (("d", "k"), {"dsnn": "x"}, NEW + " got an unexpected keyword argument 'dsnn'"),
        (("d", "k"), {"dsn": "x"}, NEW + " got multiple values for argument 'dsn'"),
        (("d", "k"), {"dsn\udce9": "x"}, NEW + " got an unexpected keyword argument 'dsn\\udce9'"),
        ((1, "k"), {}, "argument 'dsn': 'int' object is not an instance of 'str'"),
        (("d", None), {}, "argument 'signing_key_id': 'None' is not an instance of 'str'"),
        (("d", "k"), {"local_key_id": b"x"}, "argument 'local_key_id': 'bytes' object is not an instance of 'str'"),
        (("d", "k"), {"pqc_sweep_on_init": 1}, "argument 'pqc_sweep_on_init': 'int' object is not an instance of 'bool'"),
        (("d", "k"), {"pqc_sweep_on_init": None}, "argument 'pqc_sweep_on_init': 'None' is not an instance of 'bool'"),
    ],
)
def test_constructor_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        Engine(*args, **kwargs)
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_conversion_errors_run_in_parameter_order():
    # Both dsn and signing_key_id are wrong: the first one is reported.
    with pytest.raises(TypeError, match="^argument 'dsn':"):
        Engine(1, 2)


def test_constructor_accepts_str_subclasses_and_none_for_optionals():
    class Text(str):
        pass

    for kwargs in (
        {},
        {"scrubber": object(), "local_key_id": None, "pqc_sweep_on_init": False},
        {"local_key_id": None, "local_key_path": None, "local_pqc_key_id": None, "local_pqc_key_path": None},
    ):
        assert isinstance(Engine(Text("sqlite::memory:"), Text("key"), **kwargs), Engine)


def test_numpy_bool_counts_as_bool():
    np = pytest.importorskip("numpy")
    assert isinstance(Engine("sqlite::memory:", "key", pqc_sweep_on_init=np.bool_(True)), Engine)


# A str UTF-8 cannot encode: a lone surrogate, as Python makes of undecodable
# bytes (os.environ, argv, a file) and json.loads of "\udce9". Each value
# holds SECRET, which no part of the refusal may show.
SECRET = "Kq7vWz9x"
SURROGATE = "\udce9"


def _chain(exc):
    seen = []
    while exc is not None and exc not in seen:
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


UNENCODABLE = [
    (lambda v: Engine(v, "k"), "dsn", f"postgresql://app:pw{SURROGATE}{SECRET}@127.0.0.1:1/db"),
    (lambda v: Engine("sqlite::memory:", v), "signing_key_id", f"key-{SURROGATE}{SECRET}"),
    (lambda v: Engine("sqlite::memory:", "k", local_key_id="a", local_key_path=v), "local_key_path",
     f"/seeds/{SECRET}{SURROGATE}"),
    (lambda v: Engine("sqlite::memory:", "k").secrets_encrypt(v), "plaintext", f"{SURROGATE}{SECRET}"),
    (lambda v: Engine("sqlite::memory:", "k").secrets_store_secret("api", v, "me"), "value",
     f"sk-{SECRET}{SURROGATE}"),
    (lambda v: Engine("sqlite::memory:", "k").secrets_process_incoming_text(v, "m1", "me"), "text",
     f"api_key=sk-{SECRET}{SURROGATE}{SECRET}"),
    (lambda v: Engine("sqlite::memory:", "k").task_upsert(v), "task_json",
     '{"task_id": "' + SECRET + SURROGATE + '"}'),
    (lambda v: Engine("sqlite::memory:", "k").lookup_public_key(key_id=v), "key_id", SECRET + SURROGATE),
    (lambda v: Engine("sqlite::memory:", "k").canonicalize_envelope(v), "envelope_json",
     '{"a": "' + SECRET + SURROGATE + '"}'),
    (lambda v: Engine("sqlite::memory:", "k").register_federation_key("agent", "ref", roles=["ok", v]),
     "roles", SECRET + SURROGATE),
]


@pytest.mark.parametrize("call, parameter, value", UNENCODABLE, ids=[c[1] for c in UNENCODABLE])
def test_a_str_utf8_cannot_encode_is_refused_naming_the_parameter_and_nothing_of_the_value(call, parameter, value):
    with pytest.raises(TypeError) as info:
        call(value)
    text = str(info.value)
    assert text.startswith(f"argument '{parameter}': "), text
    assert f"position {value.index(SURROGATE)} " in text, text
    if parameter == "roles":
        assert "item 1: " in text, text
    for exc in _chain(info.value):
        for shown in (str(exc), repr(exc), repr(exc.args)):
            assert SECRET not in shown and SURROGATE not in shown and "\\udce9" not in shown, shown
    assert _chain(info.value) == [info.value]


# --- methods --------------------------------------------------------------
# Binding and the borrow run before a body ever looks at the engine's record;
# the borrow counter is read straight from the instance.

# Instance layout: object header, record pointer, borrow counter.
_BORROW_OFFSET = ctypes.sizeof(ctypes.c_ssize_t) + ctypes.sizeof(ctypes.c_void_p) * 2


@pytest.fixture
def bare():
    return Engine("sqlite::memory:", "binder-test")


def borrow_counter(obj):
    return ctypes.c_ssize_t.from_address(id(obj) + _BORROW_OFFSET)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.sign(), "Engine.sign() missing 1 required positional argument: 'message'"),
        (lambda e: e.sign(b"a", b"b"), "Engine.sign() takes 1 positional arguments but 2 were given"),
        (lambda e: e.sign(b"a", message=b"b"), "Engine.sign() got multiple values for argument 'message'"),
        (lambda e: e.sign(msg=b"a"), "Engine.sign() got an unexpected keyword argument 'msg'"),
        (lambda e: e.list_tasks("{}"),
         "Engine.list_tasks() missing 2 required positional arguments: 'cursor_json' and 'limit'"),
        (lambda e: e.grant_trust("t", scope="s"),
         "Engine.grant_trust() missing 4 required positional arguments: "
         "'grantee_key', 'purpose', 'expires_at', and 'rationale'"),
        (lambda e: e.maintenance_archive_expired(1, 2),
         "Engine.maintenance_archive_expired() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda e: e.list_trace_summaries("{}", None, 5, 6),
         "Engine.list_trace_summaries() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda e: e.maintain(1), "Engine.maintain() takes no arguments (1 given)"),
    ],
)
def test_method_binding_errors(bare, call, message):
    with pytest.raises(TypeError) as info:
        call(bare)
    assert str(info.value) == message
    assert borrow_counter(bare).value == 0


def test_every_method_has_a_body(bare):
    # Called with None for each required argument, a method either answers or
    # refuses its arguments; none is left without a body.
    missing = []
    for name, value in Engine.__dict__.items():
        if type(value).__name__ != "method_descriptor":
            continue
        params = inspect.signature(value).parameters
        required = [p for p in list(params)[1:] if params[p].default is inspect.Parameter.empty]
        try:
            getattr(bare, name)(*[None] * len(required))
        except NotImplementedError:
            missing.append(name)
        except Exception:
            pass  # its own tests cover what it answers
    assert missing == []
    assert borrow_counter(bare).value == 0


def test_optional_parameters_may_be_omitted_or_passed_by_keyword(bare):
    # Binding succeeds; what the body then answers (a result, or the SQLite
    # read side's not-implemented error) is its own tests' business.
    for call in (
        lambda: bare.list_outbound(),
        lambda: bare.list_trace_summaries("{}", limit=5),
        lambda: bare.fetch_trace_events_page(agent_id_hash=None),
        lambda: bare.maintain(),
    ):
        try:
            call()
        except TypeError:
            raise
        except Exception:
            pass


def test_exclusive_borrow_is_refused(bare):
    counter = borrow_counter(bare)
    counter.value = -1
    try:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            bare.maintain()
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            bare.list_outbound()
    finally:
        counter.value = 0
