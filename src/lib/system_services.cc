#include "lib/system_services.h"

#include <utility>

namespace tolvy {
namespace {

SystemServices& services() {
  static SystemServices instance{platform::CredentialStore::create(), platform::Clipboard::create(),
                                 platform::Power::create(), platform::Launcher::create()};
  return instance;
}

}  // namespace

SystemServices& system_services() { return services(); }

void replace_system_services(SystemServices replacement) { services() = std::move(replacement); }

}  // namespace tolvy
