// The two chat provider protocols; see providers.hpp.
#include "vesk_runtime/chat/providers.hpp"

#include "vesk_runtime/http_client.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::chat {
namespace {

// Sends one chat turn to a model provider and takes the reply text out of the answer.
// build_provider_request and extract_reply each have an Anthropic and an OpenAI-compatible branch,
// and is_anthropic_call picks the branch for both from the same provider and base URL, so request
// and answer stay in one protocol. call_chat_provider joins them in a fixed order: build, post,
// check status, size and UTF-8, parse, extract. Failures leave as exceptions, and nothing is kept
// between calls.
std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A member of an object, null when absent.
Value member(const Value& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Value() : *it;
}

// Python's truth value of a JSON value.
bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : py::py_str(v); }

// The comparison is case-sensitive and the first match wins. The result points into `r.headers`,
// so it is valid only while `r` lives and its headers stay unchanged.
const std::string* header(const http::ClientResponse& r, const char* name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return &v;
  return nullptr;
}

// The length of `s` without a multi-byte UTF-8 sequence cut short at its
// end (a lead byte followed by fewer continuation bytes than it announces),
// as an incremental decoder holds such a tail back.
std::size_t complete_prefix(std::string_view s) {
  const std::size_t n = s.size();
  // Three steps back are enough, since a cut sequence holds at most three of its four bytes. For a
  // tail of E2 82, the second step finds E2, which needs 3 bytes but has 2, so the result is n -
  // 2; with AC after them the third step finds all 3 and returns n.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // Bytes that can start no valid sequence, such as C0 or FF, get a need of 1 and so are kept,
    // not taken for a cut character.
    const std::size_t need = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  // Reached when the bytes looked at are all continuation bytes, as at the end of a complete
  // four-byte character, or when `s` is empty.
  return n;
}

// A header value must stay one header line.
void check_header_value(const std::string& value, const char* what) {
  // The explicit length 3 keeps the NUL in the searched set; without it the string would end
  // before that byte.
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw py::ValueError(std::string(what) + " must not contain line breaks");
}

}  // namespace

bool is_anthropic_call(const std::string& provider, const std::string& base_url) {
  if (py::lower(provider) == "anthropic") return true;
  // The whole URL is searched, not just the host: a path such as /anthropic/v1 is enough to choose
  // this protocol.
  return without_trailing_slashes(base_url).find("anthropic") != std::string::npos;
}

ProviderRequest build_provider_request(const ProviderCall& call) {
  // With the slashes gone, appending the path leaves exactly one: a base ending in /v1// leads to
  // /v1/messages. A base made only of slashes becomes empty and takes the default endpoint.
  const std::string base = without_trailing_slashes(call.base_url);
  // Has to run before either branch puts the key into a header line, where a line break would
  // start another header.
  check_header_value(call.api_key, "api_key");
  ProviderRequest out;
  Value body = Value::object();
  body["model"] = call.model;
  if (is_anthropic_call(call.provider, call.base_url)) {
    out.url = (base.empty() ? std::string(kDefaultAnthropicBase) : base) + "/messages";
    body["max_tokens"] = call.max_tokens;
    Value conversation = Value::array();
    std::vector<std::string> system;
    for (const Value& m : call.messages) {
      const Value role = member(m, "role");
      if (role == "system") {
        // The Messages protocol takes the system prompt as a field of its own, so system messages
        // are collected here, in order, and left out of the conversation. Messages with a role
        // other than the three named are dropped.
        system.push_back(text_of(member(m, "content")));
      } else if (role == "user" || role == "assistant") {
        // Only role and content are carried over; other members of the message stay behind, and
        // absent content is sent as null.
        Value copy = Value::object();
        copy["role"] = role;
        copy["content"] = member(m, "content");
        conversation.push_back(std::move(copy));
      }
    }
    body["messages"] = std::move(conversation);
    const std::string system_text = py::join("\n\n", system);
    if (!system_text.empty()) body["system"] = system_text;
    out.headers = {"content-type: application/json", "x-api-key: " + call.api_key,
                   std::string("anthropic-version: ") + kAnthropicVersion};
  } else {
    out.url = (base.empty() ? std::string(kDefaultOpenAIBase) : base) + "/chat/completions";
    body["messages"] = call.messages;
    body["max_tokens"] = call.max_tokens;
    out.headers = {"content-type: application/json", "authorization: Bearer " + call.api_key};
  }
  out.body = py::python_json(body);
  return out;
}

std::string extract_reply(bool anthropic, const Value& answer) {
  if (!answer.is_object()) throw py::TypeError("provider answer is not a JSON object");
  if (anthropic) {
    const Value content = member(answer, "content");
    // Comes before the type test, so absent, null, "", 0 and [] all read as an empty reply; only a
    // non-empty value of the wrong type raises TypeError.
    if (!truthy(content)) return kEmptyReply;
    if (!content.is_array()) throw py::TypeError("provider answer \"content\" is not a list");
    std::string text;
    for (const Value& part : content) {
      if (!part.is_object()) throw py::TypeError("provider answer content part is not an object");
      if (member(part, "type") != "text") continue;
      const Value piece = member(part, "text");
      if (piece.is_null()) continue;
      if (!piece.is_string()) throw py::TypeError("provider answer part \"text\" is not text");
      // Pieces are joined with nothing between them: "Hel" and "lo" give "Hello".
      text += piece.get<std::string>();
    }
    return text.empty() ? kEmptyReply : text;
  }
  const Value choices = member(answer, "choices");
  if (!truthy(choices)) return kEmptyReply;
  if (!choices.is_array()) throw py::TypeError("provider answer \"choices\" is not a list");
  // front() needs an element, which the truthy and is_array tests above guarantee. Further choices
  // are ignored.
  const Value& first = choices.front();
  if (!first.is_object()) throw py::TypeError("provider answer choice is not an object");
  Value message = member(first, "message");
  // An absent or null message thus ends as the empty reply, not as a TypeError.
  if (message.is_null()) message = Value::object();
  if (!message.is_object()) throw py::TypeError("provider answer message is not an object");
  const Value content = member(message, "content");
  if (!truthy(content)) return kEmptyReply;
  // Content that is not text (a list of parts, say) is passed on as its JSON text.
  return content.is_string() ? content.get<std::string>() : py::python_json(content);
}

std::string call_chat_provider(const ProviderCall& call) {
  const ProviderRequest request = build_provider_request(call);
  http::PostOptions options;
  options.resolve = call.resolve;
  options.max_body = call.max_reply_bytes;
  options.deadline_s = call.deadline;
  options.cancelled = call.cancelled;
  http::ClientResponse r = http::post(request.url, request.headers, request.body, call.timeout, options);
  if (r.status < 200 || r.status > 299) {
    // An error body cut at the cap may end inside a character: drop that
    // piece, so what arrived still reads as text.
    if (r.body_over_limit) r.body.resize(complete_prefix(r.body));
    // Other 3xx codes, such as 304, are reported with the server's own reason even when they carry
    // a location.
    const bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
    const std::string* target = header(r, "location");
    if (!target) target = header(r, "uri");
    if (redirect && target)
      throw ProviderHttpError(request.url, r.status, "redirect blocked (SSRF guard): " + *target, r.body);
    throw ProviderHttpError(request.url, r.status, r.reason, r.body);
  }
  // Tested after the status, so an oversized error answer is still reported as ProviderHttpError,
  // with the part of its body that arrived.
  if (r.body_over_limit || r.body.size() > call.max_reply_bytes)
    throw ProviderReplyTooLarge("provider reply exceeds the limit of " + std::to_string(call.max_reply_bytes) +
                                " bytes");
  // The call is made for its exception: malformed UTF-8 raises here, before the JSON parser reads
  // the body.
  py::utf8::decode_strict(r.body);
  const Value answer = py::json_loads(r.body);
  return extract_reply(is_anthropic_call(call.provider, call.base_url), answer);
}

std::string error_type_name(const std::exception& e) {
  // ProviderHttpError derives from py::OSError, so it is tested by its own type to be reported
  // under the same name as the client's HTTPError.
  if (dynamic_cast<const ProviderHttpError*>(&e) || dynamic_cast<const http::HTTPError*>(&e)) return "HTTPError";
  if (dynamic_cast<const http::URLError*>(&e)) return "URLError";
  return py::exception_class_name(e);
}

}  // namespace vesk::chat
