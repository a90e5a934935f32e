// Cost of image surfaces beside libpng, per pixel mode, for payloads from
// 1 KiB to 16 MiB (bw1 stops at 4 MiB: its 8 pixels a byte reach the side
// limit at 8 MiB). The payload is MIRL-like record text with a noisy tail,
// so the streams are neither trivial nor incompressible.
//
//   encode_surface/<mode>/<bytes>  container, pixel packing and our PNG writer (in memory)
//   encode_png/<mode>/<bytes>      our PNG writer alone
//   peer_encode/<mode>/<bytes>     libpng writing the same raster at zlib level 9, filter 0
//   decode_surface/<mode>/<bytes>  our PNG reader, unpacking, container parse and SHA-256
//   decode_png/<mode>/<bytes>      our PNG reader alone
//   peer_decode/<mode>/<bytes>     libpng reading the same file
//
// The summary prints, per mode and size, libpng's time over our codec's
// (above 1: vesk is faster), whole-surface payload MB/s and the PNG size
// over the payload size. Files are kept in memory so the disk does not enter the times.
//
// The first encode of a process costs far more than the rest: it grows the
// heap and faults in the compressor's state. It is timed apart, once per codec
// in a child process of its own (so neither codec inherits the other's warm
// heap), and printed beside the steady figure; every steady case runs after
// one untimed encode of each codec.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.hpp"
#include "bench/holographic/libpng_peer.hpp"
#include "vesk_runtime/holographic/surface.hpp"
#include "vesk_runtime/py/crypto.hpp"

namespace {

namespace hs = vesk::holographic;
namespace peer = vesk::libpng_peer;

const char* const kModes[] = {"rgb24", "rgba32", "rgba64", "bw1"};
constexpr std::size_t kSizes[] = {std::size_t{1} << 10, std::size_t{64} << 10, std::size_t{1} << 20,
                                  std::size_t{16} << 20};

std::string make_payload(std::size_t n) {
  vesk::bench::Rng rng(21);
  std::string out;
  out.reserve(n + 128);
  for (std::size_t i = 0; out.size() < n; ++i) {
    out += "CLM|clm:surface:" + std::to_string(i) + "|{\"attrs\":{\"object\":\"value " +
           std::to_string(rng.below(100000)) + "\",\"predicate\":\"holds\",\"subject\":\"entity " +
           std::to_string(rng.below(500)) + "\"},\"conf\":0." + std::to_string(rng.below(1000)) + "}\n";
    if (i % 7 == 0) {
      for (int k = 0; k < 24; ++k) out.push_back(static_cast<char>('a' + rng.below(26)));
      out.push_back('\n');
    }
  }
  out.resize(n);
  return out;
}

struct Prepared {
  std::string payload;
  hs::PackedPixels packed;
  std::string file;
};

// One prepared surface per (mode, size), built once outside the measurements.
const Prepared& prepared(const std::string& mode, std::size_t size) {
  static std::map<std::pair<std::string, std::size_t>, Prepared> cache;
  auto key = std::make_pair(mode, size);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Prepared p;
  p.payload = make_payload(size);
  hs::BuiltContainer built = hs::build_container(p.payload, mode, "MIRL", "");
  p.packed = hs::container_to_pixels(built.container, mode);
  p.file = hs::encode_png(p.packed.width, p.packed.height, p.packed.color_type, p.packed.bit_depth, p.packed.pixels);
  return cache.emplace(key, std::move(p)).first->second;
}

void finish(benchmark::State& state, const Prepared& p) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.payload.size()));
  state.counters["png_over_payload"] = static_cast<double>(p.file.size()) / static_cast<double>(p.payload.size());
}

void BM_encode_surface(benchmark::State& state, std::string mode, std::size_t size) {
  const Prepared& p = prepared(mode, size);
  for (auto _ : state) {
    hs::BuiltContainer built = hs::build_container(p.payload, mode, "MIRL", "");
    hs::PackedPixels packed = hs::container_to_pixels(built.container, mode);
    std::string file = hs::encode_png(packed.width, packed.height, packed.color_type, packed.bit_depth, packed.pixels);
    benchmark::DoNotOptimize(file.data());
  }
  finish(state, p);
}

void BM_encode_png(benchmark::State& state, std::string mode, std::size_t size) {
  const Prepared& p = prepared(mode, size);
  for (auto _ : state) {
    std::string file =
        hs::encode_png(p.packed.width, p.packed.height, p.packed.color_type, p.packed.bit_depth, p.packed.pixels);
    benchmark::DoNotOptimize(file.data());
  }
  finish(state, p);
}

void BM_peer_encode(benchmark::State& state, std::string mode, std::size_t size) {
  const Prepared& p = prepared(mode, size);
  for (auto _ : state) {
    std::string file = peer::encode(static_cast<std::uint32_t>(p.packed.width), static_cast<std::uint32_t>(p.packed.height),
                                    p.packed.color_type, p.packed.bit_depth, p.packed.pixels, 9, PNG_FILTER_NONE);
    benchmark::DoNotOptimize(file.data());
  }
  finish(state, p);
}

void BM_decode_surface(benchmark::State& state, std::string mode, std::size_t size) {
  const Prepared& p = prepared(mode, size);
  for (auto _ : state) {
    hs::PngImage img = hs::decode_png(p.file);
    if (img.color_type == 0) img.pixels = hs::bits_to_bytes(img.pixels);
    auto [header, payload] = hs::parse_container(img.pixels);
    std::string digest = vesk::py::sha256_hex(payload);
    benchmark::DoNotOptimize(digest.data());
  }
  finish(state, p);
}

void BM_decode_png(benchmark::State& state, std::string mode, std::size_t size) {
  const Prepared& p = prepared(mode, size);
  for (auto _ : state) {
    hs::PngImage img = hs::decode_png(p.file);
    benchmark::DoNotOptimize(img.pixels.data());
  }
  finish(state, p);
}

void BM_peer_decode(benchmark::State& state, std::string mode, std::size_t size) {
  const Prepared& p = prepared(mode, size);
  for (auto _ : state) {
    peer::Image img = peer::decode(p.file);
    benchmark::DoNotOptimize(img.pixels.data());
  }
  finish(state, p);
}

// Milliseconds of one call of `fn` in a forked child, which inherits this
// process's heap as it stands; a negative value when the child failed.
double once_in_child_ms(const std::function<void()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return -1.0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const bool sent = ::write(fds[1], &ms, sizeof ms) == static_cast<ssize_t>(sizeof ms);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  double ms = -1.0;
  if (pid < 0 || ::read(fds[0], &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms)) ms = -1.0;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return ms;
}

struct FirstEncode {
  double vesk_ms = -1.0, peer_ms = -1.0;
};

constexpr const char* kFirstMode = "rgb24";
constexpr std::size_t kFirstSize = std::size_t{1} << 10;

// The first small encode of a new process, for each codec, before anything
// in this process has encoded; then one untimed encode of each, so that the
// steady cases start from a warm compressor.
FirstEncode first_encode_then_warm() {
  const std::string payload = make_payload(kFirstSize);
  hs::BuiltContainer built = hs::build_container(payload, kFirstMode, "MIRL", "");
  const hs::PackedPixels packed = hs::container_to_pixels(built.container, kFirstMode);
  auto ours = [&] {
    std::string file = hs::encode_png(packed.width, packed.height, packed.color_type, packed.bit_depth, packed.pixels);
    benchmark::DoNotOptimize(file.data());
  };
  auto theirs = [&] {
    std::string file = peer::encode(static_cast<std::uint32_t>(packed.width), static_cast<std::uint32_t>(packed.height),
                                    packed.color_type, packed.bit_depth, packed.pixels, 9, PNG_FILTER_NONE);
    benchmark::DoNotOptimize(file.data());
  };
  FirstEncode out;
  out.vesk_ms = once_in_child_ms(ours);
  out.peer_ms = once_in_child_ms(theirs);
  ours();
  theirs();
  return out;
}

std::string label(const char* op, const std::string& mode, std::size_t size) {
  return std::string(op) + "/" + mode + "/" + std::to_string(size);
}

void register_all() {
  for (const char* mode : kModes) {
    for (std::size_t size : kSizes) {
      if (std::string(mode) == "bw1" && size > (std::size_t{4} << 20)) size = std::size_t{4} << 20;
      for (auto [op, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&, std::string, std::size_t)>>{
               {"encode_surface", BM_encode_surface}, {"encode_png", BM_encode_png}, {"peer_encode", BM_peer_encode},
               {"decode_surface", BM_decode_surface}, {"decode_png", BM_decode_png}, {"peer_decode", BM_peer_decode}}) {
        auto* b = benchmark::RegisterBenchmark(label(op, mode, size).c_str(), fn, std::string(mode), size);
        b->Unit(benchmark::kMillisecond);
        if (size >= (std::size_t{1} << 20)) b->Iterations(size >= (std::size_t{4} << 20) ? 2 : 5);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const FirstEncode first = first_encode_then_warm();
  register_all();
  vesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-8s %10s %13s %13s %15s %15s %12s\n", "mode", "payload", "encode ratio", "decode ratio",
              "encode MB/s", "decode MB/s", "png/payload");
  for (const char* mode : kModes) {
    for (std::size_t size : kSizes) {
      if (std::string(mode) == "bw1" && size > (std::size_t{4} << 20)) size = std::size_t{4} << 20;
      auto time = [&](const char* op) {
        std::string name = label(op, mode, size);
        for (const auto& [key, t] : reporter.times) {
          if (key.rfind(name, 0) == 0 && (key.size() == name.size() || key[name.size()] == '/')) return t;
        }
        return 0.0;
      };
      const double enc = time("encode_png"), peer_enc = time("peer_encode"), dec = time("decode_png"),
                   peer_dec = time("peer_decode"), enc_all = time("encode_surface"), dec_all = time("decode_surface");
      if (enc <= 0 || dec <= 0 || enc_all <= 0 || dec_all <= 0) continue;
      const Prepared& p = prepared(mode, size);
      // Times are in the benchmarks' unit, milliseconds.
      const double mb = static_cast<double>(p.payload.size()) / 1e6;
      std::printf("%-8s %10zu %12.2fx %12.2fx %15.1f %15.1f %12.4f\n", mode, size, peer_enc / enc, peer_dec / dec,
                  mb / (enc_all / 1e3), mb / (dec_all / 1e3),
                  static_cast<double>(p.file.size()) / static_cast<double>(p.payload.size()));
    }
  }
  std::printf("(ratios: libpng time / vesk PNG codec time on the same raster at zlib level 9, above 1 means vesk\n"
              " is faster; MB/s: whole surface encode or decode, payload megabytes per second)\n");
  const std::string steady_name = label("encode_png", kFirstMode, kFirstSize);
  const std::string peer_name = label("peer_encode", kFirstMode, kFirstSize);
  const auto steady = reporter.times.find(steady_name);
  const auto peer_steady = reporter.times.find(peer_name);
  if (first.vesk_ms > 0 && first.peer_ms > 0) {
    std::printf("\nfirst encode of a new process, %s %zu B (timed apart from the cases above, which start warm):\n"
                "  vesk %.3f ms, libpng %.3f ms, ratio %.2fx",
                kFirstMode, kFirstSize, first.vesk_ms, first.peer_ms, first.peer_ms / first.vesk_ms);
    if (steady != reporter.times.end() && peer_steady != reporter.times.end() && steady->second > 0)
      std::printf("; steady vesk %.3f ms (first over steady %.1fx), libpng %.3f ms", steady->second,
                  first.vesk_ms / steady->second, peer_steady->second);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
