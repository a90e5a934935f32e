// The chat request; see request.hpp.
#include "vesk_runtime/chat/request.hpp"

#include <algorithm>
#include <cmath>

#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/settings.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/url.hpp"
#include "vesk_runtime/py/value.hpp"
#include "vesk_runtime/server/http.hpp"

namespace vesk::chat {
namespace {

constexpr std::int64_t kDefaultBudget = 6;
constexpr std::size_t kHistoryEntries = 12;

[[noreturn]] void refuse(const std::string& detail) { throw http::HttpError(400, detail); }

std::string blank_or_text(const Value* v) { return is_blank(v) ? std::string() : text_form(*v); }

// A switch of the request: its default when absent, else true unless blank.
bool flag_field(const Value& body, const char* key, bool default_value) {
  const Value* v = field(body, key);
  return v ? !is_blank(v) : default_value;
}

std::int64_t clamp_budget(std::int64_t n) { return std::clamp<std::int64_t>(n, 1, 20); }

}  // namespace

std::set<std::string> allowed_chat_env_keys(const EnvLookup& env) {
  std::set<std::string> out(std::begin(kDefaultChatEnvKeys), std::end(kDefaultChatEnvKeys));
  for (std::string& name : py::split_stripped(env("VESK_CHAT_ALLOWED_ENV_KEYS").value_or(""), ","))
    out.insert(std::move(name));
  return out;
}

double provider_deadline(const EnvLookup& env) {
  const std::optional<double> seconds = py::number_setting(env("VESK_CHAT_PROVIDER_DEADLINE"));
  return seconds && *seconds > 0 && std::isfinite(*seconds) ? *seconds : kDefaultProviderDeadline;
}

bool is_blank(const Value* v) { return !v || !py::truthy(*v); }

std::string text_form(const Value& v) { return py::py_str(v); }

const Value* field(const Value& body, const char* key) {
  const auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

std::int64_t chat_budget(const Value* v) {
  if (is_blank(v)) return kDefaultBudget;
  if (v->is_boolean()) return 1;  // only true is not blank
  if (v->is_number_integer()) return clamp_budget(v->get<long long>());
  if (v->is_number_unsigned()) return 20;
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isnan(d)) throw py::ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw py::OverflowError("cannot convert float infinity to integer");
    return static_cast<std::int64_t>(std::clamp(std::trunc(d), 1.0, 20.0));
  }
  if (v->is_string()) {
    const Value n = py::parse_int_value(v->get_ref<const std::string&>());  // ValueError for other text
    if (py::is_big_int(n)) return py::big_int_digits(n).starts_with("-") ? 1 : 20;
    return clamp_budget(n.get<std::int64_t>());
  }
  throw py::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                      std::string(v->is_array() ? "list" : "dict") + "'");
}

Value history_messages(const Value* history) {
  Value out = Value::array();
  if (!history || !history->is_array()) return out;
  const std::size_t n = history->size();
  for (std::size_t i = n > kHistoryEntries ? n - kHistoryEntries : 0; i < n; ++i) {
    const Value& entry = (*history)[i];
    if (!entry.is_object()) continue;
    const Value* role = field(entry, "role");
    const Value* text = field(entry, "text");
    if (is_blank(text)) text = field(entry, "content");
    if (!role || !(*role == "user" || *role == "assistant") || is_blank(text)) continue;
    Value m = Value::object();
    m["role"] = *role;
    m["content"] = text_form(*text);
    out.push_back(std::move(m));
  }
  return out;
}

Value chat_messages(const std::string& system_prompt, const Value* history, const std::string& message) {
  Value messages = Value::array();
  messages.push_back(Value::object({{"role", "system"}, {"content", system_prompt}}));
  for (Value& m : history_messages(history)) messages.push_back(std::move(m));
  messages.push_back(Value::object({{"role", "user"}, {"content", message}}));
  return messages;
}

bool is_local_base_url(const std::string& base_url) {
  if (base_url.empty()) return false;
  try {
    const std::optional<std::string> host = py::urlsplit(base_url).hostname();
    return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "0.0.0.0");
  } catch (const py::ValueError&) {
    return false;
  }
}

ChatRequest read_chat_request(const Value& body, const ChatSettings& settings, KeyLabel label) {
  ChatRequest r;
  const Value* message = field(body, "message");
  r.message = py::strip(message && !message->is_null() ? text_form(*message) : std::string());
  if (r.message.empty()) refuse("message is required");
  r.model = py::strip(blank_or_text(field(body, "model")));
  if (r.model.empty()) refuse("model is required");
  r.provider = blank_or_text(field(body, "provider"));
  r.base_url = blank_or_text(field(body, "base_url"));
  CheckedBaseUrl checked = validate_provider_base_url(r.base_url, settings.resolve, settings.env);
  r.resolve = std::move(checked.resolve);
  r.loopback_host = checked.loopback;

  r.env_key = blank_or_text(field(body, "env_key"));
  r.api_key = py::strip(blank_or_text(field(body, "api_key")));
  // A request may only name a provider key variable: any other server
  // variable (a token, a database password) would be sent to a host of the
  // caller's choosing.
  if (!r.env_key.empty()) {
    const std::set<std::string> allowed = allowed_chat_env_keys(settings.env);
    if (!allowed.contains(r.env_key))
      refuse("env_key must name a provider API key variable (" + py::join(", ", {allowed.begin(), allowed.end()}) +
             ", or one listed in VESK_CHAT_ALLOWED_ENV_KEYS)");
    if (r.api_key.empty()) {
      r.api_key = py::strip(settings.env(r.env_key.c_str()).value_or(""));
      // The server's own key goes only to the provider it is meant for: a
      // loopback model server needs none, and whatever listens on the port
      // the caller names would otherwise receive it.
      if (!r.api_key.empty() && r.loopback_host &&
          !py::is_true_word(settings.env(kLoopbackEnvKeySetting).value_or("")))
        r.api_key = "local";
    }
  }
  r.is_local = is_local_base_url(r.base_url);
  if (r.api_key.empty() && !r.is_local) {
    std::string name;
    if (label == KeyLabel::chat)
      name = r.provider.empty() ? "the provider API key" : !r.env_key.empty() ? r.env_key : r.provider + " API key";
    else
      name = !r.env_key.empty() ? r.env_key : !r.provider.empty() ? r.provider + " API key" : "the provider API key";
    refuse("No API key found. Set " + name + " in the server's environment.");
  }
  if (r.api_key.empty()) r.api_key = "local";

  r.use_memory = flag_field(body, "use_memory", true);
  const Value* ns = field(body, "ns");
  const Value* scope = field(body, "scope");
  r.ns = ns && !ns->is_null() ? py::strip(text_form(*ns)) : "local.chat";
  r.scope = scope && !scope->is_null() ? py::strip(text_form(*scope)) : "thread";
  if (r.ns.empty() || r.scope.empty()) refuse("ns and scope must be non-empty");
  r.persist_chat = flag_field(body, "persist_chat", true);
  r.use_jspace = flag_field(body, "jspace", false);
  return r;
}

std::string without_key(std::string text, const ChatRequest& request) {
  static constexpr std::string_view kRedacted = "[redacted]";
  const std::string& key = request.api_key;
  if (key.empty() || key == "local") return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kRedacted.size()))
    text.replace(at, key.size(), kRedacted);
  return text;
}

ProviderCall provider_call(const ChatRequest& request, Value messages, const ChatSettings& settings) {
  ProviderCall call;
  call.provider = request.provider;
  call.base_url = request.base_url;
  call.api_key = request.api_key;
  call.model = request.model;
  call.messages = std::move(messages);
  call.resolve = request.resolve;
  call.timeout = settings.provider_timeout;
  call.deadline = provider_deadline(settings.env);
  call.max_reply_bytes = settings.max_reply_bytes;
  return call;
}

}  // namespace vesk::chat
