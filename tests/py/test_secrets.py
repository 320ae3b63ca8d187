"""Secrets store methods: argument handling, exception mapping and the main
roads of records, keys, direct encryption, the filter catalogue and
statistics, on both backends."""
import base64
import json

import pytest

import orvan_persist as o


@pytest.fixture
def eng(dsn):
    return o.Engine(dsn, "k")


@pytest.fixture
def keyed(eng):
    eng.secrets_rotate_master_key(None, "ops")
    return eng


def test_records_round_trip(keyed):
    assert keyed.secrets_store_secret("api", "s3cret ✓", "me") is None
    assert keyed.secrets_retrieve_secret(key="api", accessor="me") == "s3cret ✓"
    assert keyed.secrets_retrieve_secret("missing", "me") is None
    listing = json.loads(keyed.secrets_list_stored(10, "{}"))
    assert [r["description"] for r in listing] == ["api"]
    uuid = listing[0]["uuid"]
    assert json.loads(keyed.secrets_recall_secret(uuid, purpose="p", accessor="me", decrypt=True)) == {
        "found": True, "value": "s3cret ✓", "error": None}
    assert keyed.secrets_recall_secret("00000000-0000-4000-8000-000000000000", "p", "me", False) == \
        '{"found":false,"value":null,"error":null}'
    assert keyed.secrets_forget_secret(uuid, "me") is True
    assert keyed.secrets_forget_secret(uuid, "me") is False
    rows = json.loads(keyed.secrets_get_access_logs(uuid.upper(), 100))
    assert [r["operation"] for r in rows] == ["forget", "forget", "recall", "retrieve", "store"]
    assert len(json.loads(keyed.secrets_get_access_logs(None, True))) == 1


def test_argument_errors(eng):
    cases = [
        (lambda: eng.secrets_forget_secret(),
         "Engine.secrets_forget_secret() missing 2 required positional arguments: 'uuid' and 'accessor'"),
        (lambda: eng.secrets_recall_secret(),
         "Engine.secrets_recall_secret() missing 4 required positional arguments: "
         "'uuid', 'purpose', 'accessor', and 'decrypt'"),
        (lambda: eng.secrets_store_secret("k", "v"),
         "Engine.secrets_store_secret() missing 1 required positional argument: 'accessor'"),
        (lambda: eng.secrets_forget_secret("a", "b", "c"),
         "Engine.secrets_forget_secret() takes 2 positional arguments but 3 were given"),
        (lambda: eng.secrets_store_secret(key="k", val="v", accessor="a"),
         "Engine.secrets_store_secret() got an unexpected keyword argument 'val'"),
        (lambda: eng.secrets_retrieve_secret("k", key="k", accessor="a"),
         "Engine.secrets_retrieve_secret() got multiple values for argument 'key'"),
        (lambda: eng.secrets_store_secret("k", None, "a"), "argument 'value': 'None' is not an instance of 'str'"),
        (lambda: eng.secrets_store_secret(b"k", b"v", "a"), "argument 'key': 'bytes' object is not an instance of 'str'"),
        (lambda: eng.secrets_recall_secret("u", "p", "a", 1), "argument 'decrypt': 'int' object is not an instance of 'bool'"),
        (lambda: eng.secrets_list_stored(2.5, None), "argument 'limit'"),
        (lambda: eng.secrets_get_access_logs(limit=3), "missing 1 required positional argument: 'secret_uuid'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert text in str(info.value)
    with pytest.raises(OverflowError):
        eng.secrets_list_stored(-1, "{}")
    for m in (eng.secrets_is_healthy, eng.secrets_get_service_stats, eng.secrets_get_filter_config):
        with pytest.raises(TypeError):
            m(1)


def test_decode_errors_raise_value_error(keyed):
    cases = [
        (lambda: keyed.secrets_list_stored(5, ""), "SecretsListFilter JSON decode: "),
        (lambda: keyed.secrets_list_stored(5, "[]"), "SecretsListFilter JSON decode: "),
        (lambda: keyed.secrets_list_stored(5, '{"pattern":"a","pattern":"b"}'), "duplicate field `pattern`"),
        (lambda: keyed.secrets_list_stored(5, '{"sensitivity":"High"}'), "SecretsListFilter JSON decode: "),
        (lambda: keyed.secrets_rotate_master_key("AAAA AAAA", "me"), "new_master base64 decode: "),
        (lambda: keyed.secrets_reencrypt_all('{"kind":"software","value":{"handle":"x"}}', "me"),
         "MasterKeyRef decode: unknown variant `software`"),
        (lambda: keyed.secrets_update_filter_config("{}", "me"), "FilterUpdateRequest decode: missing field `config_id`"),
        (lambda: keyed.secrets_update_filter_config('{"config_id":"g"}', "me"), "missing field `new_config`"),
        (lambda: keyed.secrets_decapsulate("a", "{", "{"), "action_params decode: "),
        (lambda: keyed.secrets_decapsulate("a", "{}", "{}"), "DecapsulationContext decode: missing field `action_type`"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert text in str(info.value)
    # A non-str accessor is reported before a malformed document.
    with pytest.raises(TypeError, match="argument 'accessor'"):
        keyed.secrets_update_filter_config("{", 5)
    assert json.loads(keyed.secrets_list_stored(5, "[null,null,null,null,null]")) == []


def test_domain_errors_map_to_module_exceptions(dsn):
    eng = o.Engine(dsn, "k")
    with pytest.raises(o.Permanent, match="^crypto: no active master key. Initialize via rotate_master_key first.$"):
        eng.secrets_test_encryption()
    assert eng.secrets_is_healthy() is False
    with pytest.raises(o.Permanent, match=r"^invalid argument: new_master must be 32 bytes \(got 0\)$"):
        eng.secrets_rotate_master_key("", "me")
    with pytest.raises(o.Permanent, match=r"got 31\)$"):
        eng.secrets_rotate_master_key(base64.b64encode(b"x" * 31).decode(), "me")
    ref = eng.secrets_rotate_master_key(base64.b64encode(b"k" * 32).decode(), "me")
    assert json.loads(ref)["kind"] == "Software"
    with pytest.raises(o.Permanent, match="^invalid argument: uuid parse: "):
        eng.secrets_forget_secret("not-a-uuid", "me")
    with pytest.raises(o.Permanent, match="^invalid argument: base64 decode: "):
        eng.secrets_decrypt("@@@@")
    with pytest.raises(o.Permanent, match="^hardware key path unavailable: "):
        eng.secrets_migrate_to_hardware_key("me")
    with pytest.raises(o.Permanent, match="^internal: "):
        eng.secrets_decapsulate("a", "{}", '{"action_type":"a","accessor":"b","purpose":"c"}')
    assert not issubclass(o.Permanent, o.Conflict)


def test_rotation_and_reencryption(keyed):
    keyed.secrets_store_secret("k", "v", "me")
    staged = keyed.secrets_rotate_master_key(None, "ops")
    assert keyed.secrets_is_healthy() is False
    with pytest.raises(o.Permanent, match="^internal: "):
        keyed.secrets_encrypt("x")
    result = json.loads(keyed.secrets_reencrypt_all(staged, "ops"))
    assert result["success"] is True and result["secrets_reencrypted"] == 1 and result["failures"] == []
    assert list(result) == ["success", "secrets_reencrypted", "failures", "duration_ms"]
    assert keyed.secrets_is_healthy() is True
    assert keyed.secrets_retrieve_secret("k", "me") == "v"
    c = keyed.secrets_encrypt("hello")
    assert keyed.secrets_decrypt(c) == "hello"
    assert keyed.secrets_test_encryption() is True
    # Once retired, a key cannot be put back in force; the store keeps its active key.
    newer = keyed.secrets_rotate_master_key(None, "ops")
    keyed.secrets_reencrypt_all(newer, "ops")
    with pytest.raises(o.Permanent, match="^rotation conflict: master key .* is retired"):
        keyed.secrets_reencrypt_all(staged, "ops")
    assert keyed.secrets_is_healthy() is True
    assert keyed.secrets_retrieve_secret("k", "me") == "v"


def test_filter_catalogue_and_incoming_text(keyed):
    default = json.loads(keyed.secrets_get_filter_config())
    assert (default["config_id"], default["config_value"], default["version"], default["updated_by"]) == \
        ("global", {}, 0, "default")
    catalogue = {"patterns": [{"regex": r"sk-[A-Za-z0-9]+", "description": "api key", "sensitivity": "critical"}]}
    res = json.loads(keyed.secrets_update_filter_config(json.dumps(["global", catalogue]), "alice"))
    assert res["new_version"] == 1
    out = json.loads(keyed.secrets_process_incoming_text("use sk-AbC1 and sk-AbC1", "m-1", "me"))
    (ref,) = out["refs"]
    assert out["filtered_text"] == f"use {{SECRET:{ref['uuid']}:api key}} and {{SECRET:{ref['uuid']}:api key}}"
    assert list(ref) == sorted(ref)
    assert ref["sensitivity"] == "critical"
    again = json.loads(keyed.secrets_process_incoming_text("sk-AbC1", "m-2", "me"))
    assert again["refs"][0]["uuid"] == ref["uuid"]
    stats = json.loads(keyed.secrets_get_service_stats())
    assert list(stats) == ["total_secrets", "active_filters", "filter_matches_today", "last_filter_update",
                           "encryption_enabled", "hardware_key_active", "last_rotation", "rotation_count"]
    assert (stats["total_secrets"], stats["active_filters"], stats["filter_matches_today"]) == (1, 1, 2)
    assert stats["encryption_enabled"] is True and stats["hardware_key_active"] is False
