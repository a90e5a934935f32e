// The evidence of one counting question shared by the count suites: four
// remembered turns about Ann's hikes, two of them without a header.
#pragma once

#include <string>
#include <vector>

#include "vesk_runtime/answer_context/count_records.hpp"

namespace count_fixture {

namespace ec = vesk::event_count_context;

inline const std::string kQuestion = "How many times did Ann go hiking?";

inline std::vector<ec::CountEvidence> hikes() {
  return {
      {"r1", "[Ann 2023-05-01] We went out.", 0.5, "", 3},
      {"r2", "[Bob 2023-05-02] Ann did not go hiking.", 0.0, "", 0},
      {"r3", "Went hiking with Ann again.", 0.0, "2023-06-01", 0},
      {"r4", "I went hiking with Ann.", 0.0, "2023-06-01", 0},
  };
}

}  // namespace count_fixture
