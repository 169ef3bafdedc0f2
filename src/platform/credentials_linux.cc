// The Secret Service (gnome-keyring, KeePassXC, KWallet's bridge) through libsecret.
#include <libsecret/secret.h>
#include <string.h>

#include <string>

#include "platform/credentials.h"
#include "platform/session_bus.h"

namespace tolvy::platform {
namespace {

// Items are found by their attributes alone, so other tools (secret-tool) can find them too.
const SecretSchema kSchema = {
    "app.tolvy.desktop",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

Failure take_error(GError* error) {
  std::string message = error != nullptr ? error->message : "the credential store failed";
  if (error != nullptr) g_error_free(error);
  return fail("credential store: " + message);
}

Failure no_store() { return fail("credential store: no session bus"); }

// libsecret takes C strings: a NUL would cut a name or a secret short.
bool has_nul(std::string_view a, std::string_view b, std::string_view c = {}) {
  return a.find('\0') != a.npos || b.find('\0') != b.npos || c.find('\0') != c.npos;
}

Failure nul_refused() { return fail("credential store: a name or secret holds a NUL character"); }

class SecretServiceStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    if (has_nul(service, account)) return nul_refused();
    if (!session_bus_known()) return no_store();
    std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_nonpageable_sync(
        &kSchema, nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return take_error(error);
    if (secret == nullptr) return std::optional<std::string>();
    std::string value(secret);
    secret_password_free(secret);  // wipes the store's copy
    return std::optional<std::string>(std::move(value));
  }

  Result<void> write(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    if (has_nul(service, account, secret)) return nul_refused();
    if (!session_bus_known()) return no_store();
    std::string s(service), a(account), value(secret);
    std::string label = a + "." + s;
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &error, "service",
                                                 s.c_str(), "account", a.c_str(), nullptr);
    wipe(value);
    if (!stored || error != nullptr) return take_error(error);
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    if (has_nul(service, account)) return nul_refused();
    if (!session_bus_known()) return no_store();
    std::string s(service), a(account);
    GError* error = nullptr;
    secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), "account",
                               a.c_str(), nullptr);
    if (error != nullptr) return take_error(error);
    return {};
  }
};

}  // namespace

void wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

std::unique_ptr<CredentialStore> CredentialStore::create() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace tolvy::platform
