-- Consensus records of the contributor network. Every signed record carries
-- the same audit envelope after its own columns; promotable records end with
-- the canonical pair (is_canonical, canonicalized_at).

BEGIN;

CREATE SCHEMA IF NOT EXISTS diruvazez;

CREATE TABLE IF NOT EXISTS diruvazez.contributions (
    contribution_id UUID PRIMARY KEY,
    contribution_type TEXT NOT NULL CHECK (contribution_type IN (
        'deferral_request', 'deferral_response', 'proposal', 'wa_candidacy',
        'expertise_attestation', 'moderation_event', 'reconsideration_request')),
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject_kind TEXT NOT NULL,
    author_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    witness_set JSONB,
    submitted_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS contributions_type
    ON diruvazez.contributions (contribution_type);
CREATE INDEX IF NOT EXISTS contributions_cell
    ON diruvazez.contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author
    ON diruvazez.contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_submitted
    ON diruvazez.contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_canonical
    ON diruvazez.contributions (is_canonical, canonicalized_at)
    WHERE is_canonical = TRUE;

COMMENT ON TABLE diruvazez.contributions IS
    'One signed contribution envelope per row, discriminated by contribution_type and subject_kind.';

CREATE TABLE IF NOT EXISTS diruvazez.votes (
    vote_id UUID PRIMARY KEY,
    contribution_id UUID REFERENCES diruvazez.contributions (contribution_id),
    voter_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    payload JSONB NOT NULL,
    cast_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS votes_contribution
    ON diruvazez.votes (contribution_id)
    WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter
    ON diruvazez.votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell
    ON diruvazez.votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at
    ON diruvazez.votes (cast_at);

COMMENT ON TABLE diruvazez.votes IS
    'One signed vote per row, weighted by credits, expertise and the active-tier multiplier.';

CREATE TABLE IF NOT EXISTS diruvazez.credits_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    subject TEXT NOT NULL,
    balance DOUBLE PRECISION NOT NULL DEFAULT 0,
    last_update_contribution UUID REFERENCES diruvazez.contributions (contribution_id),
    last_updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor
    ON diruvazez.credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell
    ON diruvazez.credits_ledger (domain, language);

COMMENT ON TABLE diruvazez.credits_ledger IS
    'Derived credits balance per contributor, cell and subject; negative balances are allowed.';

CREATE TABLE IF NOT EXISTS diruvazez.expertise_ledger (
    contributor_id TEXT NOT NULL,
    domain TEXT NOT NULL,
    language TEXT NOT NULL,
    expertise DOUBLE PRECISION NOT NULL DEFAULT 0 CHECK (expertise >= 0 AND expertise <= 1),
    is_active BOOLEAN NOT NULL DEFAULT FALSE,
    last_updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_update_contribution UUID REFERENCES diruvazez.contributions (contribution_id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor
    ON diruvazez.expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell
    ON diruvazez.expertise_ledger (domain, language);
CREATE INDEX IF NOT EXISTS expertise_routable
    ON diruvazez.expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = TRUE;

COMMENT ON TABLE diruvazez.expertise_ledger IS
    'Derived expertise per contributor and cell; the active-tier flag decides routing.';

CREATE TABLE IF NOT EXISTS diruvazez.moderation_events (
    moderation_id UUID PRIMARY KEY,
    target_contributor TEXT NOT NULL,
    accuser_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    filed_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS moderation_target
    ON diruvazez.moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser
    ON diruvazez.moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at
    ON diruvazez.moderation_events (filed_at);

COMMENT ON TABLE diruvazez.moderation_events IS
    'The accusation chain: one signed accusation per row; adjudications land in slashing_attestations.';

CREATE TABLE IF NOT EXISTS diruvazez.slashing_attestations (
    slashing_id UUID PRIMARY KEY,
    moderation_id UUID NOT NULL REFERENCES diruvazez.moderation_events (moderation_id),
    adjudicator_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    attested_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS slashing_moderation
    ON diruvazez.slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator
    ON diruvazez.slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at
    ON diruvazez.slashing_attestations (attested_at);

COMMENT ON TABLE diruvazez.slashing_attestations IS
    'One signed adjudication outcome per moderation event adjudicated; ledger changes are derived from these outside the engine.';

CREATE TABLE IF NOT EXISTS diruvazez.reconsideration_requests (
    request_id UUID PRIMARY KEY,
    slashing_id UUID NOT NULL REFERENCES diruvazez.slashing_attestations (slashing_id),
    requester_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    requested_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing
    ON diruvazez.reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester
    ON diruvazez.reconsideration_requests (requester_id);

COMMENT ON TABLE diruvazez.reconsideration_requests IS
    'A signed request to reverse a prior slashing attestation.';

CREATE TABLE IF NOT EXISTS diruvazez.reconsideration_attestations (
    reconsideration_id UUID PRIMARY KEY,
    request_id UUID NOT NULL REFERENCES diruvazez.reconsideration_requests (request_id),
    adjudicator_id TEXT NOT NULL,
    payload JSONB NOT NULL,
    attested_at TIMESTAMPTZ NOT NULL,
    signature TEXT NOT NULL,
    signing_key_id TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc TEXT,
    scrub_key_id TEXT,
    scrub_timestamp TIMESTAMPTZ,
    pqc_completed_at TIMESTAMPTZ,
    persist_row_hash TEXT NOT NULL,
    is_canonical BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request
    ON diruvazez.reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator
    ON diruvazez.reconsideration_attestations (adjudicator_id);

COMMENT ON TABLE diruvazez.reconsideration_attestations IS
    'The signed outcome of a reconsideration; when canonical and reversing, the prior slashing''s ledger effects are undone outside the engine.';

COMMIT;
