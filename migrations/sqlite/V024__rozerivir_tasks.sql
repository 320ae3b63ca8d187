-- Agent task rows: idempotent upserts, atomic shared claims, parent links.
-- Timestamps are fixed-width 'YYYY-MM-DDTHH:MM:SS.ffffffZ' text, so text
-- order is time order. A parent must be stored before its children.

CREATE TABLE IF NOT EXISTS rozerivir_tasks (
    task_id TEXT PRIMARY KEY,
    channel_id TEXT NOT NULL,
    description TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'active', 'completed', 'failed', 'cancelled', 'deferred')),
    priority INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    parent_task_id TEXT,
    context_json TEXT,
    outcome_json TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0 CHECK (retry_count >= 0),
    signed_by TEXT,
    signature TEXT,
    signed_at TEXT,
    updated_info_available INTEGER NOT NULL DEFAULT 0,
    updated_info_content TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    images_json TEXT,
    FOREIGN KEY (parent_task_id) REFERENCES rozerivir_tasks(task_id)
);

CREATE INDEX IF NOT EXISTS tasks_status_occurrence
    ON rozerivir_tasks (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_channel
    ON rozerivir_tasks (channel_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS tasks_parent
    ON rozerivir_tasks (parent_task_id)
    WHERE parent_task_id IS NOT NULL;
