/*
 * Builds an in-memory manifest with an app, a PostgreSQL and a Valkey container whose values agree
 * with one another, so that a test can break one rule at a time. Each call returns a new object,
 * and changes made by one test do not reach another. Tests address the containers by position, so
 * their order is part of the contract.
 */
#pragma once
// A source manifest of the supported legacy shape that every rule accepts; tests change one thing.

#include <string>

#include <tolvane/agent/runtime/adoption_records.hpp>

namespace adoption_test {

// The parentheses matter: they give 64 times 'a', while braces would give a string of two
// characters.
inline const std::string kFingerprint(64, 'a');
inline const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline tolvane::appliance::Container legacy_container(std::string role, std::string name) {
  tolvane::appliance::Container c;
  c.role = std::move(role);
  c.name = std::move(name);
  c.image = "registry.example/" + c.name + "@sha256:" + kDigest;
  return c;
}

inline tolvane::agent::Manifest valid_manifest() {
  tolvane::agent::Manifest m;
  m.version = 1;
  m.appliance = "shop";
  m.cluster_id = "cluster-1";
  m.node_id = "node-1";
  m.endpoint = "https://control.example.test";
  m.source_fingerprint = kFingerprint;
  m.identity.node_id = "node-1";
  m.identity.cluster_uuid = "4f1c2d3e-0000-4000-8000-000000000001";
  m.identity.private_key = {1};
  m.identity.certificate = {2};
  m.identity.ca_chain = {3};
  // 32 bytes is the length the adopted runtime demands; a test cuts it to 31 to be refused.
  m.identity.cluster_secret_key.assign(32, 7);
  m.command = {1, 2, 3};
  auto app = legacy_container("app", "legacy-app");
  app.env = {{"DATABASE_URL", "postgres://db:5432/app"}};
  app.mounts = {{"volume", "uploads", "/srv/uploads", false}};
  auto pg = legacy_container("postgres", "legacy-db");
  pg.mounts = {{"volume", "pgdata", "/var/lib/postgresql/data", false}};
  pg.env = {{"POSTGRES_PASSWORD", "s3cret"}};
  auto valkey = legacy_container("valkey", "legacy-cache");
  valkey.mounts = {{"volume", "cache", "/data", false}};
  // Index 0 is the app, 1 PostgreSQL and 2 Valkey; tests use these numbers directly.
  m.containers = {app, pg, valkey};
  // Must equal POSTGRES_PASSWORD above, since the password proof refuses a manifest in which the
  // two differ.
  m.postgres.password = "s3cret";
  // One level below the mount target, so on disk the data lies in a subdirectory of the volume.
  m.postgres.pgdata = "/var/lib/postgresql/data/pgdata";
  m.connection_rewrites = {{"db", "postgres"}};
  return m;
}

}  // namespace adoption_test
