-- A stand-in for the account tables (schema zav_accounts) with only what the
-- private file store reads, for the tests and benchmarks of the store; the
-- store's own tables come from backend/migrations/006_storage_postgres.sql.
CREATE SCHEMA zav_accounts;
CREATE TABLE zav_accounts.users (id uuid PRIMARY KEY, active boolean NOT NULL);
CREATE TABLE zav_accounts.projects (id uuid PRIMARY KEY, owner_id uuid NOT NULL REFERENCES zav_accounts.users (id));
