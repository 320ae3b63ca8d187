"""The TLS mode of a PostgreSQL engine as libpq settles it: from the
connection string, else its service (a service file named in the string or
by PGSERVICE), else the environment (PGSSLMODE, then the older PGREQUIRESSL),
else libpq's default. The engine's connections carry no TLS, so a mode that
requires it fails Engine() wherever it was set; a mode libpq does not know
fails as a connection string libpq refuses; the others connect in plaintext
(the test cluster offers no TLS at all). GSSAPI encryption (gssencmode,
PGGSSENCMODE) and channel binding (channel_binding, PGCHANNELBINDING, which
needs TLS) are settled and refused the same way."""
import json

import pytest

import orvan_persist as op

TLS_REQUIRED = ("migrations: migration: dedicated connect: error performing TLS handshake: "
                "no TLS implementation is available")


GSS_REQUIRED = ("migrations: migration: dedicated connect: GSSAPI encryption required, "
                "but no GSSAPI encryption is available")
BINDING_REQUIRED = ("migrations: migration: dedicated connect: channel binding required, "
                    "but no TLS implementation is available")


def unknown_mode(value, option="sslmode"):
    return f'connect: backend: dsn parse: invalid {option} value: "{value}"'


SERVICES = """\
[needs-tls]
sslmode=verify-full
[unknown-mode]
sslmode=bogus
[plain]
sslmode=disable
[needs-gss]
gssencmode=require
[needs-binding]
channel_binding=require
"""

# (environment, query string appended to the connection string, expected
# error text or None when the engine connects)
CASES = [
    ({}, "", None),
    ({"PGSSLMODE": "disable"}, "", None),
    ({"PGSSLMODE": "allow"}, "", None),
    ({"PGSSLMODE": "prefer"}, "", None),
    ({"PGSSLMODE": "require"}, "", TLS_REQUIRED),
    ({"PGSSLMODE": "verify-ca"}, "", TLS_REQUIRED),
    ({"PGSSLMODE": "verify-full"}, "", TLS_REQUIRED),
    ({}, "?sslmode=require", TLS_REQUIRED),
    ({}, "?sslmode=verify-ca", TLS_REQUIRED),
    ({}, "?sslmode=prefer", None),
    # The string's own mode wins over the environment's, either way.
    ({"PGSSLMODE": "require"}, "?sslmode=disable", None),
    ({"PGSSLMODE": "disable"}, "?sslmode=require", TLS_REQUIRED),
    # The older variable: "1..." asks for TLS, anything else is ignored, and
    # PGSSLMODE outranks it.
    ({"PGREQUIRESSL": "1"}, "", TLS_REQUIRED),
    ({"PGREQUIRESSL": "0"}, "", None),
    ({"PGREQUIRESSL": "1", "PGSSLMODE": "prefer"}, "", None),
    # Modes libpq does not know.
    ({}, "?sslmode=bogus", unknown_mode("bogus")),
    ({}, "?sslmode=REQUIRE", unknown_mode("REQUIRE")),
    ({"PGSSLMODE": "bogus"}, "", unknown_mode("bogus")),
    ({"PGSSLMODE": ""}, "", unknown_mode("")),
    ({"PGSSLMODE": "bogus"}, "?sslmode=disable", None),
    # A service file, named by the environment or by the string; its mode
    # outranks PGSSLMODE.
    ({"PGSERVICE": "needs-tls"}, "", TLS_REQUIRED),
    ({}, "?service=needs-tls", TLS_REQUIRED),
    ({"PGSERVICE": "needs-tls", "PGSSLMODE": "disable"}, "", TLS_REQUIRED),
    ({"PGSERVICE": "needs-tls"}, "?sslmode=disable", None),
    ({"PGSERVICE": "unknown-mode"}, "", unknown_mode("bogus")),
    ({"PGSERVICE": "plain", "PGSSLMODE": "require"}, "", None),
    # GSSAPI encryption: only "require" asks for it.
    ({"PGGSSENCMODE": "require"}, "", GSS_REQUIRED),
    ({}, "?gssencmode=require", GSS_REQUIRED),
    ({"PGSERVICE": "needs-gss"}, "", GSS_REQUIRED),
    ({"PGGSSENCMODE": "require"}, "?gssencmode=prefer", None),
    ({"PGGSSENCMODE": "prefer"}, "", None),
    ({}, "?gssencmode=disable", None),
    ({"PGGSSENCMODE": "bogus"}, "", unknown_mode("bogus", "gssencmode")),
    # TLS is checked first.
    ({"PGGSSENCMODE": "require"}, "?sslmode=require", TLS_REQUIRED),
    # Channel binding needs TLS: "require" cannot be met.
    ({"PGCHANNELBINDING": "require"}, "", BINDING_REQUIRED),
    ({}, "?channel_binding=require", BINDING_REQUIRED),
    ({"PGSERVICE": "needs-binding"}, "", BINDING_REQUIRED),
    ({"PGCHANNELBINDING": "require"}, "?channel_binding=prefer", None),
    ({"PGCHANNELBINDING": "disable"}, "", None),
    ({}, "?channel_binding=Require", unknown_mode("Require", "channel_binding")),
]


@pytest.mark.parametrize("env,query,error", CASES,
                         ids=[f"{' '.join(f'{k}={v}' for k, v in e.items()) or 'noenv'}|{q or 'noquery'}"
                              for e, q, _ in CASES])
def test_tls_mode_from_the_string_the_service_or_the_environment(pg_dsn, monkeypatch, tmp_path, env, query, error):
    services = tmp_path / "pg_service.conf"
    services.write_text(SERVICES)
    # Restored before the fixtures' own connections tear the database down.
    with monkeypatch.context() as m:
        for name in ("PGSSLMODE", "PGREQUIRESSL", "PGSERVICE", "PGGSSENCMODE", "PGCHANNELBINDING"):
            m.delenv(name, raising=False)
        m.setenv("PGSERVICEFILE", str(services))
        for name, value in env.items():
            m.setenv(name, value)
        if error is None:
            e = op.Engine(pg_dsn + query, "k", pqc_sweep_on_init=False)
            # The pooled connections work too (they never use TLS).
            e.telemetry_record_metric(json.dumps({"metric_name": "m", "tenant_id": "t", "value": 1,
                                                  "observed_at": "2024-05-01T00:00:00Z"}))
            assert len(json.loads(e.telemetry_list_metrics('{"tenant_id": "t"}', None, 10))["items"]) == 1
            del e
        else:
            with pytest.raises(RuntimeError) as ei:
                op.Engine(pg_dsn + query, "k", pqc_sweep_on_init=False)
            assert ei.value.args == (error,)
