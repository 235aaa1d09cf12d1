-- The private file store of the server deployment (schema zav_storage):
-- its state, the quota accounts and the assets. The state row, which names
-- the storage root's instance, is written by the server's setup command
-- (zav --account-server --setup-database), which applies this script once.

CREATE SCHEMA IF NOT EXISTS zav_storage;
CREATE TABLE zav_storage.state (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    version integer NOT NULL,
    instance_id uuid NOT NULL,
    frozen boolean NOT NULL DEFAULT false,
    reason text,
    policy_version integer NOT NULL DEFAULT 2);
CREATE TABLE zav_storage.quota_accounts (
    owner_id uuid PRIMARY KEY,
    quota_bytes bigint NOT NULL,
    used_bytes bigint NOT NULL DEFAULT 0,
    reserved_bytes bigint NOT NULL DEFAULT 0,
    web_base_quota_bytes bigint,
    web_override bigint,
    web_override_expires_at double precision);
CREATE TABLE zav_storage.assets (
    id uuid PRIMARY KEY,
    owner_id uuid NOT NULL,
    project_id uuid NOT NULL,
    name text NOT NULL,
    kind text NOT NULL DEFAULT 'input',
    state text NOT NULL,
    idempotency_key text NOT NULL,
    request_hash text NOT NULL,
    expected_bytes bigint,
    size_bytes bigint NOT NULL DEFAULT 0,
    reserved_bytes bigint NOT NULL DEFAULT 0,
    sha256 text,
    created_at double precision NOT NULL,
    expires_at double precision NOT NULL,
    error_code text,
    policy_version integer NOT NULL DEFAULT 2,
    delete_attempts integer NOT NULL DEFAULT 0,
    last_delete_at double precision,
    deleted_at double precision,
    UNIQUE (owner_id, idempotency_key));
