// The terms of use, the configuration every page loads, and the update manifest.
#include "server/core/log.h"
#include "server/http/body.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"

namespace tolvy::server {
namespace {

const Text kTermsChanged{"The terms have changed. Read the new terms and accept them.",
                         "Skilmálarnir hafa breyst. Lestu nýju skilmálana og samþykktu þá."};
const Text kNoRelease{"No release has been published yet.",
                      "Engin útgáfa hefur verið gefin út enn."};

// The language of `?lang=` when it names one, else of the request.
Lang asked_lang(const Call& call) {
  std::string lang = call.request.query_value("lang");
  if (lang == "is") return Lang::kIs;
  if (lang == "en") return Lang::kEn;
  return call.lang;
}

Reply config(Call& call) {
  Services& s = call.services;
  Result<ServerConfig> config = s.config.load(call.config_version);
  if (!config) return Reply::internal("config: " + config.error());
  Json latest = nullptr;
  Result<std::optional<Json>> release = read_release(s.settings.release_file);
  if (!release) {
    log_line("release: " + release.error());
  } else if (*release) {
    latest = {{"version", (**release)["version"]}};
    if ((*release)->contains("notes")) latest["notes"] = (**release)["notes"];
  }
  return Reply::json(config->page_view(call.lang, latest));
}

Reply terms(Call& call) {
  Result<ServerConfig> config = call.services.config.load(call.config_version);
  if (!config) return Reply::internal("config: " + config.error());
  return Reply::json(config->terms_document(asked_lang(call)));
}

Reply accept_terms(Call& call) {
  Body body(call, {"version"});
  std::string version = body.text("version");
  if (!body.ok()) return body.reply();
  Services& s = call.services;
  Result<ServerConfig> config = s.config.load(call.config_version);
  if (!config) return Reply::internal("config: " + config.error());
  if (version != config->terms_version()) {
    return Reply::error(409, "terms_changed", kTermsChanged);
  }
  if (Result<void> set = s.accounts.set_terms_version(call.me().id, version); !set) {
    return Reply::internal("terms: " + set.error());
  }
  return Reply::json(Json::object());
}

Reply terms_page(Call& call) {
  Result<ServerConfig> config = call.services.config.load();
  if (!config) return Reply::internal("config: " + config.error());
  Lang lang = asked_lang(call);
  Json document = config->terms_document(lang);
  std::string title =
      document.value("title", lang == Lang::kIs ? "Notkunarskilmálar" : "Terms of use");
  std::string html = "<h1>" + escape_html(title) + "</h1>";
  for (const Json& section : document["sections"]) {
    html += "<h2>" + escape_html(section[0].get<std::string>()) + "</h2>";
    for (const Json& paragraph : section[1]) {
      html += "<p>" + escape_html(paragraph.get<std::string>()) + "</p>";
    }
  }
  return Reply::content(web_page(lang, title, html), "text/html; charset=utf-8");
}

Reply manifest(Call& call) {
  Result<std::optional<Json>> release = read_release(call.services.settings.release_file);
  if (!release) return Reply::internal("release: " + release.error());
  if (!*release) {
    return Reply::error(404, "no_release", kNoRelease).header("Cache-Control", "no-store");
  }
  return Reply::json(**release).header("Cache-Control", "no-store");
}

}  // namespace

void add_terms_and_config_routes(Router& router) {
  router.add({"GET", "/v1/config", Access::kPublic, config});
  router.add({"GET", "/v1/terms", Access::kPublic, terms});
  router.add({"POST", "/v1/terms/accept", Access::kSignedIn, accept_terms});
  router.add({"GET", "/terms", Access::kPublic, terms_page});
  router.add({"GET", "/downloads/tolvy-latest.json", Access::kPublic, manifest});
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string web_page(Lang lang, std::string_view title, std::string_view body_html) {
  return "<!doctype html><html lang=\"" + std::string(lang_code(lang)) +
         "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>" +
         escape_html(title) +
         "</title><style>body{font-family:system-ui,sans-serif;max-width:42rem;margin:3rem "
         "auto;padding:0 1rem;line-height:1.5;color:#1d1d1f}h1{font-size:1.6rem}h2{font-size:"
         "1.15rem;margin-top:1.6rem}</style></head><body>" +
         std::string(body_html) + "</body></html>";
}

}  // namespace tolvy::server
