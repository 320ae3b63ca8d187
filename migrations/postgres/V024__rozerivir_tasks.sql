-- Agent task rows: idempotent upserts, atomic shared claims, parent links.

CREATE TABLE IF NOT EXISTS rozerivir.tasks (
    task_id TEXT PRIMARY KEY,
    channel_id TEXT NOT NULL,
    description TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled', 'deferred')),
    priority INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL,
    parent_task_id TEXT,
    context_json JSONB,
    outcome_json JSONB,
    retry_count INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
    signed_by TEXT,
    signature TEXT,
    signed_at TIMESTAMPTZ,
    updated_info_available BOOLEAN NOT NULL DEFAULT FALSE,
    updated_info_content TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    images_json JSONB,
    -- Deferred so that a transaction may insert a child before its parent.
    CONSTRAINT tasks_parent_fk FOREIGN KEY (parent_task_id)
        REFERENCES rozerivir.tasks(task_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS tasks_status_occurrence
    ON rozerivir.tasks (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_channel
    ON rozerivir.tasks (channel_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_parent
    ON rozerivir.tasks (parent_task_id)
    WHERE parent_task_id IS NOT NULL;

COMMENT ON TABLE rozerivir.tasks IS
    'Agent tasks substrate (introduced in release 1.5.9): one row per task, scoped by agent_occurrence_id and channel_id.';
