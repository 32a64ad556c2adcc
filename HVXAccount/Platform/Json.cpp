#include "HVXAccount/Platform/Json.h"

namespace hvx::platform {

namespace {

// True when arrays and objects in `text` nest deeper than `limit`. Counts brackets outside strings in one
// pass; on text that is not JSON the answer does not matter, as the parser refuses it anyway.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// One pass over the common case of a flat object whose strings hold printable ASCII only, without
// escapes, and whose values are such strings, integers, true, false or null (a JWT header, say): true when
// `text` is that and therefore valid JSON. False means "not known": the full parser decides.
bool isPlainFlatObject(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto skipSpace = [&] {
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  const auto plainString = [&] {
    if (p == end || *p != '"') return false;
    for (++p; p != end; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  };
  const auto literal = [&](std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
      return false;
    p += word.size();
    return true;
  };
  const auto integer = [&] {
    if (p != end && *p == '-') ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    if (*p++ == '0') return p == end || *p < '0' || *p > '9';
    while (p != end && *p >= '0' && *p <= '9') ++p;
    return true;
  };
  const auto value = [&] {
    if (p == end) return false;
    switch (*p) {
      case '"':
        return plainString();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return integer();
    }
  };
  skipSpace();
  if (p == end || *p++ != '{') return false;
  skipSpace();
  if (p != end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      if (!plainString()) return false;
      skipSpace();
      if (p == end || *p++ != ':') return false;
      skipSpace();
      if (!value()) return false;
      skipSpace();
      if (p == end) return false;
      const char next = *p++;
      if (next == '}') break;
      if (next != ',') return false;
      skipSpace();
    }
  }
  skipSpace();
  return p == end;
}

}  // namespace

std::optional<Value> parseJSON(std::string_view text, JSONFault* fault) {
  if (nestsDeeperThan(text, JSONMaximumNestingDepth)) {
    if (fault) *fault = JSONFault::NestedTooDeeply;
    return std::nullopt;
  }
  Value value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    if (fault) *fault = JSONFault::NotJSON;
    return std::nullopt;
  }
  return value;
}

std::optional<JSONFault> faultOfJSON(std::string_view text) {
  if (isPlainFlatObject(text)) return std::nullopt;
  if (nestsDeeperThan(text, JSONMaximumNestingDepth)) return JSONFault::NestedTooDeeply;
  if (!Value::accept(text.begin(), text.end())) return JSONFault::NotJSON;
  return std::nullopt;
}

std::optional<Value> JSONObjectWithData(std::string_view data, bool allowFragments, Error* error) {
  JSONFault parseFault = JSONFault::NotJSON;
  std::optional<Value> value = parseJSON(data, &parseFault);
  const char* fault = nullptr;
  if (!value) {
    fault = parseFault == JSONFault::NestedTooDeeply
                ? "The data couldn\u2019t be read because it is nested too deeply."
                : "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
  } else if (!allowFragments && !value->is_object() && !value->is_array()) {
    fault = "JSON text did not start with array or object and option to allow fragments not set.";
  }
  if (fault) {
    if (error) *error = Error::withDescription("NSCocoaErrorDomain", 3840, fault);
    return std::nullopt;
  }
  return value;
}

}  // namespace hvx::platform
