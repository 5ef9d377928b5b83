#include "shell/bridge.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace zarn::shell {

namespace {

// In the documented key order, and a handler's value keeps its own.
using json = nlohmann::ordered_json;

// Texts from a handler may carry any bytes; the reply must still be valid JSON.
std::string dump(const json& reply) {
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string refuse(json id, std::string error) {
  return dump(json{{"id", std::move(id)}, {"ok", false}, {"error", std::move(error)}});
}

}  // namespace

std::string answer_bridge_request(const LauncherOrigin& origin, std::string_view source,
                                  std::string_view request, const CommandHandler& handler,
                                  const AppHandle& app) {
  const json parsed = json::parse(request, nullptr, false);
  // The id is only echoed, so that the page can settle the right call, even on a refusal.
  json id = nullptr;
  if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_integer())
    id = parsed["id"];

  // The page's scripts are injected into launcher pages only; the address the window shows when
  // the request arrives is the last word, should the window have moved on to another page since.
  if (!is_launcher_address(origin, source))
    return refuse(std::move(id), "the command bridge answers only the launcher page");

  std::string name;
  if (!id.is_null() && parsed.contains("name") && parsed["name"].is_string())
    name = parsed["name"].get<std::string>();
  if (name.empty()) return refuse(std::move(id), "malformed command request");

  std::optional<CommandReply> answer;
  if (handler) answer = handler(name, app);
  if (!answer) return refuse(std::move(id), "command " + name + " not found");
  if (!*answer) return refuse(std::move(id), std::move(answer->error()));
  json value = json::parse(**answer, nullptr, false);
  if (value.is_discarded())
    return refuse(std::move(id), "command " + name + " answered with malformed JSON");
  return dump(json{{"id", std::move(id)}, {"ok", true}, {"value", std::move(value)}});
}

}  // namespace zarn::shell
