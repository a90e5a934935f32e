// The chat request; see request.hpp.
#include "vesk_runtime/chat/request.hpp"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/settings.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/url.hpp"
#include "vesk_runtime/py/utf8.hpp"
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
  return clamp_budget(http::body_integer(v ? *v : Value(nullptr), kDefaultBudget, "budget"));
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
      r.server_key = !r.api_key.empty() && r.api_key != "local";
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

namespace {

// The key's spellings, as a sequence of tokens that each must match in turn:
// one for each character of the key, with a separator token between two
// characters. A token is a set of spellings; a spelling is a fixed-length
// run of byte sets (a hex digit, and a letter of the key, matches in either
// case). Beside the key's own characters, its base64, base64url and hex
// forms are sequences of the same kind.
using ByteSet = std::bitset<256>;
using Spelling = std::vector<ByteSet>;
using Token = std::vector<Spelling>;

ByteSet byte_of(unsigned char c, bool fold_case = false) {
  ByteSet b;
  b.set(c);
  if (fold_case && std::isalpha(c)) {
    b.set(static_cast<unsigned char>(std::tolower(c)));
    b.set(static_cast<unsigned char>(std::toupper(c)));
  }
  return b;
}

ByteSet hex_digit(unsigned v) {
  ByteSet b;
  b.set(static_cast<unsigned char>("0123456789abcdef"[v & 15]));
  b.set(static_cast<unsigned char>("0123456789ABCDEF"[v & 15]));
  return b;
}

Spelling literal(std::string_view bytes, bool fold_case = false) {
  Spelling out;
  for (char c : bytes) out.push_back(byte_of(static_cast<unsigned char>(c), fold_case));
  return out;
}

// "%XX" for each byte (URL encoding).
Spelling percent(std::string_view bytes) {
  Spelling out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(byte_of('%'));
    out.push_back(hex_digit(b >> 4));
    out.push_back(hex_digit(b));
  }
  return out;
}

// A JSON "\uXXXX" escape of one UTF-16 unit.
void append_u_escape(Spelling& out, unsigned unit) {
  out.push_back(byte_of('\\'));
  out.push_back(byte_of('u'));
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex_digit(unit >> shift));
}

// The HTML numeric character references of one code point: decimal
// ("&#115;") and hex ("&#x73;", "x" and the digits in either case), each with
// up to three leading zeros and with or without the closing ";" (HTML reads
// a reference without it too).
void add_html_references(Token& t, char32_t cp) {
  const std::string decimal = std::to_string(static_cast<std::uint32_t>(cp));
  std::vector<unsigned> nibbles;  // the hex digits, most significant first
  for (std::uint32_t v = cp; v != 0 || nibbles.empty(); v >>= 4) nibbles.insert(nibbles.begin(), v & 15);
  ByteSet x;
  x.set('x');
  x.set('X');
  for (std::size_t zeros = 0; zeros <= 3; ++zeros) {
    for (bool closed : {true, false}) {
      Spelling d = literal("&#" + std::string(zeros, '0') + decimal);
      Spelling h = literal("&#");
      h.push_back(x);
      for (std::size_t k = 0; k < zeros; ++k) h.push_back(byte_of('0'));
      for (unsigned nibble : nibbles) h.push_back(hex_digit(nibble));
      if (closed) {
        d.push_back(byte_of(';'));
        h.push_back(byte_of(';'));
      }
      t.push_back(std::move(d));
      t.push_back(std::move(h));
    }
  }
}

// How one character may be written: as itself (in either case with
// `fold_case`), URL-encoded (and "+" for a space), as JSON "\u" escapes (a
// surrogate pair beyond U+FFFF), by JSON's short escapes ("\/" and the
// like) or as an HTML numeric character reference.
Token character_token(std::string_view bytes, std::optional<char32_t> cp, bool fold_case) {
  Token t{literal(bytes, fold_case), percent(bytes)};
  if (!cp) return t;
  add_html_references(t, *cp);
  if (fold_case && *cp < 0x80 && std::isalpha(static_cast<int>(*cp))) {
    const char other = static_cast<char>(std::islower(static_cast<int>(*cp)) ? std::toupper(static_cast<int>(*cp))
                                                                              : std::tolower(static_cast<int>(*cp)));
    t.push_back(percent(std::string_view(&other, 1)));
    add_html_references(t, static_cast<unsigned char>(other));
    Spelling u;
    append_u_escape(u, static_cast<unsigned char>(other));
    t.push_back(std::move(u));
  }
  if (*cp == U' ') t.push_back(literal("+"));
  Spelling u;
  if (*cp < 0x10000) {
    append_u_escape(u, static_cast<unsigned>(*cp));
  } else {
    const char32_t v = *cp - 0x10000;
    append_u_escape(u, 0xD800 + static_cast<unsigned>(v >> 10));
    append_u_escape(u, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
  }
  t.push_back(std::move(u));
  static constexpr std::pair<char32_t, std::string_view> kShort[] = {
      {U'/', "\\/"}, {U'"', "\\\""}, {U'\\', "\\\\"}, {U'\b', "\\b"},
      {U'\f', "\\f"}, {U'\n', "\\n"}, {U'\r', "\\r"}, {U'\t', "\\t"}};
  for (const auto& [c, escaped] : kShort)
    if (*cp == c) t.push_back(literal(escaped));
  return t;
}

// What may stand between two characters of the key: nothing, or a run of
// white space, zero-width characters and dashes, each as itself, JSON-
// escaped, URL-encoded or as an HTML reference (numeric, or by name for the
// spaces and dashes that have one); the run is taken by repeating this token.
const Token& separator_token() {
  static const Token t = [] {
    Token out{Spelling{}};
    static constexpr std::pair<char32_t, std::string_view> kSeparators[] = {
        {U' ', " "}, {U'\t', "\t"}, {U'\n', "\n"}, {U'\r', "\r"}, {U'\f', "\f"}, {U'\v', "\v"},
        {U'\u00A0', "\xC2\xA0"}, {U'\u200B', "\xE2\x80\x8B"}, {U'\u200C', "\xE2\x80\x8C"},
        {U'\u200D', "\xE2\x80\x8D"}, {U'\u2060', "\xE2\x81\xA0"}, {U'\uFEFF', "\xEF\xBB\xBF"},
        {U'\u00AD', "\xC2\xAD"}, {U'-', "-"}, {U'\u2010', "\xE2\x80\x90"}, {U'\u2011', "\xE2\x80\x91"},
        {U'\u2012', "\xE2\x80\x92"}, {U'\u2013', "\xE2\x80\x93"}, {U'\u2014', "\xE2\x80\x94"},
        {U'\u2212', "\xE2\x88\x92"}};
    for (const auto& [cp, bytes] : kSeparators)
      for (Spelling& s : character_token(bytes, cp, false)) out.push_back(std::move(s));
    for (std::string_view name : {"&nbsp;", "&shy;", "&hyphen;", "&dash;", "&ndash;", "&mdash;", "&minus;"})
      out.push_back(literal(name));
    return out;
  }();
  return t;
}
[[maybe_unused]] const bool kSeparatorTokenMade = vesk::fork::make_at_import<&separator_token>();

// `chars` (one character a byte, or UTF-8 when `utf8`) as tokens, with a
// separator token between two characters.
std::vector<Token> spelled_tokens(std::string_view chars, bool fold_case, bool utf8) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < chars.size();) {
    const std::size_t start = i;
    std::optional<char32_t> cp;
    if (utf8) {
      const char32_t c = py::utf8::next(chars, i);
      // A byte that is no UTF-8 has no escape of its own.
      if (c != 0xFFFD || chars.substr(start, i - start) == "\xEF\xBF\xBD") cp = c;
    } else {
      cp = static_cast<unsigned char>(chars[i++]);
    }
    if (!tokens.empty()) tokens.push_back(separator_token());
    tokens.push_back(character_token(chars.substr(start, i - start), cp, fold_case));
  }
  return tokens;
}

// The characters of the base64 (or base64url) form of `key` that do not
// depend on the bytes around it, when it starts `offset` bytes (0 to 2)
// into a longer encoded run.
std::string base64_core(std::string_view key, std::size_t offset, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t first_bit = offset * 8, end_bit = first_bit + key.size() * 8;
  std::string out;
  // The 6-bit groups that lie wholly within the key's bits.
  for (std::size_t g = (first_bit + 5) / 6; (g + 1) * 6 <= end_bit; ++g) {
    unsigned v = 0;
    for (std::size_t b = g * 6; b < g * 6 + 6; ++b) {
      const auto byte = static_cast<unsigned char>(key[b / 8 - offset]);
      v = (v << 1) | ((byte >> (7 - b % 8)) & 1);
    }
    out += alphabet[v];
  }
  return out;
}

// Every form of the key that is matched: its own characters, its hex form,
// and its base64 and base64url forms at each alignment (a form too short to
// tell from other text is left out).
std::vector<std::vector<Token>> key_forms(std::string_view key) {
  std::vector<std::vector<Token>> forms{spelled_tokens(key, true, true)};
  constexpr std::size_t kShortestForm = 8;
  std::string hex;
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  forms.push_back(spelled_tokens(hex, true, false));
  for (bool url : {false, true})
    for (std::size_t offset = 0; offset < 3; ++offset) {
      const std::string core = base64_core(key, offset, url);
      if (core.size() >= kShortestForm) forms.push_back(spelled_tokens(core, false, false));
    }
  return forms;
}

bool fits(std::string_view text, std::size_t at, const Spelling& spelling) {
  if (spelling.size() > text.size() - at) return false;
  for (std::size_t k = 0; k < spelling.size(); ++k)
    if (!spelling[k].test(static_cast<unsigned char>(text[at + k]))) return false;
  return true;
}

// The end of the longest spelling of a form that starts at `start`. The
// tokens are walked breadth-first by text position, each (position, token)
// pair once, so no text makes the walk backtrack. A separator (every odd
// token) may repeat.
std::optional<std::size_t> key_match(std::string_view text, std::size_t start, const std::vector<Token>& tokens) {
  std::optional<std::size_t> end;
  std::map<std::size_t, std::vector<std::size_t>> pending;  // position -> tokens to match there
  std::set<std::pair<std::size_t, std::size_t>> seen;
  pending[start].push_back(0);
  while (!pending.empty()) {
    auto node = pending.extract(pending.begin());
    const std::size_t at = node.key();
    for (std::size_t t : node.mapped()) {
      for (const Spelling& spelling : tokens[t]) {
        if (!fits(text, at, spelling)) continue;
        const std::size_t next = at + spelling.size();
        if (t + 1 == tokens.size()) {
          end = std::max(end.value_or(0), next);
          continue;
        }
        if (seen.emplace(next, t + 1).second) pending[next].push_back(t + 1);
        if (t % 2 == 1 && next > at && seen.emplace(next, t).second) pending[next].push_back(t);
      }
    }
  }
  return end;
}

}  // namespace

std::string redact_key(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  static constexpr std::string_view kRedacted = "[redacted]";
  const std::vector<std::vector<Token>> forms = key_forms(key);
  ByteSet first;  // the bytes a spelling of a form can start with
  for (const auto& tokens : forms)
    for (const Spelling& s : tokens.front()) first |= s.front();
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (first.test(static_cast<unsigned char>(text[at]))) {
      std::optional<std::size_t> end;
      for (const auto& tokens : forms)
        if (const auto e = key_match(text, at, tokens); e && (!end || *e > *end)) end = e;
      if (end) {
        out += kRedacted;
        at = *end;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

std::string without_key(std::string text, const ChatRequest& request) {
  const std::string& key = request.api_key;
  if (key.empty() || key == "local") return text;
  return redact_key(text, key);
}

std::string without_server_key(std::string text, const ChatRequest& request) {
  return request.server_key ? without_key(std::move(text), request) : text;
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
