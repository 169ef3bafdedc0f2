// tolvy-server: the product server. With no settings it serves plain HTTP on 127.0.0.1:8787
// from a SQLite file in the user's data folder.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/core/accounts.h"
#include "server/core/settings.h"
#include "server/http/http_server.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"
#include "server/storage/schema.h"

namespace {

constexpr const char* kUsage =
    "usage: tolvy-server [--config FILE]\n"
    "       tolvy-server [--config FILE] make-admin ADDRESS\n"
    "The second gives the account with ADDRESS the administrator role, in the database the\n"
    "settings name, and ends. Settings come from FILE (\"key = value\" lines; also "
    "TOLVY_SERVER_CONFIG) and from\n"
    "TOLVY_SERVER_<KEY> environment variables, which win. See the README for the keys.\n";

tolvy::Result<std::unique_ptr<tolvy::server::Database>> open_database(
    const tolvy::server::Settings& settings) {
  const std::string& url = settings.database_url;
  if (url.empty()) return tolvy::server::open_sqlite(settings.sqlite_path, settings.threads);
  if (url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0) {
    return tolvy::server::open_postgres(url, settings.threads + 2);
  }
  return tolvy::fail(std::string("database_url: expected postgres:// or postgresql://"));
}

// The database of the settings, at the schema's newest version.
tolvy::Result<std::unique_ptr<tolvy::server::Database>> open_storage(
    const tolvy::server::Settings& settings) {
  auto db = open_database(settings);
  if (!db) return db.failure();
  if (auto migrated = tolvy::server::migrate(**db); !migrated) return migrated.failure();
  return db;
}

// The administrator role is the operator's to give, on the server's machine; no address
// claims it by itself.
int give_admin_role(const tolvy::server::Settings& settings, const std::string& typed) {
  std::optional<std::string> email = tolvy::server::normalise_email(typed);
  if (!email) {
    std::cerr << "tolvy-server: \"" << typed << "\" is not an email address\n";
    return 2;
  }
  auto db = open_storage(settings);
  if (!db) {
    std::cerr << "tolvy-server: storage: " << db.error() << '\n';
    return 1;
  }
  tolvy::server::Accounts accounts(**db, 0);
  if (tolvy::Result<void> filled = accounts.fill_email_keys(); !filled) {
    std::cerr << "tolvy-server: storage: " << filled.error() << '\n';
    return 1;
  }
  tolvy::Result<std::optional<tolvy::server::User>> found = accounts.by_email(*email);
  tolvy::Result<void> set = !found    ? tolvy::Result<void>(found.failure())
                            : !*found ? tolvy::Result<void>()
                                      : accounts.set_role((*found)->id, "admin");
  if (!set) {
    std::cerr << "tolvy-server: storage: " << set.error() << '\n';
    return 1;
  }
  if (!*found) {
    std::cerr << "tolvy-server: no account has the address " << *email
              << "; sign up with it first\n";
    return 1;
  }
  std::cout << "tolvy-server: " << *email << " is an administrator\n";
  return 0;
}

int run(int argc, char** argv) {
  std::string config_file, make_admin;
  if (const char* from_env = std::getenv("TOLVY_SERVER_CONFIG")) config_file = from_env;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config_file = argv[++i];
    } else if (arg == "make-admin" && i + 1 < argc && make_admin.empty()) {
      make_admin = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  tolvy::Result<tolvy::server::Settings> settings = tolvy::server::load_settings(config_file);
  if (!settings) {
    std::cerr << "tolvy-server: settings: " << settings.error() << '\n';
    return 2;
  }

  if (!make_admin.empty()) return give_admin_role(*settings, make_admin);

  // One thread takes the stop signals from the very start (every thread started later inherits
  // the mask), so that a stop during start-up ends the process too.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::mutex stop_mutex;
  std::condition_variable stop_asked;
  bool serving = false, stopping = false;
  std::thread([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::lock_guard lock(stop_mutex);
    if (!serving) {
      // Nothing is served yet; storage rolls back whatever the start-up had begun.
      std::cerr << "tolvy-server: stopped during start-up" << std::endl;
      std::_Exit(0);
    }
    stopping = true;
    stop_asked.notify_all();
  }).detach();
  tolvy::server::raise_open_file_limit();

  auto db = open_storage(*settings);
  if (!db) {
    std::cerr << "tolvy-server: storage: " << db.error() << '\n';
    return 1;
  }
  tolvy::server::Services services(*settings, **db);
  // A key that cannot be read or made is a start-up error, not a failure of the first write:
  // it seals the Google grants and the sync store.
  if (auto key = services.server_key.get(); !key) {
    std::cerr << "tolvy-server: " << key.error() << '\n';
    return 1;
  }
  tolvy::server::Router router(services, services.accounts, services.calls, services.db);
  tolvy::server::add_all_routes(router);

  auto server = tolvy::server::HttpServer::start(tolvy::server::listen_options(*settings), router);
  if (!server) {
    std::cerr << "tolvy-server: " << server.error() << '\n';
    return 1;
  }
  std::cerr << "tolvy-server: listening on " << (settings->tls_cert.empty() ? "http" : "https")
            << "://" << settings->address << ":" << (*server)->port() << ", storage "
            << (*db)->describe() << std::endl;

  {
    std::unique_lock lock(stop_mutex);
    serving = true;
    stop_asked.wait(lock, [&] { return stopping; });
  }
  std::cerr << "tolvy-server: stopping" << std::endl;
  if (!(*server)->stop()) {
    // A handler outlived the grace time; it must not find the storage gone under it.
    std::cerr << "tolvy-server: requests still running after the grace time; leaving" << std::endl;
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
