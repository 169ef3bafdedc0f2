// The user's credential store: secrets kept by the system under a service and an account name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolvy::platform {

// Thread: any; calls may block briefly on the store's service.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored secret; none when there is none. Fails when the store cannot be reached.
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) = 0;
  // Stores the secret, replacing an earlier one of the same service and account.
  virtual Result<void> write(std::string_view service, std::string_view account,
                             std::string_view secret) = 0;
  // Deletes the secret; a missing one is no error.
  virtual Result<void> remove(std::string_view service, std::string_view account) = 0;

  // The system's store. It never falls back to a file of its own: with no store running, every
  // call fails.
  static std::unique_ptr<CredentialStore> create();
};

// Overwrites the bytes of a string that held a secret before it is freed.
void wipe(std::string& secret);

}  // namespace tolvy::platform
