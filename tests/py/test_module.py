"""What Python sees of the module: attributes, exception types, the Engine
class and the signature line of every method."""
import inspect

import pytest

import orvan_persist

# The signature line that begins each method's docstring, in class order.
METHOD_SIGNATURES = [
    "keyring_path($self)",
    "keyring_storage_kind($self)",
    "public_key_b64($self)",
    "sign($self, message)",
    "canonicalize_envelope($self, envelope_json)",
    "local_public_key_b64($self)",
    "local_key_id($self)",
    "local_sign($self, message)",
    "local_pqc_public_key_b64($self)",
    "local_pqc_key_id($self)",
    "local_pqc_sign($self, message)",
    "debug_canonicalize($self, body)",
    "register_public_key($self, signature_key_id, public_key_b64, algorithm=None, description=None, expires_at=None, added_by=None)",
    "receive_and_persist($self, body)",
    "put_public_key($self, signed_key_record_json)",
    "register_federation_key($self, identity_type, identity_ref, valid_until=None, registration_envelope_json=None, roles=None)",
    "lookup_public_key($self, key_id)",
    "lookup_keys_for_identity($self, identity_ref)",
    "put_attestation($self, signed_attestation_json)",
    "list_attestations_for($self, attested_key_id)",
    "list_attestations_by($self, attesting_key_id)",
    "put_revocation($self, signed_revocation_json)",
    "revocations_for($self, revoked_key_id)",
    "attach_key_pqc_signature($self, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc)",
    "attach_attestation_pqc_signature($self, attestation_id, scrub_signature_pqc)",
    "attach_revocation_pqc_signature($self, revocation_id, scrub_signature_pqc)",
    "federation_grant_trust($self, trust_grant_json)",
    "federation_revoke_trust($self, key, revoked_by)",
    "federation_lookup_trust($self, key)",
    "federation_list_trusted_keys($self, trust_filter_json)",
    "run_pqc_sweep($self, batch_size=1000)",
    "delete_traces_for_agent($self, agent_id_hash, signature_key_id, include_federation_key=False)",
    "fetch_trace_events_page($self, after_event_id=0, limit=1000, agent_id_hash=None)",
    "verify_hybrid($self, canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, ed25519_pubkey_b64, ml_dsa_65_pubkey_b64, policy, soft_freshness_window_seconds=None, row_age_seconds=None)",
    "verify_trace($self, complete_trace_json)",
    "verify_hybrid_via_directory($self, canonical_bytes, signature_key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, policy, soft_freshness_window_seconds=None, row_age_seconds=None)",
    "canonicalize_envelope_for_signing($self, envelope_json)",
    "body_sha256($self, body_bytes)",
    "verify_signed_key_record($self, signed_key_record_json, policy, soft_freshness_window_seconds=None, row_age_seconds=None)",
    "verify_signed_attestation($self, signed_attestation_json, policy, soft_freshness_window_seconds=None, row_age_seconds=None)",
    "verify_signed_revocation($self, signed_revocation_json, policy, soft_freshness_window_seconds=None, row_age_seconds=None)",
    "enqueue_outbound($self, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, requires_ack, max_attempts, ttl_seconds, initial_next_attempt_after_rfc3339, ack_timeout_seconds=None)",
    "claim_pending_outbound($self, batch_size, claim_duration_seconds, claimed_by)",
    "mark_transport_delivered($self, queue_id, transport)",
    "mark_transport_failed($self, queue_id, error_class, error_detail, transport, next_attempt_after_rfc3339)",
    "mark_replay_resolved($self, queue_id)",
    "match_ack_to_outbound($self, in_reply_to_sha256)",
    "mark_ack_received($self, queue_id, ack_envelope_bytes)",
    "sweep_ack_timeouts($self)",
    "sweep_ttl_expired($self)",
    "sweep_expired_claims($self)",
    "outbound_status($self, queue_id)",
    "list_outbound($self, limit=100, status=None, destination_key_id=None, sender_key_id=None, message_type=None, enqueued_after_rfc3339=None)",
    "cancel_outbound($self, queue_id)",
    "replay_abandoned($self, queue_id)",
    "put_detection_event($self, event_json)",
    "get_detection_events($self, filter_json)",
    "put_calibration_bundle($self, bundle_json)",
    "get_current_calibration_bundle($self)",
    "get_calibration_bundle_by_version($self, version)",
    "list_trace_summaries($self, filter_json, cursor_json=None, limit=100)",
    "get_trace_summary($self, trace_id)",
    "get_trace_detail($self, trace_id)",
    "get_features($self, trace_id, thought_id)",
    "get_classifications($self, trace_id, thought_id)",
    "set_features($self, trace_id, thought_id, features_json)",
    "set_classifications($self, trace_id, thought_id, classifications_json)",
    "list_tasks($self, filter_json, cursor_json, limit)",
    "list_llm_calls($self, filter_json, cursor_json, limit)",
    "aggregate_llm_costs($self, filter_json)",
    "corpus_shape($self, filter_json)",
    "aggregate_scrub_stats($self, since_iso8601, until_iso8601)",
    "list_federation_keys($self, filter_json, cursor_json, limit)",
    "list_attestations($self, filter_json, cursor_json, limit)",
    "list_revocations($self, filter_json, cursor_json, limit)",
    "cross_agent_divergence($self, deployment_domain, window_json, metric)",
    "temporal_drift($self, agent_id_hash, baseline_json, comparison_json)",
    "hash_chain_gaps($self, agent_id_hash, window_json)",
    "conscience_override_rates($self, deployment_domain, window_json)",
    "aggregate_scoring_factors($self, agent_id_hash, window_json, baseline_window_json=None)",
    "aggregate_scoring_factors_batch($self, agent_id_hashes_json, window_json, baseline_window_json=None)",
    "count_traces($self, filter_json)",
    "count_overrides($self, filter_json)",
    "count_identity_changes($self, filter_json)",
    "aggregate_audit_chain($self, filter_json)",
    "secrets_store_secret($self, key, value, accessor)",
    "secrets_retrieve_secret($self, key, accessor)",
    "secrets_recall_secret($self, uuid, purpose, accessor, decrypt)",
    "secrets_list_stored($self, limit, filter_json)",
    "secrets_forget_secret($self, uuid, accessor)",
    "secrets_process_incoming_text($self, text, source_message_id, accessor)",
    "secrets_decapsulate($self, action_type, action_params_json, ctx_json)",
    "secrets_encrypt($self, plaintext)",
    "secrets_decrypt($self, ciphertext)",
    "secrets_get_filter_config($self)",
    "secrets_update_filter_config($self, updates_json, accessor)",
    "secrets_get_service_stats($self)",
    "secrets_is_healthy($self)",
    "secrets_get_access_logs($self, secret_uuid, limit)",
    "secrets_reencrypt_all($self, new_master_key_ref_json, accessor)",
    "secrets_rotate_master_key($self, new_master_b64, accessor)",
    "secrets_test_encryption($self)",
    "secrets_migrate_to_hardware_key($self, accessor)",
    "diruvazez_put_contribution($self, envelope_json)",
    "diruvazez_cast_vote($self, envelope_json)",
    "diruvazez_update_credits_ledger($self, update_json)",
    "diruvazez_update_expertise_ledger($self, update_json)",
    "diruvazez_put_moderation_event($self, event_json)",
    "diruvazez_put_slashing_attestation($self, att_json)",
    "diruvazez_put_reconsideration_request($self, req_json)",
    "diruvazez_put_reconsideration_attestation($self, att_json)",
    "diruvazez_put_promotion_attestation($self, att_json)",
    "diruvazez_routable_contributors($self, domain, language)",
    "diruvazez_read_vote_weight($self, contributor_id, domain, language, subject)",
    "diruvazez_list_contributions($self, filter_json, cursor_json, limit)",
    "diruvazez_list_votes($self, filter_json, cursor_json, limit)",
    "diruvazez_get_credits_ledger($self, contributor_id, domain, language, subject)",
    "diruvazez_get_expertise_ledger($self, contributor_id, domain, language)",
    "rozoravidu_upsert_node($self, node_json, expected_version, bulk_import=False)",
    "rozoravidu_upsert_edge($self, edge_json, bulk_import=False)",
    "rozoravidu_delete_node($self, node_id, scope, hard)",
    "rozoravidu_get_node($self, node_id, scope)",
    "rozoravidu_get_edges_for_node($self, node_id, scope, direction, relationship_filter_json)",
    "rozoravidu_traverse_k_hop($self, start_node_id, scope, config_json)",
    "rozoravidu_query_nodes($self, filter_json, cursor_json, limit)",
    "audit_canonicalize_for_hash($self, entry_json)",
    "audit_canonicalize_for_signing($self, entry_json)",
    "audit_record_entry($self, entry_json)",
    "audit_list_entries($self, filter_json, cursor_json, limit)",
    "audit_verify_chain($self, tenant_id, from_sequence, to_sequence)",
    "grant_trust($self, tenant_id, grantee_key, purpose, scope, expires_at, rationale)",
    "revoke_trust_grant($self, tenant_id, grantee_key, purpose, scope)",
    "lookup_trust_grant($self, grantee_key, purpose, scope)",
    "list_trust_grants($self, filter_json)",
    "get_trust_grant($self, grant_id)",
    "current_sth($self, tenant_id)",
    "trust_grant_inclusion_proof($self, grant_id)",
    "trust_grant_consistency_proof($self, tenant_id, old_size, new_size)",
    "backfill_v020_trust_rows($self, tenant_id)",
    "telemetry_record_metric($self, obs_json)",
    "telemetry_record_metrics_batch($self, obs_json)",
    "telemetry_list_metrics($self, filter_json, cursor_json, limit)",
    "telemetry_consolidate_period($self, req_json)",
    "incident_record($self, incident_json)",
    "incident_transition($self, transition_json)",
    "incident_list($self, filter_json, cursor_json, limit)",
    "incident_correlate($self, tenant_id, key)",
    "task_upsert($self, task_json)",
    "task_get($self, task_id)",
    "task_list($self, filter_json, cursor_json, limit)",
    "task_update_status($self, task_id, new_status, outcome_json)",
    "task_try_claim_shared($self, task_json)",
    "task_delete($self, task_id)",
    "maintenance_vacuum($self)",
    "maintenance_archive_expired($self, window_seconds=None)",
    "maintenance_prune_audit_chain($self, tenant, before)",
    "maintain($self)",
]

SELF_ONLY = {
    "keyring_path", "keyring_storage_kind", "public_key_b64", "local_public_key_b64", "local_key_id",
    "local_pqc_public_key_b64", "local_pqc_key_id", "sweep_ack_timeouts", "sweep_ttl_expired",
    "sweep_expired_claims", "get_current_calibration_bundle", "secrets_get_filter_config",
    "secrets_get_service_stats", "secrets_is_healthy", "secrets_test_encryption", "maintenance_vacuum",
    "maintain",
}


def test_all_lists_nine_names_in_order():
    assert orvan_persist.__all__ == [
        "Engine", "__version__", "SUPPORTED_SCHEMA_VERSIONS", "ZiveQueryError", "PersistError",
        "NotFound", "Conflict", "Transient", "Permanent",
    ]
    assert orvan_persist.__version__ == "1.5.9"
    assert type(orvan_persist.SUPPORTED_SCHEMA_VERSIONS) is list
    assert orvan_persist.SUPPORTED_SCHEMA_VERSIONS == ["2.7.0", "2.7.9", "2.7.legacy"]
    assert orvan_persist.__doc__


def test_exception_hierarchy():
    m = orvan_persist
    for name in ("Transient", "NotFound", "Conflict", "Permanent"):
        cls = getattr(m, name)
        assert cls.__bases__ == (m.PersistError,)
    assert m.PersistError.__bases__ == (Exception,)
    assert m.ZiveQueryError.__bases__ == (Exception,)
    assert not issubclass(m.ZiveQueryError, m.PersistError)
    for name in ("PersistError", "Transient", "NotFound", "Conflict", "Permanent", "ZiveQueryError"):
        cls = getattr(m, name)
        assert cls.__module__ == "orvan_persist"
        assert cls.__name__ == name
        assert cls.__doc__ is None


def test_reimport_gives_same_objects():
    import importlib.util
    spec = importlib.util.find_spec("orvan_persist")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not orvan_persist
    for name in orvan_persist.__all__:
        if name not in ("__version__", "SUPPORTED_SCHEMA_VERSIONS"):
            assert getattr(again, name) is getattr(orvan_persist, name)
    assert again.__all__ == orvan_persist.__all__


def test_engine_class():
    E = orvan_persist.Engine
    assert E.__module__ == "orvan_persist"
    assert E.__qualname__ == "Engine"
    assert E.__bases__ == (object,)
    assert str(inspect.signature(E)) == (
        "(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
        "local_pqc_key_id=None, local_pqc_key_path=None, pqc_sweep_on_init=True)"
    )
    assert E.__doc__.strip()
    assert not hasattr(E, "__dict__") or "__dict__" not in E.__dict__
    assert "__weakref__" not in E.__dict__
    with pytest.raises(TypeError):
        class Sub(E):
            pass


def test_method_table_signatures():
    E = orvan_persist.Engine
    own = [name for name, value in E.__dict__.items() if type(value).__name__ == "method_descriptor"]
    assert own == [line.split("(")[0] for line in METHOD_SIGNATURES]
    assert len(own) == 157
    for line in METHOD_SIGNATURES:
        name = line.split("(")[0]
        # The host reads the signature from the first docstring line and
        # shows the prose after the "--" line as __doc__.
        assert getattr(E, name).__text_signature__ == line[len(name):], name
        assert getattr(E, name).__doc__.strip(), name
        params = inspect.signature(getattr(E, name)).parameters
        assert (len(params) == 1) == (name in SELF_ONLY), name


def test_unbound_call_with_foreign_self_is_type_error():
    E = orvan_persist.Engine
    with pytest.raises(TypeError):
        E.maintain(object())
    with pytest.raises(TypeError):
        E.list_outbound(None)
    with pytest.raises(TypeError):
        E.sign("not an engine", b"m")
