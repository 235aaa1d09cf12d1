-- The web deployment's own tables (schema zav_web), version 1: the leases of
-- the ephemeral web workspaces and their projects, the workspace and
-- capacity policies, capacity requests, verified e-mail addresses, pending
-- e-mail links and the e-mail rate buckets; and the per-account module
-- preferences (zav_accounts.module_preferences). Runs after the account and
-- file-store scripts; the server checks the versions and never alters tables.
-- Link tokens and bucket keys are kept only as SHA-256 digests.

CREATE SCHEMA IF NOT EXISTS zav_web;

CREATE TABLE zav_web.schema_version (
    version integer NOT NULL
);
INSERT INTO zav_web.schema_version (version) VALUES (1);

CREATE TABLE zav_web.workspace_policy (
    version integer NOT NULL
);
INSERT INTO zav_web.workspace_policy (version) VALUES (1);

CREATE TABLE zav_web.capacity_policy (
    version integer NOT NULL,
    default_quota_bytes bigint NOT NULL CHECK (default_quota_bytes > 0)
);
INSERT INTO zav_web.capacity_policy (version, default_quota_bytes) VALUES (1, 1000000000);

CREATE TABLE zav_web.workspaces (
    id uuid PRIMARY KEY,
    owner_id uuid NOT NULL REFERENCES zav_accounts.users (id) ON DELETE CASCADE,
    session_hash text NOT NULL CHECK (session_hash ~ '^[0-9a-f]{64}$'),
    state text NOT NULL DEFAULT 'active' CHECK (state IN ('active', 'closed', 'cleaned')),
    generation integer NOT NULL DEFAULT 1 CHECK (generation >= 1),
    last_seen double precision NOT NULL,
    expires_at double precision NOT NULL,
    created_at double precision NOT NULL,
    closed_at double precision
);
CREATE INDEX workspaces_session ON zav_web.workspaces (owner_id, session_hash, created_at DESC);
CREATE INDEX workspaces_active ON zav_web.workspaces (expires_at) WHERE state = 'active';
CREATE INDEX workspaces_closed ON zav_web.workspaces (closed_at) WHERE state = 'closed';
-- At most one active lease per session.
CREATE UNIQUE INDEX workspaces_one_active ON zav_web.workspaces (owner_id, session_hash) WHERE state = 'active';

CREATE TABLE zav_web.workspace_projects (
    workspace_id uuid NOT NULL REFERENCES zav_web.workspaces (id) ON DELETE CASCADE,
    owner_id uuid NOT NULL,
    project_id uuid NOT NULL UNIQUE,
    PRIMARY KEY (workspace_id, project_id)
);
CREATE INDEX workspace_projects_owner ON zav_web.workspace_projects (owner_id, project_id);

CREATE TABLE zav_web.capacity_requests (
    id uuid PRIMARY KEY,
    owner_id uuid NOT NULL REFERENCES zav_accounts.users (id) ON DELETE CASCADE,
    requested_bytes bigint NOT NULL CHECK (requested_bytes > 0),
    reason text NOT NULL CHECK (char_length(reason) BETWEEN 1 AND 500),
    duration text NOT NULL CHECK (duration IN ('today', '7d', '30d')),
    state text NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'approved', 'declined')),
    created_at timestamptz NOT NULL DEFAULT clock_timestamp(),
    decided_at timestamptz,
    granted_bytes bigint,
    decision_note text CHECK (decision_note IS NULL OR char_length(decision_note) <= 500),
    granted_duration text CHECK (granted_duration IS NULL OR granted_duration IN ('today', '7d', '30d')),
    expires_at timestamptz
);
CREATE INDEX capacity_requests_owner ON zav_web.capacity_requests (owner_id, created_at DESC, id DESC);
CREATE INDEX capacity_requests_state ON zav_web.capacity_requests (state, created_at DESC, id DESC);
CREATE UNIQUE INDEX capacity_requests_one_pending ON zav_web.capacity_requests (owner_id) WHERE state = 'pending';

CREATE TABLE zav_web.emails (
    user_id uuid PRIMARY KEY REFERENCES zav_accounts.users (id) ON DELETE CASCADE,
    email text NOT NULL UNIQUE CHECK (email = lower(email))
);

CREATE TABLE zav_web.email_challenges (
    token_hash text PRIMARY KEY CHECK (token_hash ~ '^[0-9a-f]{64}$'),
    purpose text NOT NULL CHECK (purpose IN ('register', 'reset')),
    email text NOT NULL,
    username text,
    password_hash text,
    user_id uuid REFERENCES zav_accounts.users (id) ON DELETE CASCADE,
    expires_at timestamptz NOT NULL
);
CREATE UNIQUE INDEX email_challenges_one_pending ON zav_web.email_challenges (email, purpose);

CREATE TABLE zav_web.rate_limits (
    bucket_key text PRIMARY KEY CHECK (bucket_key ~ '^[0-9a-f]{64}$'),
    attempts integer NOT NULL CHECK (attempts >= 0),
    window_start timestamptz NOT NULL
);

-- The web columns of the file store's quota rows, in the types the web
-- workspaces use: whether the quota is the account's own, when a temporary
-- grant ends, and the per-account quota a grant falls back to.
ALTER TABLE zav_storage.quota_accounts
    ALTER COLUMN web_override TYPE boolean USING coalesce(web_override, 0) <> 0,
    ALTER COLUMN web_override SET DEFAULT false,
    ALTER COLUMN web_override SET NOT NULL,
    ALTER COLUMN web_override_expires_at TYPE timestamptz USING to_timestamp(web_override_expires_at);
CREATE INDEX quota_accounts_override_end ON zav_storage.quota_accounts (web_override_expires_at)
    WHERE web_override_expires_at IS NOT NULL;

CREATE TABLE zav_accounts.module_preferences (
    owner_id uuid NOT NULL REFERENCES zav_accounts.users (id) ON DELETE CASCADE,
    module_id text NOT NULL,
    revision integer NOT NULL CHECK (revision >= 1),
    settings jsonb NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (owner_id, module_id)
);
