#include "server/upstream/model_provider.h"

#include <utility>

#include "base/base64.h"
#include "server/upstream/upstream.h"

namespace tolvy::server {
namespace {

constexpr const char* kProviderComputerTool = "computer_20251124";
constexpr const char* kComputerBeta = "computer-use-2025-11-24";
constexpr const char* kMcpBeta = "mcp-client-2025-11-20";
constexpr const char* kApiVersion = "2023-06-01";
constexpr int64_t kMaxTokens = 16000;
// The display the model is told of before any screenshot has been taken.
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 800;

const Text kBadRequest{"The model request isn't valid: {}.", "Beiðnin til líkansins er ógild: {}."};

struct Size {
  int width = 0;
  int height = 0;
};

// The pixel size of a JPEG or PNG from the start of its Base64 text.
std::optional<Size> image_size(const std::string& base64) {
  std::string_view head(base64);
  head = head.substr(0, std::min<size_t>(head.size(), 1 << 16) & ~size_t{3});
  Result<std::string> bytes = decode_base64(head);
  if (!bytes) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  size_t n = bytes->size();
  auto be16 = [&](size_t at) { return (b[at] << 8) | b[at + 1]; };
  if (n >= 24 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') {
    return Size{be16(18), be16(22)};
  }
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  for (size_t at = 2; at + 9 < n;) {
    if (b[at] != 0xFF) return std::nullopt;
    int marker = b[at + 1];
    bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) return Size{be16(at + 7), be16(at + 5)};
    at += 2 + static_cast<size_t>(be16(at + 2));
  }
  return std::nullopt;
}

// The size of the newest screenshot in the conversation: the coordinates of the page's computer
// actions are its pixels.
Size screen_size(const Json& messages) {
  if (!messages.is_array()) return {kDefaultWidth, kDefaultHeight};
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (!message->is_object() || !message->contains("content")) continue;
    const Json& content = (*message)["content"];
    if (!content.is_array()) continue;
    for (auto block = content.rbegin(); block != content.rend(); ++block) {
      if (json_text(*block, "toolset_name") != kComputerToolsetName) continue;
      if (!block->contains("content") || !(*block)["content"].is_array()) continue;
      for (const Json& part : (*block)["content"]) {
        if (json_text(part, "type") != "image" || !part.contains("source")) continue;
        std::optional<Size> size = image_size(json_text(part["source"], "data"));
        if (size && size->width > 0 && size->height > 0) return *size;
      }
    }
  }
  return {kDefaultWidth, kDefaultHeight};
}

// A computer action in the history, back in the provider's form: one tool whose input names the
// action.
void computer_call_to_provider(Json& block) {
  Json input = Json::object();
  input["action"] = json_text(block, "name");
  if (block.contains("input") && block["input"].is_object()) {
    for (auto& [key, value] : block["input"].items()) {
      if (key != "action") input[key] = std::move(value);
    }
  }
  block["name"] = kComputerToolsetName;
  block["input"] = std::move(input);
  block.erase("toolset_name");
}

std::optional<Text> check_messages(Json& messages) {
  if (!messages.is_array() || messages.empty()) return kBadRequest.format({"no messages"});
  for (Json& message : messages) {
    if (!message.is_object()) return kBadRequest.format({"a message is not an object"});
    std::string role = json_text(message, "role");
    if (role != "user" && role != "assistant") {
      return kBadRequest.format({"a message's role is neither user nor assistant"});
    }
    Json& content = message["content"];
    if (content.is_string()) continue;
    if (!content.is_array()) return kBadRequest.format({"a message has no content"});
    for (Json& block : content) {
      if (!block.is_object()) return kBadRequest.format({"a content block is not an object"});
      if (json_text(block, "toolset_name") != kComputerToolsetName) continue;
      std::string type = json_text(block, "type");
      if (type == "tool_use") {
        computer_call_to_provider(block);
      } else {
        block.erase("toolset_name");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Text> to_provider(Json page, const std::string& default_effort, ModelRequest& out) {
  if (!page.is_object()) return kBadRequest.format({"not a JSON object"});
  static const char* const kKnown[] = {"system",      "messages", "level", "tools",
                                       "mcp_servers", "purpose",  "effort"};
  for (const auto& [key, unused] : page.items()) {
    bool known = false;
    for (const char* name : kKnown) known = known || key == name;
    if (!known) return kBadRequest.format({"unknown field “" + key + "”"});
  }
  auto text_or_absent = [&](const char* key) {
    return !page.contains(key) || page[key].is_string() || page[key].is_null();
  };
  for (const char* key : {"level", "purpose", "effort"}) {
    if (!text_or_absent(key)) return kBadRequest.format({std::string(key) + " is not a text"});
  }
  if (page.contains("system") && !page["system"].is_string() && !page["system"].is_array()) {
    return kBadRequest.format({"system is neither a text nor a list"});
  }
  for (const char* key : {"tools", "mcp_servers"}) {
    if (page.contains(key) && !page[key].is_array()) {
      return kBadRequest.format({std::string(key) + " is not a list"});
    }
  }
  // Before the history is turned into the provider's form, which drops the marks it looks for.
  Size screen = screen_size(page["messages"]);
  if (std::optional<Text> problem = check_messages(page["messages"])) return problem;

  out.level = page["level"].is_string() ? page["level"].get<std::string>() : "";
  std::string effort = page["effort"].is_string() ? page["effort"].get<std::string>() : "";
  if (effort.empty()) effort = default_effort;

  Json body = Json::object();
  body["max_tokens"] = kMaxTokens;
  if (page.contains("system") && !page["system"].empty())
    body["system"] = std::move(page["system"]);
  body["messages"] = std::move(page["messages"]);
  out.betas.clear();
  if (page.contains("tools") && !page["tools"].empty()) {
    Json tools = Json::array();
    for (Json& tool : page["tools"]) {
      if (!tool.is_object()) return kBadRequest.format({"a tool is not an object"});
      if (json_text(tool, "type") == kComputerToolset) {
        tools.push_back({{"type", kProviderComputerTool},
                         {"name", kComputerToolsetName},
                         {"display_width_px", screen.width},
                         {"display_height_px", screen.height}});
        out.betas.emplace_back(kComputerBeta);
      } else {
        tools.push_back(std::move(tool));
      }
    }
    body["tools"] = std::move(tools);
  }
  if (page.contains("mcp_servers") && !page["mcp_servers"].empty()) {
    body["mcp_servers"] = std::move(page["mcp_servers"]);
    out.betas.emplace_back(kMcpBeta);
  }
  if (!effort.empty()) body["output_config"] = {{"effort", effort}};
  out.body = std::move(body);
  return std::nullopt;
}

void to_page(Json& content) {
  if (!content.is_array()) return;
  for (Json& block : content) {
    if (!block.is_object() || json_text(block, "type") != "tool_use" ||
        json_text(block, "name") != kComputerToolsetName) {
      continue;
    }
    Json input = block.value("input", Json::object());
    if (!input.is_object()) input = Json::object();
    std::string action = json_text(input, "action");
    input.erase("action");
    block["name"] = action.empty() ? kComputerToolsetName : action;
    block["input"] = std::move(input);
    block["toolset_name"] = kComputerToolsetName;
  }
}

TokenUsage usage_of(const Json& reply) {
  TokenUsage usage;
  const Json& reported = reply.value("usage", Json::object());
  if (!reported.is_object()) return usage;
  auto count = [&](const char* key) {
    const Json& value = reported.value(key, Json(0));
    return value.is_number_integer() && value.get<int64_t>() > 0 ? value.get<int64_t>() : 0;
  };
  usage.input = count("input_tokens");
  usage.output = count("output_tokens");
  usage.cache_write = count("cache_creation_input_tokens");
  usage.cache_read = count("cache_read_input_tokens");
  return usage;
}

std::string provider_reason(int status, const std::string& body) {
  Json answer = parse_json_text(body);
  if (answer.is_object()) {
    const Json& error = answer.value("error", Json());
    if (error.is_object() && error.value("message", Json()).is_string()) {
      std::string message = error["message"].get<std::string>();
      if (!message.empty()) return message.substr(0, 500);
    }
  }
  return "status " + std::to_string(status);
}

Result<ProviderAnswer> call_model_provider(const Settings& settings, const std::string& key,
                                           const Json& request,
                                           const std::vector<std::string>& betas,
                                           const std::atomic<bool>* cancel) {
  std::string base = settings.model_api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  UpstreamRequest call;
  call.method = "POST";
  call.url = base + "/v1/messages";
  call.headers = {{"x-api-key", key}, {"anthropic-version", kApiVersion}};
  std::string joined;
  for (const std::string& beta : betas) {
    if (joined.find(beta) != std::string::npos) continue;
    joined += (joined.empty() ? "" : ",") + beta;
  }
  if (!joined.empty()) call.headers.emplace_back("anthropic-beta", joined);
  call.body = dump_json(request);
  call.content_type = "application/json";
  call.read_timeout_seconds = 600;
  call.keep_connection = true;
  call.cancel = cancel;
  Result<UpstreamReply> reply = call_upstream(call);
  if (!reply) return reply.failure();
  return ProviderAnswer{reply->status, std::move(reply->body)};
}

}  // namespace tolvy::server
