-- Account tables of the server deployment (schema zav_accounts), schema
-- version 1. The deployment runs this script once before the server starts;
-- the server only checks the version and never creates or alters tables.
-- Password hashes are Argon2id in libargon2's encoded form; session tokens
-- and login buckets are kept only as SHA-256 digests.

CREATE SCHEMA IF NOT EXISTS zav_accounts;

CREATE TABLE zav_accounts.schema_version (
    version integer NOT NULL
);
INSERT INTO zav_accounts.schema_version (version) VALUES (1);

CREATE TABLE zav_accounts.users (
    id uuid PRIMARY KEY,
    username text NOT NULL UNIQUE CHECK (username = lower(username)),
    password_hash text NOT NULL,
    active boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE zav_accounts.sessions (
    token_hash text PRIMARY KEY CHECK (token_hash ~ '^[0-9a-f]{64}$'),
    user_id uuid NOT NULL REFERENCES zav_accounts.users (id) ON DELETE CASCADE,
    csrf_token text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL,
    revoked_at timestamptz
);
CREATE INDEX sessions_user ON zav_accounts.sessions (user_id);

CREATE TABLE zav_accounts.login_attempts (
    bucket_key text PRIMARY KEY CHECK (bucket_key ~ '^[0-9a-f]{64}$'),
    attempts integer NOT NULL CHECK (attempts >= 0),
    window_start timestamptz NOT NULL
);

CREATE TABLE zav_accounts.projects (
    id uuid PRIMARY KEY,
    owner_id uuid NOT NULL REFERENCES zav_accounts.users (id) ON DELETE CASCADE,
    name text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX projects_owner ON zav_accounts.projects (owner_id, created_at DESC, id DESC);
