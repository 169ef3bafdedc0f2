#include "base/curl.h"

#include <mutex>

namespace tolvy::curl {

Easy make_easy() {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init());
}

}  // namespace tolvy::curl
