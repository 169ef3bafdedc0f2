// A private PostgreSQL server for tests and benchmarks: a fresh cluster in a temporary folder,
// listening only on a Unix socket in that folder, stopped by its process id. As root it runs as
// "nobody", since PostgreSQL refuses to run as root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/testing/temp_folder.h"

namespace tolvy::server::testing {

class PgCluster {
 public:
  // Takes a few seconds: initdb, then the server start.
  static Result<std::unique_ptr<PgCluster>> start();
  ~PgCluster();

  // A connection URL to the cluster's "postgres" database with `schema` first on the search
  // path (created when missing); empty for the default.
  std::string url(const std::string& schema = "") const;
  Result<void> create_schema(const std::string& schema) const;

 private:
  PgCluster() = default;
  std::unique_ptr<tolvy::testing::TempFolder> folder_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// The one cluster of a test process, started on first use and stopped at exit.
Result<PgCluster*> shared_cluster();

}  // namespace tolvy::server::testing
