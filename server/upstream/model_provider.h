// The model provider's messages API as the page's model requests reach it: the request the page
// sends becomes the provider's (model, token limit, the computer tool set in the provider's
// form), the provider's answer becomes the reply the page reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/core/server_config.h"
#include "server/core/settings.h"
#include "server/core/texts.h"

namespace tolvy::server {

// The text under `key`, or the empty text when there is none or it is not a text.
inline std::string json_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// The page's name for the provider's mouse-and-keyboard tool set, and what the model's calls of
// it are marked with.
inline constexpr const char* kComputerToolset = "computer_toolset_20260801";
inline constexpr const char* kComputerToolsetName = "computer";

struct ModelRequest {
  Json body;  // the provider's request, without the model
  std::vector<std::string> betas;
  std::string level;  // the page's `level`, empty when it sent none
};

// The page's request checked and turned into the provider's, consuming `page`. A request the
// page could not have meant (not an object, no messages, a field of the wrong type or one it
// does not send) fails with the text to show.
std::optional<Text> to_provider(Json page, const std::string& default_effort, ModelRequest& out);

// The provider's reply content as the page reads it: calls of the computer tool come back under
// the action's name, marked with the tool set's name.
void to_page(Json& content);

// The usage the provider reported on one reply.
TokenUsage usage_of(const Json& reply);

// The provider's failure, read from its answer: its own message, else the status.
std::string provider_reason(int status, const std::string& body);

// One call of the messages API at the settings' address with their key. Thread: any. Fails with
// the host and the cause, never the key, when no answer came; any status is an answer.
struct ProviderAnswer {
  int status = 0;
  std::string body;
};
// A call whose `cancel` is set ends at once (see UpstreamRequest::cancel).
Result<ProviderAnswer> call_model_provider(const Settings& settings, const std::string& key,
                                           const Json& request,
                                           const std::vector<std::string>& betas,
                                           const std::atomic<bool>* cancel = nullptr);

}  // namespace tolvy::server
