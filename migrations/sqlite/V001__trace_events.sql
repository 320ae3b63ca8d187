-- Trace store: one row per reasoning event and one row per model call,
-- plus the registry of agents' verification keys.
-- Timestamps are RFC 3339 text with an offset, JSON is text, booleans are 0/1.

CREATE TABLE IF NOT EXISTS trace_events (
    event_id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    step_point TEXT,
    event_type TEXT NOT NULL,
    attempt_index INTEGER NOT NULL DEFAULT 0,
    ts TEXT NOT NULL,
    agent_name TEXT,
    agent_id_hash TEXT,
    cognitive_state TEXT,
    trace_level TEXT NOT NULL,
    payload TEXT NOT NULL,
    cost_llm_calls INTEGER,
    cost_tokens INTEGER,
    cost_usd REAL,
    signature TEXT,
    signing_key_id TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    schema_version TEXT,
    pii_scrubbed INTEGER NOT NULL DEFAULT 0,
    audit_sequence_number INTEGER,
    audit_entry_hash TEXT,
    audit_signature TEXT
);

-- Conflict target of every event insert: a repeated event is skipped.
CREATE UNIQUE INDEX IF NOT EXISTS trace_events_dedup
    ON trace_events (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts);
CREATE INDEX IF NOT EXISTS trace_events_journey
    ON trace_events (thought_id, ts);
CREATE INDEX IF NOT EXISTS trace_events_agent_ts
    ON trace_events (agent_name, ts DESC);
CREATE INDEX IF NOT EXISTS trace_events_type_ts
    ON trace_events (event_type, ts DESC);
CREATE INDEX IF NOT EXISTS trace_events_audit_seq
    ON trace_events (audit_sequence_number)
    WHERE audit_sequence_number IS NOT NULL;

CREATE TABLE IF NOT EXISTS trace_llm_calls (
    call_id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    thought_id TEXT NOT NULL,
    task_id TEXT,
    parent_event_id INTEGER,
    parent_event_type TEXT,
    parent_attempt_index INTEGER,
    attempt_index INTEGER NOT NULL DEFAULT 0,
    ts TEXT NOT NULL,
    duration_ms REAL,
    handler_name TEXT,
    service_name TEXT,
    model TEXT,
    base_url TEXT,
    response_model TEXT,
    prompt_tokens INTEGER,
    completion_tokens INTEGER,
    prompt_bytes INTEGER,
    completion_bytes INTEGER,
    cost_usd REAL,
    status TEXT,
    error_class TEXT,
    attempt_count INTEGER,
    retry_count INTEGER,
    prompt_hash TEXT,
    prompt TEXT,
    response_text TEXT
);

CREATE INDEX IF NOT EXISTS trace_llm_calls_thought
    ON trace_llm_calls (thought_id, ts);
CREATE INDEX IF NOT EXISTS trace_llm_calls_parent
    ON trace_llm_calls (parent_event_id);
CREATE INDEX IF NOT EXISTS trace_llm_calls_model_ts
    ON trace_llm_calls (model, ts DESC);
-- Failed and unknown-status calls (NULL status included).
CREATE INDEX IF NOT EXISTS trace_llm_calls_status_ts
    ON trace_llm_calls (status, ts DESC)
    WHERE status IS NOT 'ok';

CREATE TABLE IF NOT EXISTS accord_public_keys (
    key_id TEXT PRIMARY KEY,
    public_key_base64 TEXT NOT NULL,
    algorithm TEXT,
    description TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at TEXT,
    revoked_at TEXT,
    revoked_reason TEXT,
    added_by TEXT
);
