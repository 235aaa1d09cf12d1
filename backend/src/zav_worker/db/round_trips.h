#pragma once
// A count of the requests this process has sent to PostgreSQL servers: each
// PgConnection::execute() and execute_script() is one round trip (a
// statement, a transaction's BEGIN or COMMIT, a pool's probe or reset).
// Benchmarks read it to count the round trips of an operation.
#include <cstdint>

namespace zav_worker::db {

std::uint64_t round_trips();

}  // namespace zav_worker::db
