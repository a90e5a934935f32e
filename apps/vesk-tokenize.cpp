// vesk-tokenize: prints the token ids of texts under one of vesk's BPE
// encodings, for inspection and for checking the encoder against others.
//
//   vesk-tokenize [ENCODING] [--framed] [--count]
//
// ENCODING is "cl100k_base" (the default) or "o200k_base". Without --framed
// the whole of standard input is one text; with it, standard input is a
// sequence of "<byte count>\n<bytes>" records, and empty lines where a length
// line may stand (a trailing newline, a blank line between records) are
// skipped. Each text prints one line: a JSON array of ids, or the count alone
// with --count. A bad frame is reported on standard error with its number and
// byte offset after the output of every record before it, and exits 1.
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
      std::fprintf(stderr,
                   "usage: vesk-tokenize [ENCODING] [--framed] [--count]\n"
                   "  --framed  input is records \"<byte count>\\n<bytes>\"; empty lines between\n"
                   "            records and at the end are skipped; a bad frame is reported after\n"
                   "            the output of the records before it (exit 1)\n");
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
      std::size_t pos = 0, record = 0;
      while (pos < input.size()) {
        if (input[pos] == '\n') {  // an empty line where a length line may stand
          ++pos;
          continue;
        }
        ++record;
        const std::size_t nl = input.find('\n', pos);
        const std::string len_text = input.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        const bool digits = !len_text.empty() && len_text.size() <= 19 &&
                            len_text.find_first_not_of("0123456789") == std::string::npos;
        const unsigned long long len = digits ? std::strtoull(len_text.c_str(), nullptr, 10) : 0;
        if (nl == std::string::npos || !digits || len > input.size() - nl - 1) {
          std::string shown = len_text.substr(0, 40);
          throw std::runtime_error("framed input: record " + std::to_string(record) + " at byte " +
                                   std::to_string(pos) +
                                   (nl == std::string::npos ? ": length line without a newline '"
                                    : digits                ? ": length beyond the end of input '"
                                                            : ": bad length '") +
                                   shown + (shown.size() < len_text.size() ? "...'" : "'"));
        }
        emit(std::string_view(input).substr(nl + 1, len));
        pos = nl + 1 + len;
      }
    }
  } catch (const std::exception& e) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "vesk-tokenize: %s\n", e.what());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
