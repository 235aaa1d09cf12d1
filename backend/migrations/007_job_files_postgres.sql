-- The links between jobs and stored files (schema zav_storage) of the
-- server's file jobs, version 1. Job ids are the job store's UUID text.

CREATE TABLE zav_storage.job_assets (
    job_id text NOT NULL,
    asset_id uuid NOT NULL REFERENCES zav_storage.assets (id),
    owner_id uuid NOT NULL,
    project_id uuid NOT NULL,
    role text NOT NULL CHECK (role IN ('input', 'output')),
    generation bigint NOT NULL DEFAULT 0,
    input_sha256 text,
    input_expires_at double precision,
    created_at double precision NOT NULL,
    PRIMARY KEY (job_id, asset_id, role));
CREATE INDEX job_assets_asset ON zav_storage.job_assets (asset_id);
CREATE TABLE zav_storage.job_files_version (version integer NOT NULL);
INSERT INTO zav_storage.job_files_version (version) VALUES (1);
