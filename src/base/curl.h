// libcurl handles that free themselves, and the library's one global set-up.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace tolvy::curl {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using List = std::unique_ptr<curl_slist, ListFree>;
// An address as libcurl reads it (curl_url), to check its parts before a transfer uses it.
using Url = std::unique_ptr<CURLU, UrlCleanup>;

// A new transfer handle, after the library's global set-up (done once for the process, which
// libcurl does not do safely by itself when two threads start at once); null when libcurl cannot
// make one.
Easy make_easy();

}  // namespace tolvy::curl
