// vesk-tokenize: prints the token ids of texts under one of vesk's BPE
// encodings, for inspection and for checking the encoder against others.
//
//   vesk-tokenize [ENCODING] [--framed] [--count]
//
// ENCODING is "cl100k_base" (the default) or "o200k_base". Without --framed
// the whole of standard input is one text; with it, standard input is a
// sequence of "<byte count>\n<bytes>" records. Each text prints one line: a
// JSON array of ids, or the count alone with --count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "vesk_runtime/tokenization.hpp"

namespace {

void print_ids(const std::vector<std::uint32_t>& ids, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(ids[i]);
  }
  out += "]\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = vesk::tokenization::CANONICAL_TOKENIZER;
  bool framed = false, count_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--framed") == 0) {
      framed = true;
    } else if (std::strcmp(argv[i], "--count") == 0) {
      count_only = true;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: vesk-tokenize [ENCODING] [--framed] [--count]\n");
      return 2;
    } else {
      name = argv[i];
    }
  }
  std::shared_ptr<const vesk::tokenization::Encoding> enc;
  try {
    enc = vesk::tokenization::get_encoding(name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-tokenize: %s\n", e.what());
    return 3;
  }
  std::ios::sync_with_stdio(false);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string out;
  auto emit = [&](std::string_view text) {
    if (count_only) {
      out += std::to_string(enc->count(text)) + "\n";
    } else {
      print_ids(enc->encode(text), out);
    }
  };
  try {
    if (!framed) {
      emit(input);
    } else {
      std::size_t pos = 0;
      while (pos < input.size()) {
        const std::size_t nl = input.find('\n', pos);
        if (nl == std::string::npos) throw std::runtime_error("framed input: missing length line");
        const std::string len_text = input.substr(pos, nl - pos);
        char* end = nullptr;
        const unsigned long long len = std::strtoull(len_text.c_str(), &end, 10);
        if (len_text.empty() || *end != '\0' || len > input.size() - nl - 1)
          throw std::runtime_error("framed input: bad length '" + len_text + "'");
        emit(std::string_view(input).substr(nl + 1, len));
        pos = nl + 1 + len;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-tokenize: %s\n", e.what());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
