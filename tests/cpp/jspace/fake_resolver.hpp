// A name table in place of the system resolver, so the endpoint checks can
// be driven with public and private addresses without any lookup leaving
// the machine.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vesk_runtime/jspace/transport.hpp"

namespace vesk::testing {

inline jspace::Resolver table_resolver(std::map<std::string, std::vector<std::string>> table,
                                       std::shared_ptr<std::atomic<int>> calls = nullptr) {
  return [table = std::move(table), calls](const std::string& host, std::optional<int>) {
    if (calls) ++*calls;
    auto it = table.find(host);
    if (it == table.end()) throw py::OSError("[Errno -2] Name or service not known", -2);
    std::vector<py::IPAddress> out;
    for (const std::string& a : it->second) out.push_back(py::IPAddress::parse(a));
    return out;
  };
}

}  // namespace vesk::testing
